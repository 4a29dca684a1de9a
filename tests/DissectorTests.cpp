// The Wireshark dissector on real traffic: two engines stream to each other on 127.0.0.1
// through a relay of the test's own, which records every datagram it forwards (dropping one
// and slipping in malformed ones) into a capture file; tshark decodes that file with
// packaging/wireshark/corvane.lua, and every decoded field is checked against what was sent.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

using namespace corvane::test;

namespace
{
    const juce::File dissector { CORVANE_WIRESHARK_DISSECTOR };

    /** One datagram as it went over the wire. */
    struct Frame
    {
        int sourcePort = 0, destPort = 0;
        std::vector<std::uint8_t> bytes;
    };

    /** A classic pcap file of raw IPv4 packets (link type 101), 127.0.0.1 to 127.0.0.1. */
    void writeCapture (const juce::File& file, const std::vector<Frame>& frames)
    {
        std::vector<std::uint8_t> out;
        auto le32 = [&out] (std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back (static_cast<std::uint8_t> (v >> (8 * i))); };
        auto le16 = [&out] (std::uint16_t v) { out.push_back (static_cast<std::uint8_t> (v)); out.push_back (static_cast<std::uint8_t> (v >> 8)); };
        auto be16 = [&out] (std::uint16_t v) { out.push_back (static_cast<std::uint8_t> (v >> 8)); out.push_back (static_cast<std::uint8_t> (v)); };

        le32 (0xa1b2c3d4);
        le16 (2);
        le16 (4);
        le32 (0);
        le32 (0);
        le32 (262144);
        le32 (101);

        std::uint32_t microseconds = 0;
        for (const auto& f : frames)
        {
            const auto length = static_cast<std::uint32_t> (20 + 8 + f.bytes.size());
            le32 (1700000000);
            le32 (microseconds += 2667);
            le32 (length);
            le32 (length);

            // IPv4 header without options; a zero checksum is not checked by default.
            const std::uint8_t ip[] = { 0x45, 0, static_cast<std::uint8_t> (length >> 8), static_cast<std::uint8_t> (length), 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1 };
            out.insert (out.end(), std::begin (ip), std::end (ip));
            be16 (static_cast<std::uint16_t> (f.sourcePort));
            be16 (static_cast<std::uint16_t> (f.destPort));
            be16 (static_cast<std::uint16_t> (8 + f.bytes.size()));
            be16 (0);
            out.insert (out.end(), f.bytes.begin(), f.bytes.end());
        }

        ASSERT_TRUE (file.replaceWithData (out.data(), out.size()));
    }

    /** One relay lane: receives what an engine sends, records it, forwards it to `destPort`. */
    struct Lane
    {
        LoopbackSocket socket;
        int destPort = 0;

        int dropSequence = -1, holdSequence = -1; // the held one goes after the next
        std::vector<std::uint8_t> held;

        /** Takes the one datagram the engine sent in the block just run, and forwards it (the
            held one after the next); records what it forwarded (with the lane's own port as the
            source, as a capture behind the relay would see it). The datagram is there when
            the engine's callback returns (loopback delivers within the send); the wait only
            bounds a failure. */
        void pump (std::vector<Frame>& capture)
        {
            auto d = socket.receive (20000);
            ASSERT_FALSE (d.empty()) << "the engine's datagram never reached the relay on port " << socket.getPort();

            const auto sequence = (int) Datagram::readHeader (d.data()).sequence;
            if (sequence == dropSequence)
                return;
            if (sequence == holdSequence)
            {
                held = d;
                return;
            }

            forward (capture, d);
            if (! held.empty())
            {
                forward (capture, held);
                held.clear();
            }
        }

        void forward (std::vector<Frame>& capture, const std::vector<std::uint8_t>& d)
        {
            socket.send (destPort, d.data(), (int) d.size());
            capture.push_back ({ socket.getPort(), destPort, d });
        }
    };
} // namespace

