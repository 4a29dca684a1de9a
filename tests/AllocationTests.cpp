// The audio callback must not allocate once warmed up. This binary replaces the global
// allocation functions and counts what the callback's own thread allocates while it runs.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>

namespace
{
    thread_local bool countingThisThread = false;
    std::atomic<long> allocationsWhileCounting { 0 };

    void* allocate (std::size_t size)
    {
        if (countingThisThread)
            allocationsWhileCounting.fetch_add (1, std::memory_order_relaxed);

        if (void* p = std::malloc (size == 0 ? 1 : size))
            return p;

        throw std::bad_alloc();
    }
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return std::malloc (size == 0 ? 1 : size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return std::malloc (size == 0 ? 1 : size); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

using namespace corvane::test;

TEST (RealTimeSafety, AWarmedUpCallbackAllocatesNothingWithEightInputRoutesReceiving)
{
    AudioEngine engine;
    setEngineRate (engine, 48000.0);

    std::vector<int> ports;
    for (int i = 0; i < 8; ++i)
    {
        InputRoute r;
        r.listenPort = 0;
        r.destChannel = i % 2;
        engine.addInputRoute (r);
        ports.push_back (engine.getInputRouteBoundPort (r.id));
    }

    LoopbackSocket peer;
    for (int i = 0; i < 4; ++i)
    {
        OutputRoute o;
        o.destPort = peer.getPort();
        o.sourceChannel = i % 2;
        engine.addOutputRoute (o);
    }

    std::atomic<bool> stop { false };
    std::thread traffic ([&] {
        juce::DatagramSocket s;
        std::uint32_t seq = 0;
        const auto samples = std::vector<std::int16_t> (128, 1000);
        while (! stop)
        {
            const auto d = makeDatagram (seq++, samples);
            for (int port : ports)
                s.write ("127.0.0.1", port, d.data(), static_cast<int> (d.size()));
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    ASSERT_TRUE (waitUntil ([&] { return engine.getPacketsReceived() > 80; }));

    // The callback runs on a thread of its own, like an audio device's.
    long counted = -1;
    std::uint64_t sentDuring = 0;
    std::thread audio ([&] {
        Block block (2, 2, 128);
        for (auto& c : block.inputs)
            std::fill (c.begin(), c.end(), 0.3f);

        for (int i = 0; i < 20; ++i) // warm-up: scratch buffers grow here
            block.run (engine);

        const auto sentBefore = engine.getPacketsSent();
        allocationsWhileCounting = 0;
        countingThisThread = true;
        for (int i = 0; i < 2000; ++i)
        {
            block.run (engine);
            if (i % 16 == 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        countingThisThread = false;
        counted = allocationsWhileCounting.load();
        sentDuring = engine.getPacketsSent() - sentBefore;
    });
    audio.join();

    stop = true;
    traffic.join();

    EXPECT_EQ (counted, 0);
    EXPECT_EQ (sentDuring, 2000u * 4u);
    EXPECT_GT (engine.getPacketsReceived(), 80u);
}
