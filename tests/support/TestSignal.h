#pragma once

// The end-to-end tests' test signal and what they make of a recording: a signal whose every
// block is unique, never silent and exactly representable in 16 bits, and a recording cut into
// device blocks, each named as silence, an exact block of the signal (16-bit coded:
// trunc(x * 32767) / 32768), or garbage. Assertions are about that sequence of blocks, never
// about wall-clock time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvane::test
{
    /** The device block and rate the signal is cut into (the private servers' period and rate). */
    constexpr int signalPeriod = 128;
    constexpr int signalRate = 48000;

    /** A test signal: every block unique and never silent. Each value sits halfway between two
        16-bit codes, so no float rounding, here or in the app, can move it across a code.
    */
    struct TestSignal
    {
        int blocks = 0;
        std::vector<float> samples;      // what goes in, block-aligned
        std::vector<std::int16_t> codes; // trunc(x * 32767) of every sample
        std::vector<float> player;       // leadIn blocks of silence, then the samples
        int leadInBlocks = 0;
    };

    TestSignal makeSignal (unsigned seed, int blocks, int leadInBlocks = 64);

    constexpr int silentBlock = -1;
    constexpr int garbageBlock = -2;

    /** A recording cut into device blocks, each named by the signal block it carries exactly,
        or silentBlock, or garbageBlock.
    */
    struct Playout
    {
        std::vector<int> blocks;

        /** Signal blocks in the order they were played. */
        std::vector<int> delivered() const
        {
            std::vector<int> d;
            for (int b : blocks)
                if (b >= 0)
                    d.push_back (b);
            return d;
        }

        int count (int kind) const { return static_cast<int> (std::count (blocks.begin(), blocks.end(), kind)); }

        /** Position in the recording of each played signal block (the first time it played). */
        std::map<int, int> positions() const
        {
            std::map<int, int> p;
            for (int i = 0; i < static_cast<int> (blocks.size()); ++i)
                if (blocks[(size_t) i] >= 0)
                    p.emplace (blocks[(size_t) i], i);
            return p;
        }

        /** Silent blocks between the first and the last played signal block. */
        int silentInside() const
        {
            const auto first = std::find_if (blocks.begin(), blocks.end(), [] (int b) { return b >= 0; });
            const auto last = std::find_if (blocks.rbegin(), blocks.rend(), [] (int b) { return b >= 0; });

            if (first == blocks.end())
                return 0;

            return static_cast<int> (std::count (first, last.base(), silentBlock));
        }

        /** Whether the recording plays `expected` in order and whole, except for blocks the
            receiver skipped as stale delay. It skips blocks that came late right after the
            silence they left (within its 40 ms fill limit of the last silent block), and
            otherwise only a backlog that no block needed for at least a whole second, so every
            other block left out comes right after a second of blocks played without a break
            (the silence before the first block counts: it is the player's lead-in, sent like
            any other block), unless the recording is not that long yet.
        */
        ::testing::AssertionResult playsInOrderSkippingOnlyStaleDelay (const std::vector<int>& expected) const
        {
            constexpr int blocksPerSecond = signalRate / signalPeriod;
            constexpr int fillLimitBlocks = signalRate * 40 / 1000 / signalPeriod;
            std::size_t next = 0;
            int unbroken = 0, skipped = 0, sinceSilence = fillLimitBlocks + 1;
            bool started = false;

            for (std::size_t i = 0; i < blocks.size(); ++i)
            {
                const int b = blocks[i];

                if (b < 0)
                {
                    unbroken = (b == silentBlock && ! started) ? unbroken + 1 : 0;
                    sinceSilence = (b == silentBlock && started) ? 0 : fillLimitBlocks + 1;
                    continue;
                }

                started = true;
                const auto found = std::find (expected.begin() + (std::ptrdiff_t) next, expected.end(), b);

                if (found == expected.end())
                    return ::testing::AssertionFailure() << "block " << b << " repeated or out of order: " << describe();

                const auto at = static_cast<std::size_t> (found - expected.begin());

                if (at > next)
                {
                    if (unbroken < blocksPerSecond && unbroken != static_cast<int> (i) && sinceSilence > fillLimitBlocks)
                        return ::testing::AssertionFailure() << (at - next) << " blocks missing before block " << b << " after only "
                                                             << unbroken << " blocks played without a break: " << describe();
                    skipped += static_cast<int> (at - next);
                    unbroken = 0;
                }

                ++unbroken;
                ++sinceSilence;
                next = at + 1;
            }

            if (next != expected.size())
                return ::testing::AssertionFailure() << "the stream stops before its end: " << describe();

            return ::testing::AssertionSuccess() << skipped << " blocks skipped";
        }

        /** The sequence in compact form for failure messages: runs of consecutive blocks. */
        std::string describe() const
        {
            std::ostringstream out;

            for (std::size_t i = 0; i < blocks.size();)
            {
                const int first = blocks[i];
                std::size_t j = i + 1;

                while (j < blocks.size() && (first >= 0 ? blocks[j] == blocks[j - 1] + 1 : blocks[j] == first))
                    ++j;

                if (first == silentBlock)
                    out << "silence x" << (j - i) << ", ";
                else if (first == garbageBlock)
                    out << "GARBAGE x" << (j - i) << ", ";
                else
                    out << first << ".." << blocks[j - 1] << ", ";

                i = j;
            }

            return out.str();
        }
    };

    /** The most a receiver can skip as stale delay while `blocks` play without blocks coming
        late: at most its 40 ms fill limit (15 blocks here), at most once a second. */
    int maxSkippedIn (int blocks);

    /** Names each device block of `recording` by the block of `signal` it carries exactly. */
    Playout classify (const std::vector<float>& recording, const TestSignal& signal);

    /** Blocks 0 .. count - 1. */
    std::vector<int> allBlocks (int count);

    /** `all` without the blocks in `removed`. */
    std::vector<int> without (std::vector<int> all, const std::set<int>& removed);
} // namespace corvane::test
