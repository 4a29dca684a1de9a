// An input route's ring and playout, driven by a script: datagram arrivals and audio callbacks
// in exactly the order a test chooses, through the engine's own entry points (readDatagram, as
// the receive thread calls it, and the audio callback). No sockets, no threads, no clocks: each
// case plays out the same way on any machine.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

/** Reaches the runtime of a route the engine owns. */
struct AudioEngineTestAccess
{
    static AudioEngine::InputRouteRuntime& input (AudioEngine& engine, const juce::Uuid& id)
    {
        for (auto& rt : engine.inputs)
            if (rt->route.id == id)
                return *rt;

        throw std::logic_error ("no input route with that id");
    }
};

using namespace corvane::test;

namespace
{
    constexpr int silence = -1;
    constexpr int partial = -2;

    /** One input route of an engine, fed and played by script; by default at 8000 Hz in
        blocks of 64 samples, where the fill limit (40 ms) is 5 blocks and one second 125
        callbacks. Every sample of the stream is distinct within 32000 samples and never 0, so
        silence, a repeat and a reordering all show. */
    class ScriptedRoute
    {
    public:
        static constexpr int blocksPerSecond = 125;
        static constexpr int fillLimitBlocks = 5;

        explicit ScriptedRoute (double rate = 8000.0, int blockSizeIn = 64, const juce::String& deviceType = "JACK")
            : blockSize (blockSizeIn)
            , block (1, 1, blockSizeIn)
        {
            setEngineRate (engine, rate, deviceType);
            block.rate = rate;
            InputRoute r;
            r.listenPort = -1; // never bound: only the script reaches this ring
            id = engine.addInputRoute (r);
            runtime = &AudioEngineTestAccess::input (engine, id);
        }

        /** Samples waiting in the ring. */
        int held() const { return runtime->ring->available(); }

        /** Blocks whose samples are distinct: block indices repeat after this many. */
        int distinctBlocks() const { return 32000 / blockSize; }

        static std::int16_t sampleOf (int position) { return static_cast<std::int16_t> (position % 32000 + 1); }

        /** The next datagram reaches the ring, `samples` long (a block by default). */
        void arrive (int samples = 0)
        {
            samples = samples > 0 ? samples : blockSize;
            std::vector<std::int16_t> data;

            for (int i = 0; i < samples; ++i)
                data.push_back (sampleOf (nextSample + i));

            nextSample += samples;
            arrived.insert (arrived.end(), data.begin(), data.end());
            const auto d = makeDatagram (nextSequence++, data);
            engine.readDatagram (*runtime, d.data(), static_cast<int> (d.size()));
        }

        /** The next block is lost on the way. */
        void drop()
        {
            nextSample += blockSize;
            ++nextSequence;
        }

        /** The block the next arrival carries (modulo distinctBlocks()). */
        int nextBlock() const { return (nextSample / blockSize) % distinctBlocks(); }

        /** One audio callback: the block it played, `silence`, or `partial` for anything else.
            It comes a period after the one before, or with `catchUp` right after it, as a device
            runs a callback to catch up after a late cycle. */
        int callback (bool catchUp = false)
        {
            block.run (engine, catchUp ? 0.05 : 1.0);
            std::vector<int> values;

            for (float v : block.outputs[0])
                values.push_back (static_cast<int> (v * 32768.0f));

            for (int v : values)
                if (v != 0)
                    played.push_back (static_cast<std::int16_t> (v));

            if (std::all_of (values.begin(), values.end(), [] (int v) { return v == 0; }))
                return silence;

            if ((values[0] - 1) % blockSize != 0)
                return partial;

            for (int i = 1; i < blockSize; ++i)
                if (values[static_cast<size_t> (i)] != values[0] + i)
                    return partial;

            return (values[0] - 1) / blockSize;
        }

        /** Runs a script: 'a' a block arrives, 'd' a block is lost, 'c' a callback, 'e' a
            callback the device runs early to catch up; anything else is ignored. Returns what
            each callback played. */
        std::vector<int> run (const std::string& script)
        {
            std::vector<int> result;

            for (char e : script)
            {
                if (e == 'a')
                    arrive();
                else if (e == 'd')
                    drop();
                else if (e == 'c' || e == 'e')
                    result.push_back (callback (e == 'e'));
            }

            return result;
        }

