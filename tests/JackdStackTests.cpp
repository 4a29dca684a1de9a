// The engine on jackd (the dummy backend), real-time and not: what every audio system must give.
#include "StackChecks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

using namespace corvane::test;

TEST (EngineOnJackd, PlaysSendsAndKeepsReceiveThreadsBelowTheAudioThread)
{
    // Real-time jackd gives its clients a real-time process thread; without it the callback
    // runs at ordinary priority, as JUCE's ALSA thread does, and receive threads must too.
    for (const bool realtime : { true, false })
    {
        SCOPED_TRACE (realtime ? "jackd --realtime" : "jackd --no-realtime");
        JackServer::Options options;
        options.realtime = realtime;
        JackServer server (options);
        ASSERT_TRUE (server.isRunning()) << "jackd did not start";

        AudioEngine engine;
        const auto error = openDevice (engine.getDeviceManager(), "JACK", "system", 128);
        ASSERT_TRUE (error.isEmpty()) << error;

        JackTestClient recorder (server.getName(), "corvane_recorder");
        ASSERT_TRUE (recorder.isOpen());
        checkEngineOnStack (engine, recorder, "Corvane:out_1", realtime);
    }
}

namespace
{
    /** One malformed datagram of each kind the receiver's rules reject, in turn: too short, a
        wrong magic, no samples, more than 4096, fewer bytes than the samples claimed, and
        oversized (65 kB, cut to 8204 bytes by the read, with an impossible sample count). */
    struct Barrage
    {
        std::map<std::string, int> sentByKind;

        std::vector<std::uint8_t> next (std::mt19937& rng)
        {
            std::vector<std::uint8_t> d;
            const auto randomBytes = [&] (std::size_t n) {
                d.resize (n);
                for (auto& b : d)
                    b = static_cast<std::uint8_t> (rng());
            };
            const auto header = [&] (std::uint16_t sampleCount) {
                Datagram::Header h;
                h.sequence = rng();
                h.sampleCount = sampleCount;
                h.sampleRateHundreds = 480;
                Datagram::writeHeader (d.data(), h);
            };

            switch (count++ % 6)
            {
                case 0:
                    randomBytes (1 + rng() % 11);
                    break;
                case 1:
                    randomBytes (12 + rng() % 1500);
                    d[0] = static_cast<std::uint8_t> (d[0] == 0x31 ? 0x32 : d[0]);
                    break;
                case 2:
                    randomBytes (12 + rng() % 600);
                    header (0);
                    break;
                case 3:
                {
                    const auto n = static_cast<std::uint16_t> (4097 + rng() % (65536 - 4097));
                    randomBytes (std::min<std::size_t> (8204, 12 + 2u * n));
                    header (n);
                    break;
                }
                case 4:
                {
                    const auto n = static_cast<std::uint16_t> (1 + rng() % 4096);
                    randomBytes (12 + rng() % (2u * n));
                    header (n);
                    break;
                }
                default:
                    randomBytes (8205 + rng() % (65507 - 8205 + 1));
                    header (static_cast<std::uint16_t> (4097 + rng() % 1000));
                    break;
            }

            // What the receiver judges: the first 8204 bytes at most.
            const auto verdict = Datagram::check (d.data(), static_cast<int> (std::min<std::size_t> (d.size(), Datagram::maxSize)));
            sentByKind[verdictName (verdict) + (d.size() > static_cast<std::size_t> (Datagram::maxSize) ? " (oversized)" : "")]++;
            return d;
        }

        static std::string verdictName (Datagram::Verdict v)
        {
            switch (v)
            {
                case Datagram::Verdict::accepted:
                    return "accepted";
                case Datagram::Verdict::tooShort:
                    return "too short";
                case Datagram::Verdict::wrongMagic:
                    return "wrong magic";
                case Datagram::Verdict::noSamples:
                    return "no samples";
                case Datagram::Verdict::tooManySamples:
                    return "too many samples";
                case Datagram::Verdict::truncated:
                    return "truncated";
            }
            return "?";
        }

        int count = 0;
    };

    /** The device's callback, forwarded to the engine, keeping a copy of what the engine put
        into output 1: when a recording lacks the stream, this tells whether the engine played
        it. Room for 30 s; the copy is made into memory allocated beforehand. */
    struct EngineTap final : juce::AudioIODeviceCallback
    {
        explicit EngineTap (AudioEngine& e)
            : engine (e)
        {
        }

        void audioDeviceIOCallbackWithContext (const float* const* in, int numIn, float* const* out, int numOut, int n,
                                               const juce::AudioIODeviceCallbackContext& context) override
        {
            engine.audioDeviceIOCallbackWithContext (in, numIn, out, numOut, n, context);
            const auto at = written.load (std::memory_order_relaxed);

            if (numOut > 0 && out != nullptr && out[0] != nullptr && n > 0 && at + static_cast<size_t> (n) <= played.size())
            {
                std::copy (out[0], out[0] + n, played.begin() + static_cast<std::ptrdiff_t> (at));
                written.store (at + static_cast<size_t> (n), std::memory_order_release);
            }
        }

