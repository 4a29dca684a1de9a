// corvane_drift_engines: two engines, two clocks that keep time.
//
// Two AudioEngines in one process stream to each other over 127.0.0.1, each driven by a device
// thread of its own that runs the audio callback on absolute deadlines of its own clock: side A
// at --rate-a, side B at --rate-b samples per second of this machine's monotonic clock. A late
// wake-up runs that callback late but never moves the ones after it, as a sound card's crystal
// keeps running whatever the computer does; JACK's dummy backend, by contrast, loses time at
// every missed deadline, which on a busy machine hides a drift of a hundred ppm.
//
// Each side feeds numbered blocks (the JACK test client's "tags" signal) into its engine's
// input 1 and names every block its output 1 plays, writing one line per cycle: the number of
// the far side's block it played (-1 silence, -2 anything else) and the cycle's due time in
// microseconds. bench/drift.sh reads the files as it reads the JACK test client's.
//
//   corvane_drift_engines --rate-a 48000 --rate-b 48005 [--period 128] [--seconds 60]
//                         --out-a FILE --out-b FILE
#include "AudioEngine.h"
#include "TaggedBlocks.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
    /** Just enough of a device to tell an engine its rate. */
    class ClockDevice final : public juce::AudioIODevice
    {
    public:
        ClockDevice (double rateIn, int periodIn)
            : juce::AudioIODevice ("clock", "paced")
            , rate (rateIn)
            , period (periodIn)
        {
        }

        juce::StringArray getOutputChannelNames() override { return { "1" }; }
        juce::StringArray getInputChannelNames() override { return { "1" }; }
        juce::Array<double> getAvailableSampleRates() override { return { rate }; }
        juce::Array<int> getAvailableBufferSizes() override { return { period }; }
        int getDefaultBufferSize() override { return period; }
        juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
        void close() override {}
        bool isOpen() override { return true; }
        void start (juce::AudioIODeviceCallback*) override {}
        void stop() override {}
        bool isPlaying() override { return true; }
        juce::String getLastError() override { return {}; }
        int getCurrentBufferSizeSamples() override { return period; }
        double getCurrentSampleRate() override { return rate; }
        int getCurrentBitDepth() override { return 16; }
        juce::BigInteger getActiveOutputChannels() const override { return 1; }
        juce::BigInteger getActiveInputChannels() const override { return 1; }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }

    private:
        double rate;
        int period;
    };

    std::int64_t toMicroseconds (const timespec& t) { return static_cast<std::int64_t> (t.tv_sec) * 1000000 + t.tv_nsec / 1000; }

    struct Side
    {
        AudioEngine engine;
        double rate = 48000.0;
        int period = 128;
        std::vector<std::pair<long, std::int64_t>> cycles; // block played, due time
        int lateWakes = 0;

        /** Runs `blocks` cycles from `start`; names what it plays among the far side's first
            `farBlocks` blocks. */
        void run (timespec start, std::size_t blocks, std::size_t farBlocks)
        {
            // A device thread at a real-time priority, as JACK's would be (where allowed).
            sched_param param {};
            param.sched_priority = 70;
            pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);

            std::vector<float> in ((std::size_t) period), out ((std::size_t) period);
            const float* inputs[] = { in.data() };
            float* outputs[] = { out.data() };
            const double cycleNs = 1e9 * period / rate;
            cycles.reserve (blocks);

            for (std::size_t j = 0; j < blocks; ++j)
            {
                const auto offset = static_cast<std::int64_t> (std::llround (cycleNs * static_cast<double> (j)));
                timespec due = start;
                due.tv_sec += static_cast<time_t> (offset / 1000000000);
                due.tv_nsec += static_cast<long> (offset % 1000000000);
                if (due.tv_nsec >= 1000000000)
                {
                    due.tv_sec += 1;
                    due.tv_nsec -= 1000000000;
                }

                while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0)
                {
                }

                timespec now {};
                clock_gettime (CLOCK_MONOTONIC, &now);
                if (toMicroseconds (now) - toMicroseconds (due) > static_cast<std::int64_t> (cycleNs / 1000.0))
                    ++lateWakes;

                for (int i = 0; i < period; ++i)
                    in[(std::size_t) i] = corvane::test::tags::sample (j, i);

                engine.audioDeviceIOCallbackWithContext (inputs, 1, outputs, 1, period, {});
                cycles.emplace_back (corvane::test::tags::name (out.data(), (std::size_t) period, farBlocks), toMicroseconds (due));
            }
        }

        bool write (const std::string& path) const
        {
            std::ofstream file (path);
            for (auto& [k, t] : cycles)
                file << k << " " << t << "\n";
            return static_cast<bool> (file);
        }
    };

    std::string argument (int argc, char** argv, const std::string& key, const std::string& fallback)
    {
        for (int i = 1; i + 1 < argc; ++i)
            if (argv[i] == "--" + key)
                return argv[i + 1];
        return fallback;
    }
} // namespace