TEST (WiresharkDissector, DecodesTwoEnginesTrafficFieldByFieldAndFlagsWhatIsWrong)
{
    const auto tshark = findExecutable ("tshark");
    ASSERT_TRUE (tshark.isNotEmpty()) << "tshark is missing (scripts/setup.sh installs it)";
    ASSERT_TRUE (dissector.existsAsFile()) << dissector.getFullPathName();

    AudioEngine a, b;
    setEngineRate (a, 48000.0);
    setEngineRate (b, 44100.0);
    Lane aToB, bToA;
    const auto inA = a.addInputRoute ({ {}, "from B", 0, 0, true });
    const auto inB = b.addInputRoute ({ {}, "from A", 0, 0, true });
    aToB.destPort = b.getInputRouteBoundPort (inB);
    bToA.destPort = a.getInputRouteBoundPort (inA);
    ASSERT_GT (aToB.destPort, 0);
    ASSERT_GT (bToA.destPort, 0);
    a.addOutputRoute ({ {}, "to B", 0, "127.0.0.1", aToB.socket.getPort(), true });
    b.addOutputRoute ({ {}, "to A", 0, "127.0.0.1", bToA.socket.getPort(), true });

    // Six blocks each way; A's blocks are 64 samples, B's 32; every sample tells its block.
    std::vector<Frame> capture;
    std::map<int, std::vector<std::int16_t>> sentByA, sentByB; // by sequence
    constexpr int blocks = 6;
    aToB.holdSequence = 1; // arrives after 2
    aToB.dropSequence = 3;

    for (int k = 0; k < blocks; ++k)
    {
        Block blockA (1, 1, 64), blockB (1, 1, 32);
        for (int i = 0; i < 64; ++i)
            blockA.inputs[0][(std::size_t) i] = static_cast<float> (std::sin (0.1 * (k * 64 + i))) * 0.5f;
        for (int i = 0; i < 32; ++i)
            blockB.inputs[0][(std::size_t) i] = -0.25f + 0.01f * static_cast<float> (k) - 0.001f * static_cast<float> (i);

        for (float x : blockA.inputs[0])
            sentByA[k].push_back (Datagram::encodeSample (x));
        for (float x : blockB.inputs[0])
            sentByB[k].push_back (Datagram::encodeSample (x));

        blockA.run (a);
        blockB.run (b);
        ASSERT_NO_FATAL_FAILURE (aToB.pump (capture));
        ASSERT_NO_FATAL_FAILURE (bToA.pump (capture));
    }

    // Nothing more than the one datagram per block came.
    EXPECT_TRUE (aToB.socket.receive (0).empty());
    EXPECT_TRUE (bToA.socket.receive (0).empty());

    // Malformed datagrams on A's lane, which B must drop as well.
    auto withCount = [] (std::uint16_t count, std::size_t size) {
        auto d = makeDatagram (99, {}, 480);
        d.resize (size, 0);
        d[8] = static_cast<std::uint8_t> (count);
        d[9] = static_cast<std::uint8_t> (count >> 8);
        return d;
    };
    const std::pair<std::vector<std::uint8_t>, const char*> broken[] = {
        { withCount (0, 12), "no samples" },
        { withCount (4097, 12 + 2 * 4097), "too many samples" },
        { withCount (100, 211), "truncated" },
    };
    for (const auto& [bytes, reason] : broken)
    {
        aToB.socket.send (aToB.destPort, bytes.data(), (int) bytes.size());
        capture.push_back ({ aToB.socket.getPort(), aToB.destPort, bytes });
    }

    // B heard A's stream minus the dropped datagram and none of the broken ones. It counts
    // gaps against the previous arrival: 0 2 1 4 5 is 1 + 2 lost.
    // (The receive threads read what is already in their sockets; the wait only bounds a failure.)
    ASSERT_TRUE (waitUntil ([&] { return b.getPacketsReceived() == blocks - 1 && a.getPacketsReceived() == blocks; }, 20000))
        << "B heard " << b.getPacketsReceived() << " of " << blocks - 1 << ", A " << a.getPacketsReceived() << " of " << blocks;
    EXPECT_EQ (b.getPacketsLost(), 3u);

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("corvane-dissector", "", false);
    ASSERT_TRUE (folder.createDirectory());
    const auto pcap = folder.getChildFile ("two-engines.pcap");
    writeCapture (pcap, capture);

    const auto tsharkRun = runCommand (juce::StringArray { tshark, "-n", "-X", "lua_script:" + dissector.getFullPathName(), "-r", pcap.getFullPathName(),
                                                           "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-e", "udp.srcport",
                                                           "-e", "corvane.magic", "-e", "corvane.sequence", "-e", "corvane.sample_count", "-e", "corvane.rate_hundreds",
                                                           "-e", "corvane.gap", "-e", "corvane.malformed", "-e", "corvane.sample", "-e", "corvane.peak" },
                                       30000, false);
    const auto& output = tsharkRun.output;
    ASSERT_GE (tsharkRun.exitCode, 0) << "tshark did not start or did not finish within 30 s";
    EXPECT_EQ (tsharkRun.exitCode, 0) << output;
    folder.deleteRecursively();

    auto lines = juce::StringArray::fromLines (output.trim());
    ASSERT_EQ (lines.size(), (int) capture.size()) << output;

    int seenFromA = 0, seenFromB = 0, malformedSeen = 0;
    std::map<int, int> highest;
    std::vector<int> gapsFromA;

    for (int i = 0; i < lines.size(); ++i)
    {
        SCOPED_TRACE (lines[i].toStdString());
        const auto fields = juce::StringArray::fromTokens (lines[i], "|", "");
        ASSERT_EQ (fields.size(), 9);
        const auto& frame = capture[(std::size_t) i];
        EXPECT_EQ (fields[0].getIntValue(), frame.sourcePort);
        EXPECT_EQ (fields[1], "0x43525631");
        const auto header = Datagram::readHeader (frame.bytes.data());
        EXPECT_EQ (fields[2].getLargeIntValue(), header.sequence);
        EXPECT_EQ (fields[3].getIntValue(), header.sampleCount);
        EXPECT_EQ (fields[4].getIntValue(), header.sampleRateHundreds);

        if (i >= (int) capture.size() - 3)
        {
            // The broken ones: named, and no samples decoded.
            EXPECT_TRUE (fields[6].contains (broken[i - ((int) capture.size() - 3)].second)) << fields[6];
            EXPECT_TRUE (fields[7].isEmpty());
            ++malformedSeen;
            continue;
        }

        EXPECT_TRUE (fields[6].isEmpty()) << "an engine's datagram flagged malformed";
        const bool fromA = frame.sourcePort == aToB.socket.getPort();
        const auto& sent = (fromA ? sentByA : sentByB).at ((int) header.sequence);
        EXPECT_EQ (header.sampleRateHundreds, fromA ? 480 : 441);

        juce::StringArray expected;
        int peak = 0;
        for (auto s : sent)
        {
            expected.add (juce::String (s));
            peak = std::max (peak, std::abs ((int) s));
        }
        EXPECT_EQ (fields[7], expected.joinIntoString (","));
        EXPECT_EQ (fields[8].getIntValue(), peak);

        // The gap, against the highest sequence so far in the direction: empty on its first
        // datagram, then 0, except 1 at 2 (1 is held back), -2 at 1 (late), 1 at 4 (3 dropped).
        const int direction = frame.sourcePort;
        const int sequence = (int) header.sequence;

        if (highest.count (direction) == 0)
        {
            EXPECT_TRUE (fields[5].isEmpty());
        }
        else
        {
            EXPECT_EQ (fields[5].getIntValue(), sequence - highest[direction] - 1);
        }

        if (fromA)
            gapsFromA.push_back (fields[5].isEmpty() ? 99 : fields[5].getIntValue());

        highest[direction] = std::max (sequence, highest.count (direction) > 0 ? highest[direction] : sequence);
        ++(fromA ? seenFromA : seenFromB);
    }

    EXPECT_EQ (gapsFromA, (std::vector<int> { 99, 1, -2, 1, 0 })) << "0 2 1 4 5";
    EXPECT_EQ (seenFromA, blocks - 1);
    EXPECT_EQ (seenFromB, blocks);
    EXPECT_EQ (malformedSeen, 3);
}

