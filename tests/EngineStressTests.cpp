// Everything at once: an audio thread running callbacks, a sender flooding the input ports,
// and the message thread adding, editing (ports included) and removing routes. Meant to be
// run under ThreadSanitizer and AddressSanitizer as well as plainly.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace corvane::test;

TEST (EngineStress, RouteEditsWhileAudioRunsAndDatagramsFloodIn)
{
    AudioEngine engine;
    setEngineRate (engine, 48000.0);

    // A fixed pool of ports that the sender floods and the routes move between.
    std::vector<int> ports;
    for (int i = 0; i < 6; ++i)
        ports.push_back (freeUdpPort());

    LoopbackSocket sink;
    std::atomic<bool> stop { false };

    std::thread audio ([&] {
        Block block (2, 2, 128);
        for (auto& c : block.inputs)
            std::fill (c.begin(), c.end(), 0.1f);
        while (! stop)
        {
            block.run (engine);
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });

    std::thread flood ([&] {
        juce::DatagramSocket s;
        std::mt19937 rng (7);
        std::uint32_t seq = 0;
        std::vector<std::uint8_t> junk (300);
        while (! stop)
        {
            const auto d = makeDatagram (seq, std::vector<std::int16_t> (64 + seq % 200, 500));
            ++seq;
            for (int port : ports)
            {
                s.write ("127.0.0.1", port, d.data(), static_cast<int> (d.size()));
                for (auto& b : junk)
                    b = static_cast<std::uint8_t> (rng());
                s.write ("127.0.0.1", port, junk.data(), static_cast<int> (rng() % junk.size()));
            }
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    std::mt19937 rng (42);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (3);
    int operations = 0;

    while (std::chrono::steady_clock::now() < end)
    {
        const auto ins = engine.getInputRoutes();
        const auto outs = engine.getOutputRoutes();

        switch (rng() % 6)
        {
            case 0:
            {
                InputRoute r;
                r.listenPort = ports[rng() % ports.size()];
                r.destChannel = static_cast<int> (rng() % 3);
                engine.addInputRoute (r);
                break;
            }
            case 1:
                if (! ins.empty())
                {
                    auto r = ins[rng() % ins.size()];
                    r.listenPort = ports[rng() % ports.size()];
                    r.enabled = (rng() % 4) != 0;
                    engine.updateInputRoute (r);
                }
                break;
            case 2:
                if (! ins.empty())
                    engine.removeInputRoute (ins[rng() % ins.size()].id);
                break;
            case 3:
            {
                OutputRoute o;
                o.destPort = sink.getPort();
                o.sourceChannel = static_cast<int> (rng() % 3);
                engine.addOutputRoute (o);
                break;
            }
            case 4:
                if (! outs.empty())
                {
                    auto o = outs[rng() % outs.size()];
                    o.enabled = ! o.enabled;
                    engine.updateOutputRoute (o);
                }
                break;
            default:
                if (! outs.empty())
                    engine.removeOutputRoute (outs[rng() % outs.size()].id);
                if (rng() % 8 == 0)
                    engine.setRoutesFromVar (engine.routesToVar());
                break;
        }

        for (auto& r : engine.getInputRoutes())
        {
            engine.getInputRoutePeak (r.id);
            engine.isInputRouteBound (r.id);
        }

        ++operations;
    }

    stop = true;
    audio.join();
    flood.join();

    EXPECT_GT (operations, 20);
    EXPECT_GT (engine.getPacketsReceived(), 0u);
}
