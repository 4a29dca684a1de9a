// The stack checks' own bookkeeping, without a server: which repeated periods in a recording the
// server's xruns explain.
#include "RepeatedPeriods.h"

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
