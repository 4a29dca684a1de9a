#include "RepeatedPeriods.h"

#include <algorithm>

namespace corvane::test
{
    std::vector<std::size_t> unexplainedRepeats (std::vector<std::size_t> repeats, std::vector<std::size_t> xruns, std::size_t period,
                                                 XrunReach reach)
    {
        std::sort (repeats.begin(), repeats.end());
        std::sort (xruns.begin(), xruns.end());

        const auto before = reach.periodsBefore * period;
        const auto after = reach.periodsAfter * period;
        std::vector<std::size_t> unexplained;
        std::size_t next = 0;

        // Repeats in order, each given the earliest xrun still unused that reaches it: an xrun
        // too early for this repeat is too early for every later one, and of those that reach
        // it the earliest is the least use to the repeats still to come.
        for (const auto r : repeats)
        {
            while (next < xruns.size() && xruns[next] + after < r)
                ++next;

            if (next < xruns.size() && xruns[next] <= r + before)
                ++next;
            else
                unexplained.push_back (r);
        }

        return unexplained;
    }
} // namespace corvane::test
