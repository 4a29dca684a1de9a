// Faults the engine must survive: its audio server dying under it, and a route removed while
// its port is flooded.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace corvane::test;

TEST (Faults, TheJackServerDyingLeavesTheEngineUpAndTheDeviceCanBeOpenedAgain)
{
    JackServer server;
    ASSERT_TRUE (server.isRunning());

    LoopbackSocket peer;
    AudioEngine engine;
    auto& manager = engine.getDeviceManager();
    ASSERT_TRUE (manager.initialise (2, 2, nullptr, true, "system").isEmpty());
    OutputRoute out;
    out.destPort = peer.getPort();
    engine.addOutputRoute (out);
    InputRoute in;
    in.listenPort = 0;
    engine.addInputRoute (in);
    ASSERT_TRUE (waitUntil ([&] { return engine.getPacketsSent() > 10; }));

    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    server.stop();

    // Meanwhile the message thread goes on asking the device what a device-list update or the
    // device card asks, as libjack tells the device on a thread of its own that the server is
    // gone; the device then closes, on the message thread (ThreadSanitizer sees whether the
    // two threads share anything unsynchronised).
    EXPECT_TRUE (waitUntil ([&] {
        [[maybe_unused]] const auto rate = device->getCurrentSampleRate();
        [[maybe_unused]] const auto size = device->getCurrentBufferSizeSamples();
        return ! device->isOpen();
    }));

    // Datagrams stop; the engine and its routes stay, and table operations still work.
    pumpMessages (300);
    const auto sentAfterDeath = engine.getPacketsSent();
    pumpMessages (300);
    EXPECT_EQ (engine.getPacketsSent(), sentAfterDeath);
    EXPECT_EQ (engine.getOutputRoutes().size(), 1u);
    EXPECT_TRUE (engine.isInputRouteBound (in.id));
    engine.setRoutesFromVar (engine.routesToVar());
    EXPECT_EQ (engine.getInputRoutes().size(), 1u);

    // The server returns; choosing the device again (what the device card does) restores audio.
    ASSERT_TRUE (server.restart());
    auto* jack = [&]() -> juce::AudioIODeviceType* {
        for (auto* type : manager.getAvailableDeviceTypes())
            if (type->getTypeName() == "JACK")
                return type;
        return nullptr;
    }();
    ASSERT_NE (jack, nullptr);
    jack->scanForDevices();
    ASSERT_TRUE (jack->getDeviceNames().contains ("system"));

    manager.closeAudioDevice();
    auto setup = manager.getAudioDeviceSetup();
    setup.inputDeviceName = "system";
    setup.outputDeviceName = "system";
    manager.setCurrentAudioDeviceType ("JACK", true);
    ASSERT_TRUE (manager.setAudioDeviceSetup (setup, true).isEmpty());
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);

    const auto before = engine.getPacketsSent();
    EXPECT_TRUE (waitUntil ([&] { return engine.getPacketsSent() > before + 10; }, 5000));
}

TEST (Faults, RemovingARouteWhosePortIsFloodedReturnsPromptly)
{
    AudioEngine engine;
    const int port = freeUdpPort();
    std::atomic<bool> stop { false };
    std::thread flood ([&] {
        juce::DatagramSocket s;
        const auto d = makeDatagram (0, std::vector<std::int16_t> (128, 1));
        while (! stop)
            s.write ("127.0.0.1", port, d.data(), static_cast<int> (d.size()));
    });

    double longestMs = 0.0;
    for (int i = 0; i < 10; ++i)
    {
        InputRoute r;
        r.listenPort = port;
        engine.addInputRoute (r);
        const auto received = engine.getPacketsReceived();
        ASSERT_TRUE (waitUntil ([&] { return engine.getPacketsReceived() > received + 100; }));

        const auto start = std::chrono::steady_clock::now();
        engine.removeInputRoute (r.id);
        longestMs = std::max (longestMs, std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
    }

    stop = true;
    flood.join();
    std::printf ("faults: longest removal of a flooded route took %.1f ms\n", longestMs);
    // A receive thread that never noticed the request would hold the removal for the whole
    // 2000 ms join timeout; anything well below it means the loop exits on its own.
    EXPECT_LT (longestMs, 1000.0);
}
