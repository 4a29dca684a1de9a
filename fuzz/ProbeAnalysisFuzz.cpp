// Feeds arbitrary datagrams from a handful of senders, at arbitrary arrival times, to
// corvane-probe's analysis. Invariants: nothing crashes, the tables stay bounded, the counts
// stay consistent, and every drift estimate is a finite number fitted to at least one segment.
#include "StreamAnalysis.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    probe::PortAnalysis analysis;
    double now = 0.0;

    // Records: 2 bytes length, 1 byte sender, 2 bytes arrival step in tenths of a millisecond
    // (the top bit steps back in time, as a clock that was set), then the datagram.
    size_t pos = 0;
    while (pos + 5 <= size)
    {
        const size_t length = static_cast<size_t> (data[pos] | (data[pos + 1] << 8)) % 8400;
        const auto sender = data[pos + 2];
        const int step = data[pos + 3] | (data[pos + 4] << 8);
        pos += 5;
        now += (step & 0x8000 ? -1.0 : 1.0) * (step & 0x7fff) * 1e-4;
        const size_t available = std::min (length, size - pos);
        analysis.add (0x7f000001u + (sender & 3u), static_cast<std::uint16_t> (40000 + (sender >> 2)), data + pos, static_cast<int> (available), now);
        pos += available;

        if ((sender & 0x10) != 0)
            analysis.endSecond();
    }

    if (analysis.getSenders().size() > probe::PortAnalysis::maxSenders)
        std::abort();

    for (auto& s : analysis.getSenders())
    {
        if (s->streams.size() > probe::PortAnalysis::maxStreams)
            std::abort();

        for (auto& st : s->streams)
        {
            if (st->unique > st->received || st->highestSequence < st->firstSequence)
                std::abort();

            if (const auto e = st->drift.estimate())
                if (! std::isfinite (e->ppm) || ! std::isfinite (e->uncertaintyPpm) || e->segments < 1 || e->bins < 4)
                    std::abort();

            if (st->drift.getSteps() < 0)
                std::abort();
        }
    }

    return 0;
}
