#pragma once

// Which periods a recording may hold twice. Corvane never plays a block twice, but jackd in its
// default (asynchronous) mode does hand a client's earlier buffer on once more when a cycle was
// missed, and reports an xrun for it. So a repeated period in a recording is the server's only
// when an xrun explains it: one reported near it, and each xrun for one repeat at most.

#include <cstddef>
#include <vector>

namespace corvane::test
{
    /** How far, in periods, a repeated period may lie from where the recording stood when an
        xrun's notice reached the recorder, and still be that xrun's.

        jackd notices a client that has not finished at the start of the next cycle and sends
        every client the notice at once; in asynchronous mode the period it hands on again is
        recorded in the cycle after that. With the device's callback stalled for 2 to 20 ms now
        and then, every repeat seen lay exactly one period after its notice. The notice comes
        on libjack's notification thread, an ordinary one, while the recorder's process thread
        may be real-time and go on recording: on a busy machine the notice can come late, after
        the repeat it explains. */
    struct XrunReach
    {
        /** The notice up to 16 periods (43 ms at 128 frames and 48 kHz) late. */
        std::size_t periodsBefore = 16;
        /** The cycle after the notice, and one more. */
        std::size_t periodsAfter = 2;
    };

    /** Of the repeated periods starting at recording frames `repeats`, those that no xrun
        explains, given the recording frames `xruns` at which the recorder heard of each xrun
        and the period length in frames. A repeat at frame r is explainable by an xrun noted at
        frame x when x - before * period <= r <= x + after * period; every xrun explains at most
        one repeat (matched so that as many repeats as possible are explained). Periods the
        server lost (never handed on) are judged the same way. Pure: no JACK, no clock. */
    std::vector<std::size_t> unexplainedRepeats (std::vector<std::size_t> repeats, std::vector<std::size_t> xruns, std::size_t period,
                                                 XrunReach reach = {});
} // namespace corvane::test
