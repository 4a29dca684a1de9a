#pragma once

// Random route edits on an engine, as a user makes them while audio runs and datagrams arrive:
// routes added, moved between a pool of ports, switched off and on, removed, and now and then
// the whole table written out and read back as a session does. Seeded, so a run repeats.

#include "AudioEngine.h"

#include <cstddef>
#include <limits>
#include <random>
#include <vector>

namespace corvane::test
{
    /** [message thread] One edit per step(). */
    class RandomRouteEdits
    {
    public:
        struct Options
        {
            /** The ports input routes listen on and move between. */
            std::vector<int> ports;
            /** Where output routes send; below 0, only input routes are edited. */
            int sinkPort = -1;
            /** Routes use the device channels 0 .. channels - 1. */
            int channels = 2;
            /** No input route is added beyond this many, nor removed below that many. */
            std::size_t maxInputs = std::numeric_limits<std::size_t>::max();
            std::size_t minInputs = 0;
            /** An edit of an input route also switches it off (one in four) or on. */
            bool switchInputs = false;
            /** Some steps edit nothing, so the caller can let time pass. */
            bool idleSteps = false;
        };

        RandomRouteEdits (AudioEngine& engine, Options options, unsigned seed);

        /** Makes one random edit (one the table allows); false for an idle step. */
        bool step();

    private:
        enum class Edit
        {
            addInput,
            changeInput,
            removeInput,
            addOutput,
            changeOutput,
            removeOutput,
            idle
        };

        int randomPort();
        int randomChannel();

        AudioEngine& engine;
        Options options;
        std::vector<Edit> edits;
        std::mt19937 rng;
    };
} // namespace corvane::test
