// The audio callback must not allocate once warmed up. This binary replaces the global
// allocation functions and counts what the callback's own thread allocates while it runs.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <thread>

namespace
{
    thread_local bool countingThisThread = false;
    std::atomic<long> allocationsWhileCounting { 0 };

    inline void noteAllocation() noexcept
    {
        if (countingThisThread)
            allocationsWhileCounting.fetch_add (1, std::memory_order_relaxed);
    }
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers own malloc and its family; there only operator new is counted.
#define CORVANE_COUNT_NEW 1
#else
// The plain build counts the C allocation functions themselves, so an allocation through
// malloc, calloc, realloc or an aligned allocator (a C library, a std::function's target, a
// vector) is seen as well as one through operator new, which comes here by way of malloc.
extern "C"
{
    void* __libc_malloc (std::size_t);
    void* __libc_calloc (std::size_t, std::size_t);
    void* __libc_realloc (void*, std::size_t);
    void* __libc_memalign (std::size_t, std::size_t);
    void __libc_free (void*);

    void* malloc (std::size_t size)
    {
        noteAllocation();
        return __libc_malloc (size);
    }

    void* calloc (std::size_t count, std::size_t size)
    {
        noteAllocation();
        return __libc_calloc (count, size);
    }

    void* realloc (void* p, std::size_t size)
    {
        noteAllocation();
        return __libc_realloc (p, size);
    }

    int posix_memalign (void** result, std::size_t alignment, std::size_t size)
    {
        noteAllocation();

        if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
            return EINVAL;

        void* p = __libc_memalign (alignment, size);

        if (p == nullptr)
            return ENOMEM;

        *result = p;
        return 0;
    }

    void* aligned_alloc (std::size_t alignment, std::size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }

    void* memalign (std::size_t alignment, std::size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }

    void free (void* p) { __libc_free (p); }
}
#define CORVANE_COUNT_NEW 0
#endif

namespace
{
    void* allocate (std::size_t size)
    {
        if (CORVANE_COUNT_NEW)
            noteAllocation();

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

// The counter itself: every allocation function the callback could reach is seen, so a zero
// above means none was called, not that the counting missed it.
TEST (RealTimeSafety, TheCounterSeesEveryAllocationFunction)
{
    allocationsWhileCounting = 0;
    countingThisThread = true;
    auto* viaNew = new int (1);
#if CORVANE_COUNT_NEW
    const long expected = 1;
#else
    const long expected = 5;
    void* volatile a = std::malloc (16);
    void* volatile b = std::calloc (4, 4);
    void* volatile c = std::realloc (nullptr, 32);
    void* d = nullptr;
    EXPECT_EQ (posix_memalign (&d, 64, 64), 0);
    std::free (a);
    std::free (b);
    std::free (c);
    std::free (d);
#endif
    countingThisThread = false;
    delete viaNew;
    EXPECT_EQ (allocationsWhileCounting.load(), expected);
}
