// An input route's ring and playout, driven by a script: datagram arrivals and audio callbacks
// in exactly the order a test chooses, through the engine's own entry points (readDatagram, as
// the receive thread calls it, and the audio callback). No sockets, no threads, no clocks: each
// case plays out the same way on any machine.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <map>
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

    /** One input route of an engine at 8000 Hz, fed and played by script. Blocks are 64
        samples: the fill limit (40 ms) is 5 blocks, one second 125 callbacks. Every sample of
        the stream is distinct (for scripts under 500 blocks) and never 0, so silence, a
        repeat and a reordering all show. */
    class ScriptedRoute
    {
    public:
        static constexpr int blockSize = 64;
        static constexpr int blocksPerSecond = 125;
        static constexpr int fillLimitBlocks = 5;

        ScriptedRoute()
        {
            setEngineRate (engine, 8000.0);
            InputRoute r;
            r.listenPort = -1; // never bound: only the script reaches this ring
            id = engine.addInputRoute (r);
            runtime = &AudioEngineTestAccess::input (engine, id);
        }

        static std::int16_t sampleOf (int position) { return static_cast<std::int16_t> (position % 32000 + 1); }

        /** The next datagram reaches the ring, `samples` long (a block by default). */
        void arrive (int samples = blockSize)
        {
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

        /** One audio callback: the block it played, `silence`, or `partial` for anything else. */
        int callback()
        {
            block.run (engine);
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

        /** Runs a script: 'a' a block arrives, 'd' a block is lost, 'c' a callback; anything
            else is ignored. Returns what each callback played. */
        std::vector<int> run (const std::string& script)
        {
            std::vector<int> result;

            for (char e : script)
            {
                if (e == 'a')
                    arrive();
                else if (e == 'd')
                    drop();
                else if (e == 'c')
                    result.push_back (callback());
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

        AudioEngine engine;
        juce::Uuid id;
        AudioEngine::InputRouteRuntime* runtime = nullptr;
        Block block { 1, 1, blockSize };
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
    // Block 10 comes after the callback that needed it: that callback is silent and block 10
    // plays one callback late, leaving a block of backlog. The backlog goes once a whole
    // window (a second of playout, counted from the route's first callback) has passed in
    // which no callback needed it; a window in which one did keeps it.
    struct Case
    {
        const char* name;
        int needAt; // the callback before which no block arrives (the next brings two), or -1
        int skipAt; // the callback whose backlog is skipped
    };
    const Case cases[] = {
        { "backlog unused: skipped at the end of the first whole window after", -1, 2 * ScriptedRoute::blocksPerSecond - 1 },
        { "a block needed it late in that window: kept for one more", 240, 3 * ScriptedRoute::blocksPerSecond - 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedRoute route;
        const int callbacks = c.skipAt + 20;
        std::string script = repeat ("ac", 10) + "c" + "a";
        std::vector<int> expected;

        for (int j = 0; j < 10; ++j)
            expected.push_back (j);

        expected.push_back (silence);

        for (int j = 11; j < callbacks; ++j)
        {
            script += j == c.needAt ? "c" : j == c.needAt + 1 ? "aac"
                                                              : "ac";
            expected.push_back (j <= c.skipAt ? j - 1 : j);
        }

        const auto played = route.run (script);
        EXPECT_EQ (played, expected) << describe (played);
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
