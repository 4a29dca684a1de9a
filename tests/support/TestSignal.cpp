/*
 * Builds a seeded test signal and names each block of a recording by matching it against that
 * signal. Matching cuts the recording into signalPeriod-sample blocks and turns each into 16-bit
 * codes. It finds candidate blocks through an index keyed on their first three codes, then
 * compares each candidate in full.
 */
#include "TestSignal.h"

#include <array>
#include <cmath>
#include <numeric>
#include <random>

namespace corvane::test
{
    namespace
    {
        constexpr int period = signalPeriod;
    } // namespace

    TestSignal makeSignal (unsigned seed, int blocks, int leadInBlocks)
    {
        TestSignal s;
        s.blocks = blocks;
        s.leadInBlocks = leadInBlocks;
        std::mt19937 rng (seed);
        std::uniform_int_distribution<int> code (-30000, 30000);

        for (int i = 0; i < blocks * period; ++i)
        {
            const int m = code (rng);
            // The +0.5 keeps x off zero and halfway between codes: m = 100 truncates back to 100,
            // while m = -5 gives -4.5, which truncates toward zero to -4.
            const auto x = static_cast<float> ((m + 0.5) / 32767.0);
            s.samples.push_back (x);
            s.codes.push_back (static_cast<std::int16_t> (std::trunc (static_cast<double> (x) * 32767.0)));
        }

        // With the default lead-in of 64 blocks, this is 8192 zeros before the first sample.
        s.player.assign (static_cast<std::size_t> (leadInBlocks * period), 0.0f);
        s.player.insert (s.player.end(), s.samples.begin(), s.samples.end());
        return s;
    }

    // For example, 375 blocks last 375*128/48000 = 1 second after integer division, so 2 seconds,
    // times a fill limit of 1920/128 = 15 blocks, gives 30.
    int maxSkippedIn (int blocks) { return (blocks * period / signalRate + 1) * (signalRate * 40 / 1000 / period); }

    Playout classify (const std::vector<float>& recording, const TestSignal& signal)
    {
        // Index the signal's blocks by their first three codes; a match is then checked whole.
        std::multimap<std::uint64_t, int> index;
        auto keyOf = [] (const std::int16_t* c) {
            // Packs three 16-bit codes into 48 bits; the multimap keeps every block that shares a
            // key.
            return (static_cast<std::uint64_t> (static_cast<std::uint16_t> (c[0])) << 32)
                   | (static_cast<std::uint64_t> (static_cast<std::uint16_t> (c[1])) << 16)
                   | static_cast<std::uint64_t> (static_cast<std::uint16_t> (c[2]));
        };

        for (int b = 0; b < signal.blocks; ++b)
            index.emplace (keyOf (signal.codes.data() + b * period), b);

        Playout playout;
        std::array<std::int16_t, period> codes {};

        // A trailing partial block shorter than period is never classified.
        for (std::size_t start = 0; start + period <= recording.size(); start += period)
        {
            bool silent = true, codable = true;

            for (int i = 0; i < period; ++i)
            {
                // Scaling by 32768 undoes the coding; any non-integer or out-of-range value makes
                // the whole block garbage.
                const float v = recording[start + (size_t) i] * 32768.0f;
                silent = silent && v == 0.0f;
                codable = codable && v == std::trunc (v) && v >= -32768.0f && v <= 32767.0f;
                codes[(size_t) i] = codable ? static_cast<std::int16_t> (v) : 0;
            }

            int name = silent ? silentBlock : garbageBlock;

            if (! silent && codable)
            {
                const auto range = index.equal_range (keyOf (codes.data()));

                // If several signal blocks match exactly, the last one found names the block.
                for (auto it = range.first; it != range.second; ++it)
                    if (std::equal (codes.begin(), codes.end(), signal.codes.begin() + it->second * period))
                        name = it->second;
            }

            playout.blocks.push_back (name);
        }

        return playout;
    }

    std::vector<int> allBlocks (int count)
    {
        std::vector<int> v ((size_t) count);
        std::iota (v.begin(), v.end(), 0);
        return v;
    }

    std::vector<int> without (std::vector<int> all, const std::set<int>& removed)
    {
        all.erase (std::remove_if (all.begin(), all.end(), [&] (int b) { return removed.count (b) > 0; }), all.end());
        return all;
    }
} // namespace corvane::test
