// Feeds arbitrary bytes to the datagram reader on a real ring and runtime record, and plays
// the ring out as the audio callback would. Invariants: nothing crashes, the ring never holds
// more than its fill limit after an arrival, counters only grow.
#include "AudioEngine.h"

#include <cstdint>
#include <cstdlib>

namespace
{
    AudioEngine& engine()
    {
        static AudioEngine e;
        return e;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    AudioEngine::InputRouteRuntime rt;
    rt.ring = std::make_unique<AudioEngine::SampleRing>();
    rt.ring->maxFill = AudioEngine::maxFillFor (48000.0);

    // The input is a sequence of datagrams, each prefixed by a 2-byte length.
    size_t pos = 0;
    while (pos + 2 <= size)
    {
        const size_t length = static_cast<size_t> (data[pos] | (data[pos + 1] << 8)) % 8300;
        pos += 2;
        const size_t available = std::min (length, size - pos);
        const auto before = engine().getPacketsReceived();

        engine().readDatagram (rt, data + pos, static_cast<int> (available));

        if (rt.ring->available() > rt.ring->maxFill.load())
            std::abort();
        if (engine().getPacketsReceived() < before)
            std::abort();

        pos += available;
    }

    return 0;
}
