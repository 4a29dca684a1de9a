// corvane-probe as users run it: listen and send processes on 127.0.0.1, read back through
// --json and exit codes.
#include "ProbeCommand.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <chrono>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace corvane::test;

namespace
{
    /** A plain UDP socket that sends to 127.0.0.1. */
    class Sender
    {
    public:
        // The descriptor from socket() is kept without a check, and sendto's result is ignored, so
        // a datagram that is not sent is simply missing from the listener's counts rather than
        // failing the test.
        Sender()
            : fd (::socket (AF_INET, SOCK_DGRAM, 0))
        {
        }
        ~Sender() { ::close (fd); }

        // The port is narrowed to 16 bits and converted to network byte order with htons, as
        // sockaddr_in requires; the destination is always loopback.
        void send (int port, const std::vector<std::uint8_t>& d) const
        {
            sockaddr_in to {};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            to.sin_port = htons (static_cast<std::uint16_t> (port));
            ::sendto (fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*> (&to), sizeof (to));
        }

    private:
        int fd;
    };
} // namespace

// Exit code 2 marks a port that was parsed but could not be bound, kept apart from the usage error
// (64) checked in the next test.
TEST (CorvaneProbe, APortItCannotListenOnIsAClearErrorAndExitCode2)
{
    LoopbackSocket taken;
    ASSERT_GT (taken.getPort(), 0);

    // A port held by the test's own socket must produce the system's bind error, while
    // out-of-range (70000, -1), non-numeric and empty ports are rejected before any bind is tried.
    const std::pair<juce::String, const char*> cases[] = {
        { juce::String (taken.getPort()), "Address already in use" },
        { "70000", "not a UDP port" },
        { "-1", "not a UDP port" },
        { "port", "not a UDP port" },
        { "", "not a UDP port" },
    };

    for (const auto& [port, message] : cases)
    {
        SCOPED_TRACE (port);
        const auto r = runProbe ({ "listen", port, "--seconds", "5" });
        EXPECT_EQ (r.exitCode, 2) << r.output;
        EXPECT_TRUE (r.output.contains ("cannot listen on")) << r.output;
        EXPECT_TRUE (r.output.contains (message)) << r.output;
    }
}

TEST (CorvaneProbe, GarbledArgumentsAreRefusedWithUsageNeverRun)
{
    // Each case is malformed in one way: a missing command, argument or option value, an
    // unparsable, negative, NaN or overflowing number (1e999 parses as infinity), a port of 0 or
    // 65536, a block outside 1..4096 or fractional, an infinite ppm, a first sequence of 2^32 that
    // no 32-bit counter holds, or a positive level.
    const juce::StringArray cases[] = {
        {},
        { "shout" },
        { "listen" },
        { "listen", "0", "--seconds" },
        { "listen", "0", "--seconds", "soon" },
        { "listen", "0", "--seconds", "-1" },
        { "listen", "0", "--seconds", "nan" },
        { "listen", "0", "--seconds", "1e999" },
        { "listen", "0", "--rate", "0" },
        { "listen", "0", "--loud" },
        { "send" },
        { "send", "127.0.0.1" },
        { "send", "127.0.0.1:0" },
        { "send", "127.0.0.1:65536" },
        { "send", ":5000" },
        { "send", "127.0.0.1:5000x" },
        { "send", "127.0.0.1:5000", "--block", "0" },
        { "send", "127.0.0.1:5000", "--block", "4097" },
        { "send", "127.0.0.1:5000", "--block", "12.5" },
        { "send", "127.0.0.1:5000", "--ppm", "inf" },
        { "send", "127.0.0.1:5000", "--rate", "-48000" },
        { "send", "127.0.0.1:5000", "--tone", "30000" },
        { "send", "127.0.0.1:5000", "--first-sequence", "4294967296" },
        { "send", "127.0.0.1:5000", "--level", "6" },
        { "send", "127.0.0.1:5000", "--ppm" },
    };

    for (const auto& args : cases)
    {
        SCOPED_TRACE (args.joinIntoString (" ").toStdString());
        const auto r = runProbe (args);
        // 64 is the sysexits usage code; every case must stop with it and print the usage line,
        // never start listening or sending.
        EXPECT_EQ (r.exitCode, 64) << r.output;
        EXPECT_TRUE (r.output.contains ("usage: corvane-probe")) << r.output;
    }
}