        /** Whether every sample played is one that arrived, none twice, in arrival order. */
        ::testing::AssertionResult playedInArrivalOrderAtMostOnce() const
        {
            if (nextSample > 32000)
                return ::testing::AssertionFailure() << "the script is too long for distinct samples";

            std::map<std::int16_t, int> positionOf;

            for (int i = 0; i < static_cast<int> (arrived.size()); ++i)
                positionOf[arrived[static_cast<size_t> (i)]] = i;

            int last = -1;

            for (size_t i = 0; i < played.size(); ++i)
            {
                const auto found = positionOf.find (played[i]);

                if (found == positionOf.end())
                    return ::testing::AssertionFailure() << "played sample " << i << " (" << played[i] << ") never arrived";

                if (found->second <= last)
                    return ::testing::AssertionFailure() << "played sample " << i << " is arrival " << found->second << " after arrival "
                                                         << last << ": played twice or out of order";

                last = found->second;
            }

            return ::testing::AssertionSuccess();
        }

        const int blockSize;
        AudioEngine engine;
        juce::Uuid id;
        AudioEngine::InputRouteRuntime* runtime = nullptr;
        Block block;
        std::vector<std::int16_t> arrived, played;

    private:
        int nextSample = 0;
        std::uint32_t nextSequence = 0;
    };

    std::string repeat (const std::string& s, int times)
    {
        std::string r;
        for (int i = 0; i < times; ++i)
            r += s;
        return r;
    }

    /** The played sequence in compact form: runs of consecutive blocks. */
    std::string describe (const std::vector<int>& p)
    {
        std::string out;

        for (size_t i = 0; i < p.size();)
        {
            size_t j = i + 1;
            while (j < p.size() && (p[i] >= 0 ? p[j] == p[j - 1] + 1 : p[j] == p[i]))
                ++j;
            out += p[i] == silence ? "silence x" + std::to_string (j - i) : p[i] == partial ? "partial x" + std::to_string (j - i)
                                                                                            : std::to_string (p[i]) + ".." + std::to_string (p[j - 1]);
            out += ", ";
            i = j;
        }

        return out;
    }
} // namespace

