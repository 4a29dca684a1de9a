#pragma once

// Numbered blocks: each block of a test signal carries its own number, so whoever records it on
// the far side can name every block it played. Shared by the JACK test client's tags command
// and the drift benchmark's engines. Plain C++.

#include <cstddef>

namespace corvane::test::tags
{
    /** The 16-bit code of sample `i` of block `k`: a marker, the number in two 14-bit halves,
        then a pattern that checks them. */
    inline int code (std::size_t k, int i)
    {
        switch (i)
        {
            case 0:
                return 12345;
            case 1:
                return 1000 + static_cast<int> (k & 0x3fff);
            case 2:
                return 1000 + static_cast<int> ((k >> 14) & 0x3fff);
            default:
                return 100 + static_cast<int> ((k * 31 + static_cast<std::size_t> (i) * 17) % 20000);
        }
    }

    /** The float fed in for that code: halfway between two steps of the sender's coding, so no
        rounding moves it. */
    inline float sample (std::size_t k, int i) { return static_cast<float> ((code (k, i) + 0.5) / 32767.0); }

    /** Whether `played` is the code `c`, either as a receiver decodes it (by 32768) or exactly
        as it was fed (a loop with no coding in between). */
    inline bool matches (float played, int c) { return played * 32768.0f == static_cast<float> (c) || played == static_cast<float> ((c + 0.5) / 32767.0); }

    /** The code a played sample carries, decoded or as fed (see matches), or -1. */
    inline long codeOf (float played)
    {
        for (const double c : { static_cast<double> (played) * 32768.0, static_cast<double> (played) * 32767.0 - 0.5 })
        {
            const long rounded = static_cast<long> (c + (c < 0 ? -0.5 : 0.5));
            if (rounded >= 0 && rounded < 32768 && matches (played, static_cast<int> (rounded)))
                return rounded;
        }
        return -1;
    }

    /** The number of the block of `n` samples as it was played, -1 for a silent block, -2 for
        anything that is not exactly one of the first `blocks` blocks. */
    inline long name (const float* played, std::size_t n, std::size_t blocks)
    {
        bool silent = true;
        for (std::size_t i = 0; i < n; ++i)
            silent = silent && played[i] == 0.0f;

        if (silent)
            return -1;

        if (n < 3 || codeOf (played[0]) != 12345 || codeOf (played[1]) < 1000 || codeOf (played[2]) < 1000)
            return -2;

        const auto k = static_cast<std::size_t> (codeOf (played[1]) - 1000) | (static_cast<std::size_t> (codeOf (played[2]) - 1000) << 14);

        if (k >= blocks)
            return -2;

        for (std::size_t i = 0; i < n; ++i)
            if (! matches (played[i], code (k, static_cast<int> (i))))
                return -2;

        return static_cast<long> (k);
    }
} // namespace corvane::test::tags
