// Load: a separate process floods input routes with valid and malformed datagrams while the
// test edits routes and a real device runs the engine's callbacks. Nothing may crash or
// deadlock, memory must stay flat. The run length is CORVANE_LOAD_SECONDS (default 5); the
// load script runs it for 30 s and reports the figures printed here. CORVANE_LOAD_STACK picks
// the audio system (jackd-async, the default; jackd-sync; pipewire-jack, which needs PipeWire's
// libjack loaded; pipewire-alsa), and CORVANE_LOAD_FLOOD=0 runs the same without the flood, as
// the baseline for its figures.
#include "AudioSystems.h"
#include "EngineTestSupport.h"
#include "RouteEdits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <unistd.h>

using namespace corvane::test;

namespace
{
    /** Forwards a real device's callbacks to the engine and records how long each one took. */
    struct TimedEngineCallback final : juce::AudioIODeviceCallback
    {
        explicit TimedEngineCallback (AudioEngine& e)
            : engine (e)
        {
        }

        void audioDeviceIOCallbackWithContext (const float* const* in, int numIn, float* const* out, int numOut, int n,
                                               const juce::AudioIODeviceCallbackContext& context) override
        {
            const auto start = std::chrono::steady_clock::now();
            engine.audioDeviceIOCallbackWithContext (in, numIn, out, numOut, n, context);
            const auto us = std::chrono::duration_cast<std::chrono::microseconds> (std::chrono::steady_clock::now() - start).count();
            if (us > longestMicros.load())
                longestMicros = us;
            ++callbacks;
        }

        void audioDeviceAboutToStart (juce::AudioIODevice* device) override { engine.audioDeviceAboutToStart (device); }
        void audioDeviceStopped() override { engine.audioDeviceStopped(); }

        AudioEngine& engine;
        std::atomic<long long> longestMicros { 0 };
        std::atomic<long> callbacks { 0 };
    };

    long residentKilobytes()
    {
        std::ifstream status ("/proc/self/status");
        std::string line;
        while (std::getline (status, line))
            if (line.rfind ("VmRSS:", 0) == 0)
                return std::atol (line.c_str() + 6);
        return -1;
    }

    /** The flood sender for `seconds`, its summary line on a pipe; without the flood, a
        sleeper of the same length stands in for it. */
    Child startFlood (bool flooding, double seconds, const std::vector<int>& ports)
    {
        if (! flooding)
            return Child ({ "sleep", std::to_string (seconds) }, {});

        std::vector<std::string> args { CORVANE_FLOOD_BINARY, std::to_string (seconds) };
        for (int p : ports)
            args.push_back (std::to_string (p));

        Child::Options options;
        options.pipes = true;
        return Child (args, options);
    }
} // namespace

