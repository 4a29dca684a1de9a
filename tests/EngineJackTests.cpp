// The engine on a real audio device: a private JACK server with the dummy backend.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

using namespace corvane::test;

TEST (EngineOnJack, SendsOneDatagramPerPeriodAtTheServerRate)
{
    JackServer server;
    ASSERT_TRUE (server.isRunning());

    LoopbackSocket peer;
    AudioEngine engine;
    ASSERT_TRUE (engine.getDeviceManager().initialise (2, 2, nullptr, true).isEmpty());
    auto* device = engine.getDeviceManager().getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    ASSERT_EQ (device->getCurrentSampleRate(), 48000.0);

    OutputRoute route;
    route.destPort = peer.getPort();
    engine.addOutputRoute (route);

    // Count datagrams for one second of wall time; the dummy backend paces by the clock.
    auto first = peer.receive (3000);
    ASSERT_EQ (first.size(), 12u + 2 * 128);
    EXPECT_EQ (Datagram::readHeader (first.data()).sampleRateHundreds, 480);

    const auto start = std::chrono::steady_clock::now();
    int count = 0;
    std::uint32_t lastSequence = Datagram::readHeader (first.data()).sequence;
    bool consecutive = true;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds (1))
    {
        auto d = peer.receive (500);
        if (d.empty())
            continue;
        const auto seq = Datagram::readHeader (d.data()).sequence;
        consecutive = consecutive && seq == lastSequence + 1;
        lastSequence = seq;
        ++count;
    }
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();

    EXPECT_TRUE (consecutive);
    // 48000 / 128 = 375 per second; the margin is for a loaded machine, not for the engine.
    EXPECT_NEAR (count / seconds, 375.0, 375.0 * 0.2);
    EXPECT_GE (engine.getPacketsSent(), static_cast<std::uint64_t> (count));
}

TEST (EngineOnJack, PlaysAStreamSentToItIntoTheDevice)
{
    JackServer server;
    ASSERT_TRUE (server.isRunning());

    AudioEngine sender, receiver;
    ASSERT_TRUE (receiver.getDeviceManager().initialise (2, 2, nullptr, true).isEmpty());
    ASSERT_TRUE (sender.getDeviceManager().initialise (2, 2, nullptr, true).isEmpty());

    InputRoute in;
    in.listenPort = 0;
    in.destChannel = 1;
    receiver.addInputRoute (in);

    // The sender's device captures silence from the dummy backend, so it sends zeros; a
    // constant tone comes from a plain socket instead, and the receiver's peak shows it played.
    juce::DatagramSocket tone;
    const int port = receiver.getInputRouteBoundPort (in.id);
    std::uint32_t seq = 0;
    const bool played = waitUntil ([&] {
        const auto d = makeDatagram (seq++, std::vector<std::int16_t> (128, 16384));
        tone.write ("127.0.0.1", port, d.data(), static_cast<int> (d.size()));
        return receiver.getInputRoutePeak (in.id) == 0.5f;
    },
                                   5000);
    EXPECT_TRUE (played);

    // And an engine-to-engine stream on one server is counted on both sides.
    OutputRoute out;
    out.destPort = port;
    sender.addOutputRoute (out);
    EXPECT_TRUE (waitUntil ([&] { return sender.getPacketsSent() > 50 && receiver.getPacketsReceived() > seq + 50; }, 5000));
}