TEST (CorvaneProbe, MalformedDatagramsAreCountedByReasonAndAFloodNeverStopsIt)
{
    const int port = freeUdpPort();
    // The listener outlives the 6 s sender by 2 s, so the valid stream ends inside its window.
    Probe listener ({ "listen", juce::String (port), "--seconds", "8", "--json" });
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    Probe stream ({ "send", "127.0.0.1:" + juce::String (port), "--seconds", "6", "--block", "64" });

    // A known mix from one socket, paced so that none is dropped by the kernel.
    auto withCount = [] (std::uint16_t count, std::size_t size) {
        // The 16-bit sample count is written little-endian into bytes 8 and 9, and the datagram is
        // cut or padded with 0x55 to `size`, so the count and the length disagree on purpose: 0
        // samples, 5000 samples in 2000 bytes, 200 samples in 399 bytes.
        auto d = makeDatagram (1, {}, 480);
        d.resize (size, 0x55);
        d[8] = static_cast<std::uint8_t> (count);
        d[9] = static_cast<std::uint8_t> (count >> 8);
        return d;
    };
    auto wrongMagic = makeDatagram (1, { 1, 2, 3 });
    wrongMagic[3] = 0x44;

    const std::pair<std::vector<std::uint8_t>, const char*> kinds[] = {
        { { 0x31, 0x56, 0x52 }, "too_short" },
        { wrongMagic, "wrong_magic" },
        { withCount (0, 12), "no_samples" },
        { withCount (5000, 2000), "too_many_samples" },
        { withCount (200, 399), "truncated" },
    };
    // 300 rounds of the five kinds with a 2 ms pause make 1500 datagrams, slow enough for each
    // per-reason count to be exact.
    constexpr int each = 300;
    Sender known;

    for (int i = 0; i < each; ++i)
    {
        for (const auto& kind : kinds)
            known.send (port, kind.first);
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    // Then a flood of random bytes, up to the largest datagram, from another socket: counts
    // are whatever the kernel let through; the probe must keep going and end on time.
    Sender flood;
    // A fixed seed makes the flood the same on every run.
    std::mt19937 rng (5);
    std::vector<std::uint8_t> junk;
    const auto floodEnd = std::chrono::steady_clock::now() + std::chrono::seconds (2);
    while (std::chrono::steady_clock::now() < floodEnd)
    {
        // Two rng() calls: one time in eight the size goes up to 65507, the largest UDP payload
        // over IPv4 (65535 minus the 20-byte IP and 8-byte UDP headers); otherwise it goes up to
        // 1500.
        junk.resize (1 + rng() % (rng() % 8 == 0 ? 65507 : 1500));
        for (auto& b : junk)
            b = static_cast<std::uint8_t> (rng());
        flood.send (port, junk);
    }

    const auto r = listener.finish (20000);
    ASSERT_EQ (r.exitCode, 0) << r.output;
    const auto summary = juce::JSON::parse (r.output);
    const auto* senders = summary["senders"].getArray();
    ASSERT_NE (senders, nullptr) << r.output;

    // Senders are told apart by what they sent, not by port: the known socket by exact counts of
    // 300, the paced stream by its one 64-sample stream. The flood sender may match neither and is
    // not checked.
    bool sawKnown = false, sawStream = false;
    for (const auto& sender : *senders)
    {
        const auto malformed = sender["malformed"];
        const auto streams = sender["streams"].getArray();

        if ((int) malformed["too_short"] == each && (int) malformed["no_samples"] == each)
        {
            sawKnown = true;
            for (const auto& kind : kinds)
                EXPECT_EQ ((int) malformed[kind.second], each) << kind.second;
            // The known socket sent no valid datagram, so it must have opened no stream.
            EXPECT_EQ (streams->size(), 0);
        }
        else if (streams != nullptr && streams->size() == 1 && (int) (*streams)[0]["block_size"] == 64)
        {
            sawStream = true;
            EXPECT_EQ ((int) malformed["total"], 0);
            // At the rate that gives 375 datagrams a second of 128 samples in the clock test,
            // blocks of 64 come at 750 a second, about 4500 in 6 s; 3000 leaves room for a late
            // start.
            EXPECT_GT ((int) (*streams)[0]["received"], 3000);
        }
    }

    EXPECT_TRUE (sawKnown) << r.output;
    EXPECT_TRUE (sawStream) << r.output;
    stream.finish (10000);
}

TEST (CorvaneProbe, ASenderThatStartsAgainFromZeroIsTwoStreamsInTheSummary)
{
    // 800 datagrams, then the sender starts again from 0 and sends 500: two streams, no copies,
    // and each says how often its timeline stepped.
    const int port = freeUdpPort();
    Probe listener ({ "listen", juce::String (port), "--seconds", "3", "--json" });
    std::this_thread::sleep_for (std::chrono::milliseconds (300));

    Sender sender;
    // 64 samples of value 100, which are the same in every datagram.
    const std::vector<std::int16_t> block (64, 100);
    int sent = 0;
    // Both runs start at sequence 0, so the second run's numbers repeat the first's; the listener
    // must treat the restart as a new stream rather than 500 duplicates.
    for (const auto& [first, count] : { std::pair { 0, 800 }, std::pair { 0, 500 } })
        for (int i = 0; i < count; ++i)
        {
            sender.send (port, makeDatagram ((std::uint32_t) (first + i), block));
            // A 5 ms pause after every 100 datagrams keeps the kernel's receive buffer from
            // dropping any, so the received counts are exact.
            if (++sent % 100 == 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

    const auto r = listener.finish (20000);
    ASSERT_EQ (r.exitCode, 0) << r.output;
    const auto summary = juce::JSON::parse (r.output);
    const auto* senders = summary["senders"].getArray();
    ASSERT_TRUE (senders != nullptr && senders->size() == 1) << r.output;
    const auto* streams = (*senders)[0]["streams"].getArray();
    ASSERT_TRUE (streams != nullptr && streams->size() == 2) << r.output;

    const int received[] = { 800, 500 };
    for (int i = 0; i < 2; ++i)
    {
        const auto& st = (*streams)[i];
        // Streams are numbered from 1, in the order they began.
        EXPECT_EQ ((int) st["stream"], i + 1);
        EXPECT_EQ ((int) st["received"], received[i]) << r.output;
        EXPECT_EQ ((int) st["duplicated"], 0) << r.output;
        EXPECT_EQ ((int) st["first_sequence"], 0);
        EXPECT_TRUE (st.hasProperty ("drift_steps")) << r.output;
    }
}