TEST (Load, FloodedRoutesUnderConstantEditsKeepTheDeviceRunningWithFlatMemory)
{
    const double seconds = std::getenv ("CORVANE_LOAD_SECONDS") != nullptr ? std::atof (std::getenv ("CORVANE_LOAD_SECONDS")) : 5.0;
    const std::string stack = std::getenv ("CORVANE_LOAD_STACK") != nullptr ? std::getenv ("CORVANE_LOAD_STACK") : "jackd-async";
    const bool flooding = std::getenv ("CORVANE_LOAD_FLOOD") == nullptr || std::string (std::getenv ("CORVANE_LOAD_FLOOD")) != "0";

    std::unique_ptr<JackServer> jackd;
    std::unique_ptr<PipeWireServer> pipewire;
    juce::String deviceType = "JACK", deviceName = "system";

    if (stack == "jackd-async" || stack == "jackd-sync")
    {
        JackServer::Options options;
        options.realtime = true;
        options.synchronous = stack == "jackd-sync";
        jackd = std::make_unique<JackServer> (options);
        ASSERT_TRUE (jackd->isRunning()) << "jackd did not start";
    }
    else if (stack == "pipewire-jack" || stack == "pipewire-alsa")
    {
        if (stack == "pipewire-jack")
            ASSERT_EQ (pipeWireJackProblem(), "");
        else
            deviceType = "ALSA", deviceName = "PipeWire Sound Server";

        PipeWireServer::Options options;
        options.sessionManager = stack == "pipewire-alsa";
        pipewire = std::make_unique<PipeWireServer> (options);
        ASSERT_TRUE (pipewire->isRunning()) << pipewire->getError();
    }
    else
    {
        FAIL() << "unknown CORVANE_LOAD_STACK " << stack;
    }

    AudioEngine engine;
    TimedEngineCallback timed (engine);
    juce::AudioDeviceManager device;
    juce::XmlElement setup ("DEVICESETUP");
    setup.setAttribute ("deviceType", deviceType);
    setup.setAttribute ("audioOutputDeviceName", deviceName);
    setup.setAttribute ("audioInputDeviceName", deviceName);
    setup.setAttribute ("audioDeviceRate", 48000.0);
    setup.setAttribute ("audioDeviceBufferSize", 128);
    const auto error = device.initialise (2, 2, &setup, false);
    ASSERT_TRUE (error.isEmpty()) << error;
    ASSERT_NE (device.getCurrentAudioDevice(), nullptr);
    ASSERT_EQ (device.getCurrentAudioDevice()->getTypeName(), deviceType);
    const int block = device.getCurrentAudioDevice()->getCurrentBufferSizeSamples();
    device.addAudioCallback (&timed);

    const std::vector<int> ports { freeUdpPort(), freeUdpPort(), freeUdpPort() };
    LoopbackSocket sink;
    for (int i = 0; i < 2; ++i)
    {
        InputRoute in;
        in.listenPort = ports[static_cast<size_t> (i)];
        in.destChannel = i;
        engine.addInputRoute (in);
        OutputRoute out;
        out.destPort = sink.getPort();
        out.sourceChannel = i;
        engine.addOutputRoute (out);
    }

    auto flood = startFlood (flooding, seconds, ports);
    ASSERT_TRUE (flood.started());

    // Warm up before taking the memory baseline.
    pumpMessages (500);
    const long rssStart = residentKilobytes();
    const auto receivedStart = engine.getPacketsReceived();
    const auto callbacksStart = timed.callbacks.load();

    RandomRouteEdits::Options editOptions;
    editOptions.ports = ports;
    editOptions.maxInputs = 4;
    editOptions.minInputs = 1;
    editOptions.idleSteps = true;
    RandomRouteEdits routeEdits (engine, editOptions, 99);
    int edits = 0;
    const auto start = std::chrono::steady_clock::now();
    while (flood.isRunning())
    {
        if (! routeEdits.step())
            pumpMessages (20);
        ++edits;
    }
    const double elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();

    const long rssEnd = residentKilobytes();
    const auto received = engine.getPacketsReceived() - receivedStart;
    const auto callbacks = timed.callbacks.load() - callbacksStart;
    device.removeAudioCallback (&timed);
    device.closeAudioDevice();

    char floodLine[256] {};
    const auto n = flooding ? ::read (flood.getOutput(), floodLine, sizeof (floodLine) - 1) : 0;

    const double expectedCallbacks = elapsed * 48000.0 / block;
    std::printf ("load: stack %s, %s, %.1f s, %d route edits, %s", stack.c_str(), flooding ? "flooded" : "no flood", elapsed, edits,
                 n > 0 ? floodLine : "flood: none\n");
    std::printf ("load: engine accepted %.0f datagrams/s, lost count %llu, %ld callbacks of %.0f periods (%.1f %% held), longest callback %lld us (period %d us)\n",
                 static_cast<double> (received) / elapsed, static_cast<unsigned long long> (engine.getPacketsLost()), callbacks,
                 expectedCallbacks, 100.0 * static_cast<double> (callbacks) / expectedCallbacks, timed.longestMicros.load(), block * 1000000 / 48000);
    std::printf ("load: resident memory %ld kB after warm-up, %ld kB at the end\n", rssStart, rssEnd);

    EXPECT_GT (edits, 10);
    if (flooding)
    {
        EXPECT_GT (received, 0u);
    }
    // The device kept running: at least half the periods of the run were processed.
    EXPECT_GT (static_cast<double> (callbacks), expectedCallbacks * 0.5);
    // Flat memory: route churn and malformed traffic must not accumulate anything. Sanitizers
    // keep their own growing bookkeeping for every thread and allocation, so only plain builds
    // can tell.
#if ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)
    EXPECT_LT (rssEnd - rssStart, 16 * 1024);
#endif
}