int main (int argc, char** argv)
{
    const double rateA = std::atof (argument (argc, argv, "rate-a", "48000").c_str());
    const double rateB = std::atof (argument (argc, argv, "rate-b", "48005").c_str());
    const int period = std::atoi (argument (argc, argv, "period", "128").c_str());
    const double seconds = std::atof (argument (argc, argv, "seconds", "60").c_str());
    const auto outA = argument (argc, argv, "out-a", ""), outB = argument (argc, argv, "out-b", "");

    if (! (rateA > 0.0 && rateB > 0.0 && period > 0 && period <= Datagram::maxSamples && seconds > 0.0) || outA.empty() || outB.empty())
    {
        std::fprintf (stderr, "usage: corvane_drift_engines --rate-a R --rate-b R [--period N] [--seconds S] --out-a FILE --out-b FILE\n");
        return 64;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    Side a, b;
    a.rate = rateA;
    b.rate = rateB;
    a.period = b.period = period;

    // Each engine's device runs at its own rate; each sends input 1 to the other and plays what
    // arrives into output 1, as two Corvanes set up for a session would.
    for (auto* side : { &a, &b })
    {
        ClockDevice device (side->rate, period);
        side->engine.audioDeviceAboutToStart (&device);
    }

    InputRoute inA, inB;
    inA.listenPort = inB.listenPort = 0;
    const auto idA = a.engine.addInputRoute (inA);
    const auto idB = b.engine.addInputRoute (inB);
    OutputRoute toB, toA;
    toB.destPort = b.engine.getInputRouteBoundPort (idB);
    toA.destPort = a.engine.getInputRouteBoundPort (idA);

    if (toA.destPort <= 0 || toB.destPort <= 0)
    {
        std::fprintf (stderr, "corvane_drift_engines: cannot bind the input routes on 127.0.0.1\n");
        return 1;
    }

    a.engine.addOutputRoute (toB);
    b.engine.addOutputRoute (toA);

    timespec start {};
    clock_gettime (CLOCK_MONOTONIC, &start);
    start.tv_sec += 1;
    const auto blocksA = static_cast<std::size_t> (seconds * rateA / period);
    const auto blocksB = static_cast<std::size_t> (seconds * rateB / period);
    // B's cycles start half a period after A's: with equal clocks each side's datagrams then
    // arrive half a period before the other's callback, the calmest phase. Drift moves it.
    timespec startB = start;
    startB.tv_nsec += static_cast<long> (0.5e9 * period / rateB);
    if (startB.tv_nsec >= 1000000000)
    {
        startB.tv_sec += 1;
        startB.tv_nsec -= 1000000000;
    }

    std::thread threadA ([&] { a.run (start, blocksA, blocksB); });
    std::thread threadB ([&] { b.run (startB, blocksB, blocksA); });
    threadA.join();
    threadB.join();

    if (! a.write (outA) || ! b.write (outB))
        return 1;

    std::printf ("rate_a=%.3f rate_b=%.3f period=%d blocks_a=%zu blocks_b=%zu late_wakes_a=%d late_wakes_b=%d\n", rateA, rateB, period, blocksA, blocksB,
                 a.lateWakes, b.lateWakes);
    return 0;
}
