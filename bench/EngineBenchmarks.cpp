// Engine costs, each beside a baseline measured in the same run:
//   reader per accepted 128-sample datagram      vs  copying the same samples
//   playout per route per 128-sample block       vs  copying the same samples
//   one route's send through the callback         vs  a bare sendto of the same 268 bytes
//   a full 48 kHz/128 callback, 32 out + 32 in    as a share of the 2.67 ms period
#include "AudioEngine.h"
#include "EngineTestSupport.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
    std::vector<std::uint8_t> datagram (std::uint32_t sequence, int n)
    {
        std::vector<std::uint8_t> d (static_cast<size_t> (Datagram::headerSize + 2 * n));
        Datagram::Header h;
        h.sequence = sequence;
        h.sampleCount = static_cast<std::uint16_t> (n);
        h.sampleRateHundreds = 480;
        Datagram::writeHeader (d.data(), h);
        for (int i = 0; i < n; ++i)
            Datagram::writeSample (d.data() + 12 + 2 * i, static_cast<std::int16_t> (i * 50));
        return d;
    }

    /** A UDP socket on 127.0.0.1 that nobody reads: datagrams are dropped once its buffer is
        full, which costs the sender nothing extra. Drained now and then to keep it realistic. */
    struct Sink
    {
        int fd = -1;
        int port = 0;

        Sink()
        {
            fd = ::socket (AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            ::bind (fd, reinterpret_cast<sockaddr*> (&a), sizeof (a));
            socklen_t len = sizeof (a);
            ::getsockname (fd, reinterpret_cast<sockaddr*> (&a), &len);
            port = ntohs (a.sin_port);
        }

        ~Sink() { ::close (fd); }

        void drain()
        {
            char buf[9000];
            while (::recv (fd, buf, sizeof (buf), MSG_DONTWAIT) > 0)
            {
            }
        }
    };

    struct Channels
    {
        explicit Channels (int numChannels, int n)
            : data (static_cast<size_t> (numChannels), std::vector<float> (static_cast<size_t> (n), 0.25f))
        {
            for (auto& c : data)
            {
                in.push_back (c.data());
                out.push_back (c.data());
            }
        }

        std::vector<std::vector<float>> data;
        std::vector<const float*> in;
        std::vector<float*> out;
    };
} // namespace

//==============================================================================
static void BM_ReaderAcceptDatagram128 (benchmark::State& state)
{
    AudioEngine engine;
    AudioEngine::InputRouteRuntime rt;
    rt.ring = std::make_unique<AudioEngine::SampleRing>();
    rt.ring->maxFill = 1920;
    auto d = datagram (0, 128);
    std::uint32_t seq = 0;

    for (auto _ : state)
    {
        d[4] = static_cast<std::uint8_t> (seq++);
        engine.readDatagram (rt, d.data(), static_cast<int> (d.size()));
        benchmark::DoNotOptimize (rt.ring->writeIndex.load (std::memory_order_relaxed));
    }
}
BENCHMARK (BM_ReaderAcceptDatagram128);

static void BM_Baseline_Copy128Samples (benchmark::State& state)
{
    const auto d = datagram (0, 128);
    std::vector<std::int16_t> ring (32768);
    size_t pos = 0;

    for (auto _ : state)
    {
        std::memcpy (ring.data() + pos, d.data() + 12, 256);
        pos = (pos + 128) & 32767;
        benchmark::ClobberMemory();
    }
}
BENCHMARK (BM_Baseline_Copy128Samples);