        void audioDeviceAboutToStart (juce::AudioIODevice* device) override { engine.audioDeviceAboutToStart (device); }
        void audioDeviceStopped() override { engine.audioDeviceStopped(); }

        /** How many samples of the stream (sample k is `sample (k)`) the engine played, in order. */
        template <typename Sample>
        size_t streamSamplesPlayed (size_t total, Sample sample) const
        {
            size_t k = 0;
            const auto end = written.load (std::memory_order_acquire);
            for (size_t i = 0; i < end && k < total; ++i)
                k += played[i] == sample (k) ? 1 : 0;
            return k;
        }

        AudioEngine& engine;
        std::vector<float> played = std::vector<float> (48000 * 30);
        std::atomic<size_t> written { 0 };
    };

    /** `total` malformed datagrams to 127.0.0.1:`port`, evenly over `seconds`; what was sent, by kind. */
    std::map<std::string, int> sendBarrage (int port, int total, double seconds, unsigned seed)
    {
        const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons (static_cast<std::uint16_t> (port));
        to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

        Barrage barrage;
        std::mt19937 rng (seed);
        constexpr int slices = 200;
        const auto start = std::chrono::steady_clock::now();

        for (int slice = 0; slice < slices; ++slice)
        {
            std::this_thread::sleep_until (start + std::chrono::duration<double> (seconds * slice / slices));

            for (int i = total * slice / slices; i < total * (slice + 1) / slices; ++i)
            {
                const auto d = barrage.next (rng);
                ::sendto (fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to));
            }
        }

        ::close (fd);
        return barrage.sentByKind;
    }
} // namespace

// A stream that follows a barrage of malformed datagrams on its port plays whole: every sample,
// in order, on real-time jackd synchronous and asynchronous. A stream counted as received must
// also be heard.
TEST (EngineOnJackd, AStreamAfterABarrageOfMalformedDatagramsPlaysEverySample)
{
    // Real-time only: without it a dummy jackd on a busy machine loses whole stretches of its
    // clients' periods (up to a quarter of this stream in one run, asynchronous, with the
    // engine's output complete) and its clients' ordinary threads stall past the ring's 40 ms,
    // with xrun notices too far off to tell which period went where; no recording through it
    // can show that every sample played.
    const std::pair<bool, bool> modes[] = { { false, true }, { true, true } }; // synchronous, real-time

    for (const auto& [synchronous, realtime] : modes)
    {
        SCOPED_TRACE (std::string (synchronous ? "jackd -S" : "jackd (asynchronous)") + (realtime ? " --realtime" : " --no-realtime"));
        JackServer::Options options;
        options.realtime = realtime;
        options.synchronous = synchronous;
        JackServer server (options);
        ASSERT_TRUE (server.isRunning()) << "jackd did not start";

        AudioEngine engine;
        // The stream (378 blocks at 128) is longer than the one-second window after which a
        // backlog that never ran down is dropped, which the paced stream's cushion would be:
        // a window ten times as long keeps that rule out of a test about the barrage.
        engine.setBacklogWindowFills (250);

        // The engine on a device of the test's own, through a tap that keeps what it played.
        EngineTap tap (engine);
        AudioThreadSpy spy;
        juce::AudioDeviceManager device;
        const auto error = openDevice (device, "JACK", "system", 128);
        ASSERT_TRUE (error.isEmpty()) << error;
        device.addAudioCallback (&tap);
        device.addAudioCallback (&spy);

        JackTestClient recorder (server.getName(), "corvane_recorder");
        ASSERT_TRUE (recorder.isOpen());

        InputRoute in;
        in.listenPort = 0;
        in.destChannel = 0;
        engine.addInputRoute (in);
        const int port = engine.getInputRouteBoundPort (in.id);
        ASSERT_GT (port, 0);
        ASSERT_TRUE (waitUntil ([&] { return spy.getCallbacks() > 20; }, 5000)) << "the device delivered no callbacks";

        const auto sent = sendBarrage (port, 10000, 2.0, 22);
        EXPECT_EQ (sent.count ("accepted"), 0u);
        EXPECT_EQ (sent.size(), 6u) << "every kind of malformed datagram";
        pumpMessages (200); // the receive thread drains what the socket still holds
        EXPECT_EQ (engine.getPacketsReceived(), 0u);

        const auto problem = streamPlaysSampleExact (recorder, "Corvane:out_1", spy, port, 128, 378, true);
        const auto enginePlayed = tap.streamSamplesPlayed (378 * 128, [] (size_t k) {
            return Datagram::decodeSample (streamSample (static_cast<int> (k)));
        });
        EXPECT_TRUE (problem.empty()) << problem << "\n(the engine put " << enginePlayed << " of " << 378 * 128
                                      << " stream samples into the device's output, in order)";
        EXPECT_EQ (engine.getPacketsReceived(), 378u);
        EXPECT_EQ (engine.getPacketsLost(), 0u);

        device.removeAudioCallback (&spy);
        device.removeAudioCallback (&tap);
        device.closeAudioDevice();
    }
}