TEST (WiresharkDissector, AShortSnapLengthCutsTheCaptureNotTheDatagram)
{
    // tcpdump -s 96 keeps the first 96 bytes of each packet: 68 bytes of a datagram behind the
    // IP and UDP headers of this capture, its header and 28 samples. Each datagram is judged
    // by its length on the wire; what the capture holds of its samples is decoded.
    const auto tshark = findExecutable ("tshark"), editcap = findExecutable ("editcap");
    ASSERT_TRUE (tshark.isNotEmpty() && editcap.isNotEmpty()) << "tshark or editcap is missing (scripts/setup.sh installs them)";
    ASSERT_TRUE (dissector.existsAsFile()) << dissector.getFullPathName();

    constexpr int snapLength = 96, inCapture = (snapLength - 20 - 8 - 12) / 2;
    std::vector<Frame> frames;
    std::vector<std::vector<std::int16_t>> sent;

    for (std::uint32_t sequence : { 0u, 1u, 2u, 4u, 5u }) // 3 lost
    {
        std::vector<std::int16_t> samples (128);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t> (1000 * (int) sequence - 7 * (int) i);
        sent.push_back (samples);
        frames.push_back ({ 40000, 50000, makeDatagram (sequence, samples) });
    }

    // One that fits the snap length whole, and one truncated on the wire (100 samples in 211
    // bytes), which is malformed however it was captured.
    sent.push_back ({ 5, -5, 9 });
    frames.push_back ({ 40000, 50000, makeDatagram (6, sent.back()) });
    auto truncated = makeDatagram (7, std::vector<std::int16_t> (100, 1));
    truncated.resize (211);
    frames.push_back ({ 40000, 50000, truncated });

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("corvane-dissector", "", false);
    ASSERT_TRUE (folder.createDirectory());
    const auto whole = folder.getChildFile ("whole.pcap"), cut = folder.getChildFile ("cut.pcap");
    writeCapture (whole, frames);
    const auto editRun = runCommand (juce::StringArray { editcap, "-s", juce::String (snapLength), whole.getFullPathName(), cut.getFullPathName() }, 30000, true);
    ASSERT_EQ (editRun.exitCode, 0) << editRun.output;

    const auto run = runCommand (juce::StringArray { tshark, "-n", "-X", "lua_script:" + dissector.getFullPathName(), "-r", cut.getFullPathName(),
                                                     "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=;",
                                                     "-e", "frame.cap_len", "-e", "frame.len", "-e", "corvane.sequence", "-e", "corvane.gap",
                                                     "-e", "corvane.malformed", "-e", "corvane.captured_samples", "-e", "corvane.sample",
                                                     "-e", "_ws.expert.message" },
                                 30000, false);
    folder.deleteRecursively();
    ASSERT_EQ (run.exitCode, 0) << run.output;

    const auto lines = juce::StringArray::fromLines (run.output.trim());
    ASSERT_EQ (lines.size(), (int) frames.size()) << run.output;
    const int expectedGaps[] = { -1, 0, 0, 1, 0, 0 }; // -1: the first has none

    for (int i = 0; i < lines.size(); ++i)
    {
        SCOPED_TRACE (lines[i].toStdString());
        const auto fields = juce::StringArray::fromTokens (lines[i], "|", "");
        ASSERT_EQ (fields.size(), 8);
        const int wireLength = 20 + 8 + (int) frames[(std::size_t) i].bytes.size();
        EXPECT_EQ (fields[1].getIntValue(), wireLength);
        EXPECT_EQ (fields[0].getIntValue(), std::min (wireLength, snapLength)) << "editcap did not cut the capture";

        if (i == lines.size() - 1)
        {
            EXPECT_TRUE (fields[4].contains ("truncated (211 bytes")) << "a datagram short on the wire is malformed, cut or not";
            continue;
        }

        EXPECT_TRUE (fields[4].isEmpty()) << "a whole datagram flagged malformed because the capture was cut";
        EXPECT_FALSE (fields[7].contains ("Malformed"));
        EXPECT_EQ (fields[3].isEmpty() ? -1 : fields[3].getIntValue(), expectedGaps[i]) << "sequence gaps are still followed";

        const auto& samples = sent[(std::size_t) i];
        const int held = std::min ((int) samples.size(), inCapture);
        EXPECT_EQ (fields[5].getIntValue(), held);
        juce::StringArray expected;
        for (int k = 0; k < held; ++k)
            expected.add (juce::String (samples[(std::size_t) k]));
        EXPECT_EQ (fields[6], expected.joinIntoString (";"));

        const bool wasCut = wireLength > snapLength;
        EXPECT_EQ (fields[7].contains ("capture holds"), wasCut) << "a cut capture is noted, and only then";
    }
}