//==============================================================================
// Playout per input route per 128-sample block, with data in every ring. The engine runs at a
// high rate so that each ring holds 200 blocks; they are refilled through real sockets while
// the timer is paused.
static void BM_PlayoutPerRoute128 (benchmark::State& state)
{
    const int routes = static_cast<int> (state.range (0));
    constexpr int blocksPerFill = 200;
    AudioEngine engine;
    corvane::test::setEngineRate (engine, 768000.0); // 40 ms = 30720 samples = 240 blocks

    std::vector<int> ports;
    for (int i = 0; i < routes; ++i)
    {
        InputRoute r;
        r.listenPort = 0;
        r.destChannel = i % 2;
        engine.addInputRoute (r);
        ports.push_back (engine.getInputRouteBoundPort (r.id));
    }

    juce::DatagramSocket feeder;
    std::uint32_t seq = 0;
    auto refill = [&] {
        const auto target = engine.getPacketsReceived() + static_cast<std::uint64_t> (routes * blocksPerFill);
        for (int b = 0; b < blocksPerFill; ++b)
        {
            const auto d = datagram (seq++, 128);
            for (int port : ports)
                feeder.write ("127.0.0.1", port, d.data(), static_cast<int> (d.size()));
        }
        const auto deadline = juce::Time::getMillisecondCounter() + 2000;
        while (engine.getPacketsReceived() < target && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (1);
    };

    Channels ch (2, 128);
    int k = 0;
    refill();
    for (auto _ : state)
    {
        engine.audioDeviceIOCallbackWithContext (ch.in.data(), 0, ch.out.data(), 2, 128, {});
        benchmark::ClobberMemory();

        if (++k % blocksPerFill == 0)
        {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed (state.iterations() * routes);
    state.counters["nsPerRoute"] = benchmark::Counter (static_cast<double> (state.iterations() * routes),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_PlayoutPerRoute128)->Arg (1)->Arg (8)->Iterations (20000);

static void BM_Baseline_Copy128SamplesToFloat (benchmark::State& state)
{
    std::vector<std::int16_t> src (128, 1000);
    std::vector<float> dst (128);
    for (auto _ : state)
    {
        for (int i = 0; i < 128; ++i)
            dst[static_cast<size_t> (i)] += static_cast<float> (src[static_cast<size_t> (i)]) * (1.0f / 32768.0f);
        benchmark::ClobberMemory();
    }
}
BENCHMARK (BM_Baseline_Copy128SamplesToFloat);

//==============================================================================
static void BM_SendOneRouteThroughCallback128 (benchmark::State& state)
{
    Sink sink;
    AudioEngine engine;
    OutputRoute r;
    r.destPort = sink.port;
    engine.addOutputRoute (r);
    Channels ch (1, 128);
    std::vector<float> out (128);
    float* outs[] = { out.data() };
    int k = 0;

    for (auto _ : state)
    {
        engine.audioDeviceIOCallbackWithContext (ch.in.data(), 1, outs, 1, 128, {});
        if (++k % 64 == 0)
        {
            state.PauseTiming();
            sink.drain();
            state.ResumeTiming();
        }
    }
}
BENCHMARK (BM_SendOneRouteThroughCallback128);

static void BM_Baseline_BareSendto268 (benchmark::State& state)
{
    Sink sink;
    const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons (static_cast<std::uint16_t> (sink.port));
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    const auto d = datagram (0, 128);
    int k = 0;

    for (auto _ : state)
    {
        benchmark::DoNotOptimize (::sendto (fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*> (&a), sizeof (a)));
        if (++k % 64 == 0)
        {
            state.PauseTiming();
            sink.drain();
            state.ResumeTiming();
        }
    }
    ::close (fd);
}
BENCHMARK (BM_Baseline_BareSendto268);

//==============================================================================
// A whole block at 48 kHz/128 with 32 output routes sending on loopback to the engine's own
// 32 input routes, which play what arrived. The counter "periodShare" is the callback time / 2.667 ms.
static void BM_FullCallback32x32 (benchmark::State& state)
{
    AudioEngine engine;
    corvane::test::setEngineRate (engine, 48000.0);
    for (int i = 0; i < 32; ++i)
    {
        InputRoute r;
        r.listenPort = 0;
        r.destChannel = i % 2;
        engine.addInputRoute (r);

        // Each output route sends to one of the engine's own input routes.
        OutputRoute o;
        o.destPort = engine.getInputRouteBoundPort (r.id);
        o.sourceChannel = i % 2;
        engine.addOutputRoute (o);
    }

    Channels ch (2, 128);
    for (auto _ : state)
        engine.audioDeviceIOCallbackWithContext (ch.in.data(), 2, ch.out.data(), 2, 128, {});

    state.counters["periodShare"] = benchmark::Counter (static_cast<double> (state.iterations()) * (128.0 / 48000.0),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_FullCallback32x32)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
