// The stack checks' own bookkeeping, without a server: which repeated periods in a recording the
// server's xruns explain, and the judgement of a recorded stream.
#include "RepeatedPeriods.h"
#include "StackChecks.h"

#include <gtest/gtest.h>

using namespace corvane::test;

namespace
{
    constexpr std::size_t period = 128;
    constexpr std::size_t p (std::size_t periods) { return periods * period; }
} // namespace

TEST (RepeatedPeriods, EachXrunExplainsOneRepeatNearWhereItWasNoted)
{
    // The default reach: a notice up to 16 periods after its repeat, a repeat up to 2 after it.
    struct Case
    {
        const char* what;
        std::vector<std::size_t> repeats, xruns, unexplained;
    };

    const Case cases[] = {
        { "nothing repeated", {}, { p (40) }, {} },
        { "a repeat with no xrun at all", { p (40) }, {}, { p (40) } },
        { "a repeat where the xrun was noted", { p (40) }, { p (40) }, {} },
        { "a repeat the notice followed late", { p (40) }, { p (56) }, {} },
        { "a notice too late for the repeat", { p (40) }, { p (57) }, { p (40) } },
        { "a repeat just after the notice", { p (42) }, { p (40) }, {} },
        { "a repeat too long after the notice", { p (43) }, { p (40) }, { p (43) } },
        { "a repeat at the recording's start, noted at once", { 0 }, { 0 }, {} },
        { "two repeats, one xrun", { p (40), p (41) }, { p (41) }, { p (41) } },
        { "two repeats, two xruns", { p (40), p (41) }, { p (41), p (42) }, {} },
        // The later xrun reaches both repeats, the earlier only the first: matched the other
        // way round, the second repeat would look unexplained.
        { "windows that overlap", { p (40), p (45) }, { p (50), p (39) }, {} },
        // An engine that plays its last block again into an empty ring, after the stream, with
        // one xrun somewhere in the run: one repeat at most is the server's.
        { "a block replayed into an empty ring", { p (400), p (401), p (402), p (403) }, { p (399) }, { p (401), p (402), p (403) } },
        { "xruns far from any repeat", { p (100) }, { p (10), p (300) }, { p (100) } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (unexplainedRepeats (c.repeats, c.xruns, period), c.unexplained) << c.what;
}

TEST (RepeatedPeriods, TheReachIsCountedInPeriodsOfTheRecording)
{
    const XrunReach exact { 0, 0 };
    EXPECT_TRUE (unexplainedRepeats ({ 256 }, { 256 }, 256, exact).empty());
    EXPECT_EQ (unexplainedRepeats ({ 256 }, { 257 }, 256, exact), std::vector<std::size_t> { 256 });

    const XrunReach wide { 3, 1 };
    EXPECT_TRUE (unexplainedRepeats ({ 64 * 1 }, { 64 * 4 }, 64, wide).empty());
    EXPECT_TRUE (unexplainedRepeats ({ 64 * 5 }, { 64 * 4 }, 64, wide).empty());
    EXPECT_EQ (unexplainedRepeats ({ 64 * 6 }, { 64 * 4 }, 64, wide), std::vector<std::size_t> { 64 * 6 });
}

namespace
{
    /** A recording built period by period, as the recorder would hold it. */
    struct Recording
    {
        std::size_t period;
        std::vector<float> frames;

        Recording& silence (std::size_t periods)
        {
            frames.insert (frames.end(), periods * period, 0.0f);
            return *this;
        }

        /** Stream periods [first, last). */
        Recording& stream (std::size_t first, std::size_t last)
        {
            for (auto k = first * period; k < last * period; ++k)
                frames.push_back (Datagram::decodeSample (streamSample (static_cast<int> (k))));
            return *this;
        }

        std::size_t at() const { return frames.size(); }
    };
} // namespace

TEST (StreamRecording, WhatPlayedIsJudgedAgainstTheStreamAndTheXrunsNearIt)
{
    constexpr std::size_t block = 128, blocks = 20, total = block * blocks;
    const auto make = [] { return Recording { block, {} }; };

    struct Case
    {
        const char* what;
        Recording recording;
        std::vector<std::size_t> xruns;
        bool everySample;
        const char* problem; // "" when the recording must pass, else a part of the message
    };

    auto whole = make().silence (30).stream (0, blocks).silence (300);

    auto firstLost = make().silence (30);
    const auto firstLostAt = firstLost.at();
    firstLost.stream (1, blocks).silence (300);

    auto repeated = make().silence (30).stream (0, 10);
    const auto repeatAt = repeated.at();
    repeated.stream (9, blocks).silence (300);

    // An engine that plays its last block again into an empty ring.
    auto replayed = make().silence (30).stream (0, blocks);
    const auto replayAt = replayed.at();
    replayed.stream (blocks - 1, blocks).stream (blocks - 1, blocks).stream (blocks - 1, blocks).silence (300);

    auto noiseAfter = make().silence (30).stream (0, blocks).silence (3);
    noiseAfter.frames.push_back (0.25f);
    noiseAfter.silence (300);

    auto swapped = make().silence (30).stream (0, 5).stream (6, 7).stream (5, 6).stream (7, blocks).silence (300);

    auto cutShort = make().silence (30).stream (0, blocks - 1);

    auto halfPeriodLost = make().silence (30).stream (0, 5);
    halfPeriodLost.frames.resize (halfPeriodLost.frames.size() - block / 2);
    halfPeriodLost.stream (5, blocks).silence (300);

    const Case cases[] = {
        { "the whole stream, silence around it", whole, {}, true, "" },
        { "the first period lost where an xrun was noted", firstLost, { firstLostAt }, true, "" },
        { "the first period lost, no xrun", firstLost, {}, true, "explained by no xrun" },
        { "a period handed on twice where an xrun was noted", repeated, { repeatAt - block }, true, "" },
        { "a period handed on twice, no xrun", repeated, {}, false, "repeated periods are explained by no xrun" },
        { "the last block replayed into an empty ring, one xrun", replayed, { replayAt }, false, "2 of 3 repeated periods" },
        { "sound after the stream", noiseAfter, {}, false, "after the stream's last sample" },
        { "two blocks swapped", swapped, {}, false, "out of order" },
        { "a recording that ends inside the stream", cutShort, {}, false, "ended at stream sample" },
        { "half a period lost, an xrun beside it", halfPeriodLost, { halfPeriodLost.at() }, true, "not whole periods" },
        { "nothing of the stream", make().silence (400), {}, false, "no sample of the stream" },
    };

    for (const auto& c : cases)
    {
        const auto problem = judgeStreamRecording (c.recording.frames, total, block, c.xruns, c.everySample);

        if (std::string (c.problem).empty())
            EXPECT_EQ (problem, "") << c.what;
        else
            EXPECT_NE (problem.find (c.problem), std::string::npos) << c.what << ": " << problem;
    }
}

// A stream longer than 30000 samples whose first period the server lost: its samples must not be
// mistaken for others of the same value (a stream pattern that repeated after 30000 samples once
// made such a recording read as "ended at stream sample 18384 of 48384", nothing after it heard).
TEST (StreamRecording, ALongStreamWithItsFirstPeriodLostIsReadSampleBySample)
{
    constexpr std::size_t block = 128, blocks = 378;
    Recording r { block, {} };
    r.silence (200);
    const auto lostAt = r.at();
    r.stream (1, blocks).silence (375);

    EXPECT_EQ (judgeStreamRecording (r.frames, block * blocks, block, { lostAt + block }, true), "");
}