//==============================================================================
TEST (EngineRing, DroppedDatagramsAtAnEmptyRingLeaveExactlyTheirOwnSilence)
{
    // Each block arrives just before the callback that plays it, so the ring is empty after
    // every callback. A lost block leaves its own callback silent and nothing else: the block
    // before is not played again, and the first block after plays in the first callback after
    // it arrives, however long the run of losses was (twenty is longer than the ring's 40 ms).
    struct Case
    {
        const char* name;
        std::string blocks; // per callback: 'a' its block arrives before it, 'd' its block is lost
    };
    const Case cases[] = {
        { "one lost", repeat ("a", 10) + "d" + repeat ("a", 10) },
        { "two lost", repeat ("a", 10) + "dd" + repeat ("a", 10) },
        { "lost twice with one between", repeat ("a", 10) + "dad" + repeat ("a", 10) },
        { "a run of twenty lost", repeat ("a", 10) + repeat ("d", 20) + repeat ("a", 10) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedRoute route;
        std::string script;
        std::vector<int> expected;

        for (size_t i = 0; i < c.blocks.size(); ++i)
        {
            script += std::string (1, c.blocks[i]) + "c";
            expected.push_back (c.blocks[i] == 'a' ? static_cast<int> (i) : silence);
        }

        const auto played = route.run (script);
        EXPECT_EQ (played, expected) << describe (played);
    }
}

TEST (EngineRing, ALateBlocksBacklogGoesByTheRuleAndNeverWhileABlockNeedsIt)
{
    // Each block arrives just before the callback that plays it. A late block comes after the
    // callback that needed it (silent), together with the next one. With no other late block
    // in the two seconds before (250 callbacks), it is handled as lost: the next callback plays
    // the newest block and the route is at its least delay again. A late block within two
    // seconds of the one before plays one callback late, and its block of backlog stays until
    // no callback has needed it for a whole window of twice the gap (at least a second, 125
    // callbacks), counted from the late block. A backlog no late block explains (a block that
    // came early) goes after a whole second in which no callback needed it, counted from the
    // route's first callback.
    struct Case
    {
        const char* name;
        std::set<int> late; // callbacks whose block comes after them, with the next one
        std::set<int> need; // callbacks before which no block arrives (the next brings two)
        bool early;         // one block arrives before the first callback
        int callbacks;
        std::function<int (int)> expected; // the block callback j plays, or silence
    };
    auto delayed = [] (int j, int from, int to) { return j >= from && j <= to ? j - 1 : j; };
    const Case cases[] = {
        { "an isolated late block goes with the next", { 10 }, {}, false, 200, [] (int j) { return j == 10 ? silence : j; } },
        { "two late blocks 100 callbacks apart: the second keeps its block for 200 unused", { 10, 110 }, {}, false, 330, [&] (int j) { return j == 10 || j == 110 ? silence : delayed (j, 111, 310); } },
        { "lateness 60 apart keeps its block a second, and another while a callback needs it", { 10, 70 }, { 190 }, false, 340, [&] (int j) { return j == 10 || j == 70 ? silence : delayed (j, 71, 320); } },
        { "late blocks two seconds apart are isolated, each", { 10, 260 }, {}, false, 300, [] (int j) { return j == 10 || j == 260 ? silence : j; } },
        { "a block early: skipped after the first second", {}, {}, true, 200, [] (int j) { return j < 125 ? j : j + 1; } },
        { "a block early that a callback needs: kept a second more", {}, { 100 }, true, 300, [] (int j) { return j < 250 ? j : j + 1; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedRoute route;
        std::string script = c.early ? "a" : "";
        std::vector<int> expected;

        for (int j = 0; j < c.callbacks; ++j)
        {
            const bool quiet = c.late.count (j) > 0 || c.need.count (j) > 0;
            const bool two = c.late.count (j - 1) > 0 || c.need.count (j - 1) > 0;
            script += quiet ? "c" : two ? "aac"
                                        : "ac";
            expected.push_back (c.expected (j));
        }

        const auto played = route.run (script);
        EXPECT_EQ (played, expected) << describe (played);
    }
}

TEST (EngineRing, ABlockMissedByACatchUpCallbackGoesAtOnceHoweverOftenOnAJackDevice)
{
    // A JACK device that missed a cycle runs the next callback right after the late one, before
    // the block it plays has come round: that callback is silent through the device's xrun, not
    // the link's lateness. Every 25 callbacks (200 ms, well inside the two seconds in which late
    // blocks count as recurring) each such block is handled as lost: silence, then the newest
    // block, and never a cushion. JUCE's ALSA device runs callbacks back to back whenever its
    // buffer has room, so there an early callback counts as any other.
    constexpr int every = 25, callbacks = 400;
    const auto script = [&] (char hiccup) {
        std::string s;
        for (int j = 0; j < callbacks; ++j)
            s += j > 0 && j % every == 0 ? std::string (1, hiccup) : j > 1 && (j - 1) % every == 0 ? "aac"
                                                                                                   : "ac";
        return s;
    };

    std::vector<int> expected;
    for (int j = 0; j < callbacks; ++j)
        expected.push_back (j > 0 && j % every == 0 ? silence : j);

    ScriptedRoute jack;
    const auto played = jack.run (script ('e'));
    EXPECT_EQ (played, expected) << describe (played);
    EXPECT_TRUE (jack.playedInArrivalOrderAtMostOnce());

    ScriptedRoute alsa (8000.0, 64, "ALSA"), alsaOnTime (8000.0, 64, "ALSA");
    const auto onAlsa = alsa.run (script ('e'));
    EXPECT_EQ (onAlsa, alsaOnTime.run (script ('c'))) << describe (onAlsa);
    EXPECT_NE (onAlsa, expected) << "late blocks every 200 ms kept no cushion on ALSA";
}

TEST (EngineRing, StallsThatRecurKeepTheirCushionAndRareOnesCostOneBreakEach)
{
    // A link that stalls for 10 ms every T ms (Wi-Fi does), holding every datagram sent
    // meanwhile until it ends; 48 kHz, blocks of 128, each sent 0.3 of a block after the
    // callback before the one that plays it. Stalls every 300 ms, 500 ms and a second must cost
    // no more dropouts (callbacks that ran short, and skips) than the one-second window alone
    // did once the series has begun (bench/stale_model.py, steady state). Stalls ten seconds apart are each
    // isolated: one break each, after which the route plays at its least delay again.
    struct Case
    {
        int periodMs;
        int maxDropouts;    // in the minute
        int breaksPerStall; // 0: not checked
    };
    const Case cases[] = { { 300, 0, 0 }, { 500, 0, 0 }, { 1000, 0, 0 }, { 10000, 0, 1 } };
    constexpr double rate = 48000.0;
    constexpr int blockSize = 128;
    constexpr double blockMs = blockSize * 1000.0 / rate;
    constexpr int stallMs = 10;
    const int callbacks = static_cast<int> (60000.0 / blockMs);

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("a stall every " + std::to_string (c.periodMs) + " ms");
        ScriptedRoute route (rate, blockSize);
        const int wrap = route.distinctBlocks();
        // Stalls begin at T/2, 3T/2, ...: none while the stream starts.
        const double firstStall = c.periodMs / 2.0;
        auto arrival = [&] (int n) {
            const double t = (n + 0.3) * blockMs;
            const double phase = std::fmod (t - firstStall, c.periodMs);
            return t >= firstStall && phase < stallMs ? t - phase + stallMs : t;
        };

        int sent = 0, previous = -1, dropouts = 0, breaks = 0, stalls = 0, notAtLeastDelay = 0;
        bool inBreak = false;

        for (int j = 1; j < callbacks; ++j)
        {
            const double now = j * blockMs;

            while (arrival (sent) <= now)
            {
                route.arrive();
                ++sent;
            }

            const int played = route.callback();
            bool dropout = played < 0;
            if (played >= 0 && previous >= 0 && played != (previous + 1) % wrap)
                dropout = true;
            if (played >= 0)
                previous = played;
            // The first stalls of a series are isolated ones until the next comes: dropouts
            // are counted once lateness has had two seconds to show it recurs.
            dropouts += dropout && now >= 2000.0 ? 1 : 0;
            breaks += dropout && ! inBreak ? 1 : 0;
            inBreak = dropout;

            // Just before each stall the route plays the block that came last.
            if (now + blockMs >= firstStall && std::fmod (now + blockMs - firstStall, c.periodMs) < blockMs)
            {
                ++stalls;
                notAtLeastDelay += played != (sent - 1) % wrap ? 1 : 0;
            }
        }

        RecordProperty ("dropoutsEvery" + std::to_string (c.periodMs), dropouts);

        if (c.breaksPerStall > 0)
        {
            EXPECT_EQ (breaks, stalls * c.breaksPerStall) << dropouts << " dropouts";
            EXPECT_EQ (notAtLeastDelay, 0);
        }
        else
        {
            EXPECT_LE (dropouts, c.maxDropouts) << breaks << " breaks";
        }
    }
}

TEST (EngineRing, BadInputNeverHoldsMoreThanTheLimitNorPlaysASampleTwiceAndEndsAtTheLeastDelay)
{
    // What a sender can do wrong or a link can do to it. After each, a steady stream: the
    // route must come back to its least delay (each callback plays the block that arrived just
    // before it), having held no more than its 40 ms (5 blocks) at any moment and played no
    // sample twice or out of order.
    struct Case
    {
        const char* name;
        std::string script;
    };
    const Case cases[] = {
        { "a sender faster than the device", repeat (repeat ("ac", 9) + "aac", 20) },
        { "a flood", repeat ("ac", 50) + repeat ("a", 100) + "c" },
        { "40 ms at once after a stall", repeat ("ac", 50) + repeat ("c", 5) + repeat ("a", 5) + "ac" },
        { "40 ms at once, again and again", repeat ("aaaaaccccc", 30) },
        { "a sender that stops and starts", repeat (repeat ("ac", 40) + repeat ("c", 30), 3) },
        { "a sender that stops, then sends what it held", repeat ("ac", 50) + repeat ("c", 40) + repeat ("a", 40) + "ac" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedRoute route;
        int mostHeld = 0;

        for (char e : c.script + repeat ("ac", 260))
        {
            route.run (std::string (1, e));
            mostHeld = std::max (mostHeld, route.held());
        }

        EXPECT_LE (mostHeld, ScriptedRoute::fillLimitBlocks * route.blockSize);
        EXPECT_TRUE (route.playedInArrivalOrderAtMostOnce());
        const int next = route.nextBlock();
        route.arrive();
        EXPECT_EQ (route.callback(), next) << "not back at the least delay";
    }
}

TEST (EngineRing, NoSampleIsPlayedTwiceAndSamplesPlayInArrivalOrder)
{
    // Every kind of arrival the ring meets: steady blocks, losses, a late block, bursts, a
    // flood past the fill limit (which keeps the newest 40 ms), datagrams shorter and longer
    // than the device's block, and a sender that stops and starts.
    ScriptedRoute route;
    std::string script = repeat ("ac", 20) + "dc" + repeat ("ac", 5) + "caac" + repeat ("ac", 5) + repeat ("aaaac", 3)
                         + repeat ("c", 8) + repeat ("a", 12) + repeat ("ac", 10) + repeat ("c", 30) + repeat ("ac", 10)
                         + repeat ("aacc", 20) + repeat ("dc", 3) + repeat ("ac", 150);
    route.run (script);

    for (int i = 0; i < 20; ++i)
    {
        route.arrive (i % 3 == 0 ? 32 : i % 3 == 1 ? 100
                                                   : 64);
        route.callback();
    }

    for (int i = 0; i < 10; ++i)
        route.callback();

    EXPECT_TRUE (route.playedInArrivalOrderAtMostOnce());
    EXPECT_GT (route.played.size(), route.arrived.size() / 2);
}
