// The wire format and the datagram reader: byte layout, sample coding, acceptance rules, loss
// counting and the 40 ms fill limit, on a real ring and runtime record.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

using namespace corvane::test;

namespace
{
    // Builds totalSize bytes (a negative size gives none) whose first 12 bytes are a header: magic
    // and sample count little-endian, sequence 0, and rate field 480 as in the header test below.
    // Every byte past the header holds its own index mod 256, so copied samples can be recognised.
    std::vector<std::uint8_t> withHeader (std::uint32_t magic, std::uint16_t count, int totalSize)
    {
        std::vector<std::uint8_t> d (static_cast<size_t> (std::max (totalSize, 0)), 0);
        const std::uint8_t header[] = { static_cast<std::uint8_t> (magic), static_cast<std::uint8_t> (magic >> 8),
                                        static_cast<std::uint8_t> (magic >> 16), static_cast<std::uint8_t> (magic >> 24),
                                        0, 0, 0, 0,
                                        static_cast<std::uint8_t> (count), static_cast<std::uint8_t> (count >> 8),
                                        0xe0, 0x01 };
        // Bounded by both sizes so a short datagram gets a cut header, e.g. 11 bytes keep
        // everything but the rate field's high byte.
        for (size_t i = 0; i < d.size() && i < sizeof (header); ++i)
            d[i] = header[i];
        for (size_t i = 12; i < d.size(); ++i)
            d[i] = static_cast<std::uint8_t> (i);
        return d;
    }

    /** A runtime record with a real ring, as the engine builds one, but no receiver. */
    AudioEngine::InputRouteRuntime makeRuntime (int maxFill = 1920)
    {
        AudioEngine::InputRouteRuntime rt;
        rt.ring = std::make_unique<AudioEngine::SampleRing>();
        // maxFill caps how many unread samples the reader keeps; tests that pass 100000 take the
        // cap out of play.
        rt.ring->maxFill = maxFill;
        return rt;
    }

    // Reads the unread span from readIndex for available() samples without consuming it. The
    // position is summed as unsigned and masked, so it still lands in the ring after the positions
    // pass the int32 maximum, as in the last test.
    std::vector<std::int16_t> ringContents (const AudioEngine::SampleRing& ring)
    {
        std::vector<std::int16_t> out;
        const auto r = ring.readIndex.load();
        for (int i = 0; i < ring.available(); ++i)
            out.push_back (ring.samples[static_cast<size_t> ((static_cast<std::uint32_t> (r) + static_cast<std::uint32_t> (i)) & AudioEngine::SampleRing::mask)]);
        return out;
    }
} // namespace

TEST (Datagram, HeaderIsLittleEndianWithTheMagicSpellingCRV1BigEndian)
{
    Datagram::Header h;
    h.sequence = 0x01020304;
    h.sampleCount = 0x0506;
    h.sampleRateHundreds = 480;

    std::uint8_t bytes[12] {};
    Datagram::writeHeader (bytes, h);

    // Fields in order, low byte first: magic, sequence 0x01020304 as 04 03 02 01, count 0x0506 as
    // 06 05, rate 480 (0x01E0) as e0 01.
    const std::uint8_t expected[] = { 0x31, 0x56, 0x52, 0x43, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0xe0, 0x01 };
    EXPECT_TRUE (std::equal (std::begin (expected), std::end (expected), bytes));
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (bytes), 4), "1VRC");

    const auto back = Datagram::readHeader (bytes);
    EXPECT_EQ (back.magic, Datagram::magic);
    EXPECT_EQ (back.sequence, 0x01020304u);
    EXPECT_EQ (back.sampleCount, 0x0506);
    EXPECT_EQ (back.sampleRateHundreds, 480);
}

TEST (Datagram, SamplesAreClampedScaledBy32767AndTruncatedTowardZero)
{
    struct Case
    {
        float in;
        std::int16_t out;
    };
    // Example: 0.5 × 32767 = 16383.5, truncated toward zero to 16383, and -0.5 gives -16383, not
    // -16384. Inputs beyond ±1 and infinities clamp to ±32767, and NaN encodes as 0.
    const Case cases[] = {
        { 0.0f, 0 },
        { 1.0f, 32767 },
        { -1.0f, -32767 },
        { 1.5f, 32767 },
        { -1.5f, -32767 },
        { 0.5f, 16383 },
        { -0.5f, -16383 },
        { 1.0e-5f, 0 },
        { -1.0e-5f, 0 },
        { std::numeric_limits<float>::infinity(), 32767 },
        { -std::numeric_limits<float>::infinity(), -32767 },
        { std::numeric_limits<float>::quiet_NaN(), 0 },
        // Just below an integer after scaling: a float product rounds these up across it.
        { 0.37989441f, 12447 },
        { -0.37989441f, -12447 },
        { 0.0305185094f, 999 },
        { 9.15555283e-05f, 2 },
        // Just below, where the float product happens not to round: the same either way.
        { 0.379863858f, 12446 },
        { 0.999969423f, 32765 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.in);
        EXPECT_EQ (Datagram::encodeSample (c.in), c.out);
    }

    // Samples are stored low byte first in two's complement, so -2 is fe ff.
    std::uint8_t two[2];
    Datagram::writeSample (two, -2);
    EXPECT_EQ (two[0], 0xfe);
    EXPECT_EQ (two[1], 0xff);
    EXPECT_EQ (Datagram::readSample (two), -2);
    // Decoding divides by 32768, so 32767 lands just below 1.0 and -32768, which encoding never
    // yields, gives exactly -1.0.
    EXPECT_FLOAT_EQ (Datagram::decodeSample (32767), 32767.0f / 32768.0f);
    EXPECT_FLOAT_EQ (Datagram::decodeSample (-32768), -1.0f);
}

TEST (Datagram, RateFieldIsTheRateInHundredsTruncated)
{
    // The rate is divided by 100 and truncated: 22050 gives 220.5, stored as 220.
    EXPECT_EQ (Datagram::rateField (44100.0), 441);
    EXPECT_EQ (Datagram::rateField (48000.0), 480);
    EXPECT_EQ (Datagram::rateField (96000.0), 960);
    EXPECT_EQ (Datagram::rateField (22050.0), 220);
    // 7 MHz gives 70000, which does not fit 16 bits; only the low 16 bits (4464) remain.
    EXPECT_EQ (Datagram::rateField (7000000.0), 70000 & 0xffff);
}

TEST (DatagramReader, RefusedDatagramsChangeNoCounterAndNoRing)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool accepted;
    };
    // Accepted: a count of 1 to 4096 and at least 12 + 2 × count bytes. 100 samples need 212
    // bytes, so 211 is refused and 300 is accepted with its extra bytes ignored; a different magic
    // value is refused too.
    const Case cases[] = {
        { "header only, count 0", withHeader (Datagram::magic, 0, 12), false },
        { "count 4097, long enough", withHeader (Datagram::magic, 4097, 12 + 2 * 4097), false },
        { "count 100 in 300 bytes", withHeader (Datagram::magic, 100, 300), true },
        { "count 100 in 212 bytes", withHeader (Datagram::magic, 100, 212), true },
        { "count 100 in 211 bytes", withHeader (Datagram::magic, 100, 211), false },
        { "bad magic", withHeader (0x43525632, 100, 212), false },
        { "11 bytes", withHeader (Datagram::magic, 1, 11), false },
        { "empty", {}, false },
        { "count 4096, full size", withHeader (Datagram::magic, 4096, Datagram::maxSize), true },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AudioEngine engine;
        // A cap of 100000 means no accepted block is trimmed, so writeIndex can be checked against
        // the count alone.
        auto rt = makeRuntime (100000);

        engine.readDatagram (rt, c.bytes.data(), static_cast<int> (c.bytes.size()));

        if (c.accepted)
        {
            // The count read back from bytes 8 and 9, low byte first.
            const int n = c.bytes[8] | (c.bytes[9] << 8);
            EXPECT_EQ (engine.getPacketsReceived(), 1u);
            EXPECT_EQ (rt.ring->writeIndex.load(), n);
            EXPECT_TRUE (rt.hasLastSequence);
            // The block is exactly the first n samples; trailing bytes are ignored.
            EXPECT_EQ (rt.ring->samples[0], Datagram::readSample (c.bytes.data() + 12));
            EXPECT_EQ (rt.ring->samples[static_cast<size_t> (n - 1)], Datagram::readSample (c.bytes.data() + 12 + 2 * (n - 1)));
            // The slot just past the block stays 0, showing that bytes beyond count are never
            // copied.
            EXPECT_EQ (rt.ring->samples[static_cast<size_t> (n)], 0);
        }
        else
        {
            EXPECT_EQ (engine.getPacketsReceived(), 0u);
            EXPECT_EQ (engine.getPacketsLost(), 0u);
            EXPECT_EQ (rt.ring->writeIndex.load(), 0);
            EXPECT_EQ (rt.ring->readIndex.load(), 0);
            EXPECT_FALSE (rt.hasLastSequence);
        }
    }
}

TEST (DatagramReader, CountsGapsAsLostAndPlaysEveryBlockInArrivalOrder)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint32_t> sequences;
        std::uint64_t lost;
    };
    // Lost is the forward gap minus one. Swapped pair: 5 to 7 counts 6 as lost, 7 to 6 goes back
    // and counts nothing, 6 to 8 counts 7, giving 2 though nothing was lost. Across the wrap,
    // 4294967295 to 2 skips 0 and 1, so 2 are lost. Repeats and a restart at 0 count nothing.
    const Case cases[] = {
        { "in order", { 0, 1, 2, 3 }, 0 },
        { "first datagram is never lost", { 1000 }, 0 },
        { "gap of two", { 5, 6, 9 }, 2 },
        { "swapped pair counts twice", { 5, 7, 6, 8 }, 2 },
        { "repeat", { 5, 6, 6, 7 }, 0 },
        { "sender restarts at zero", { 40, 41, 0, 1 }, 0 },
        { "wraps after the largest number", { 4294967294u, 4294967295u, 0, 1 }, 0 },
        { "gap across the wrap", { 4294967295u, 2 }, 2 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AudioEngine engine;
        auto rt = makeRuntime (100000);

        // Each datagram carries its own index as its two samples, so the ring shows the order.
        std::vector<std::int16_t> expectedRing;
        for (size_t i = 0; i < c.sequences.size(); ++i)
        {
            // Value 100 + i makes each block distinct, so the ring's order shows that every block,
            // late or repeated, was kept in arrival order.
            const auto value = static_cast<std::int16_t> (100 + i);
            const auto d = makeDatagram (c.sequences[i], { value, value });
            engine.readDatagram (rt, d.data(), static_cast<int> (d.size()));
            expectedRing.push_back (value);
            expectedRing.push_back (value);
        }

        EXPECT_EQ (engine.getPacketsLost(), c.lost);
        EXPECT_EQ (engine.getPacketsReceived(), c.sequences.size());
        // lastSequence follows the latest arrival even when it went backwards.
        EXPECT_EQ (rt.lastSequence, c.sequences.back());
        EXPECT_EQ (ringContents (*rt.ring), expectedRing);
    }
}

TEST (DatagramReader, FillLimitKeepsTheNewest40Milliseconds)
{
    AudioEngine engine;
    setEngineRate (engine, 48000.0);
    // 40 ms worth of samples: 48000 × 0.04 = 1920, 44100 gives 1764, 192000 gives 7680.
    EXPECT_EQ (AudioEngine::maxFillFor (48000.0), 1920);
    EXPECT_EQ (AudioEngine::maxFillFor (44100.0), 1764);
    EXPECT_EQ (AudioEngine::maxFillFor (192000.0), 7680);

    auto rt = makeRuntime (AudioEngine::maxFillFor (48000.0));

    // Ten 480-sample blocks, 4800 samples in all, well past the 1920 cap; sample s of block i
    // holds i × 1000 + s.
    for (std::uint32_t i = 0; i < 10; ++i)
    {
        std::vector<std::int16_t> block (480);
        for (int s = 0; s < 480; ++s)
            block[static_cast<size_t> (s)] = static_cast<std::int16_t> (i * 1000 + static_cast<std::uint32_t> (s));
        const auto d = makeDatagram (i, block);
        engine.readDatagram (rt, d.data(), static_cast<int> (d.size()));
    }

    const auto contents = ringContents (*rt.ring);
    // The oldest samples are dropped: 1920 / 480 = 4 blocks remain, 6 to 9, so the front is 6 ×
    // 1000 + 0 and the back is 9 × 1000 + 479.
    ASSERT_EQ (contents.size(), 1920u);
    // The newest 1920 samples: the last 4 datagrams (6..9).
    EXPECT_EQ (contents.front(), 6000);
    EXPECT_EQ (contents.back(), 9479);
}

// The consumer takes its read and write positions, then copies; two largest datagrams may
// arrive meanwhile. At every rate, up to 768 kHz and beyond, they must land in slots it is not
// reading.
TEST (DatagramReader, TwoLargestArrivalsNeverOverwriteWhatThePlayoutIsReading)
{
    // 1.0e7 goes far beyond any real rate, to show that maxFillFor is limited so that two more
    // full blocks still fit beside the kept samples (checked on the next line).
    for (const double rate : { 48000.0, 192000.0, 384000.0, 768000.0, 1.0e7 })
    {
        SCOPED_TRACE (rate);
        AudioEngine engine;
        const int maxFill = AudioEngine::maxFillFor (rate);
        EXPECT_LE (maxFill + 2 * Datagram::maxSamples, AudioEngine::SampleRing::capacity);
        auto rt = makeRuntime (maxFill);

        std::uint32_t seq = 0;
        std::int16_t value = 0;
        // Each call sends a full-size block with the next sequence and values that keep counting
        // up, so the two new blocks differ from the snapshot.
        const auto arrive = [&] {
            std::vector<std::int16_t> block (Datagram::maxSamples);
            for (auto& s : block)
                s = value++;
            const auto d = makeDatagram (seq++, block);
            engine.readDatagram (rt, d.data(), static_cast<int> (d.size()));
        };

        // Twelve full blocks push the ring past maxFill, so trimming has run before the snapshot.
        for (int i = 0; i < 12; ++i)
            arrive();

        const auto snapshot = ringContents (*rt.ring); // what playout is about to copy
        ASSERT_EQ (static_cast<int> (snapshot.size()), maxFill);
        arrive();
        arrive();

        std::vector<std::int16_t> afterwards;
        // The snapshot began maxFill samples before the two new blocks; reading those slots again
        // proves the arrivals wrote only beyond them.
        const auto r = static_cast<std::uint32_t> (rt.ring->writeIndex.load()) - 2u * Datagram::maxSamples - static_cast<std::uint32_t> (maxFill);
        for (std::uint32_t i = 0; i < static_cast<std::uint32_t> (maxFill); ++i)
            afterwards.push_back (rt.ring->samples[(r + i) & AudioEngine::SampleRing::mask]);
        EXPECT_EQ (afterwards, snapshot);
    }
    // A plain 40 ms at 768 kHz would be 30720; the smaller 24576 shows the limit applied at high
    // rates.
    EXPECT_EQ (AudioEngine::maxFillFor (768000.0), 24576);
}

TEST (DatagramReader, RingPositionsWrapAroundTheInt32Range)
{
    AudioEngine engine;
    auto rt = makeRuntime (1920);
    // Both positions start 100 below the int32 maximum; four 128-sample blocks (512 samples) carry
    // writeIndex past it.
    const std::int32_t nearTop = std::numeric_limits<std::int32_t>::max() - 100;
    rt.ring->readIndex = nearTop;
    rt.ring->writeIndex = nearTop;

    for (std::uint32_t i = 0; i < 4; ++i)
    {
        const auto d = makeDatagram (i, std::vector<std::int16_t> (128, static_cast<std::int16_t> (i + 1)));
        engine.readDatagram (rt, d.data(), static_cast<int> (d.size()));
    }

    EXPECT_LT (rt.ring->writeIndex.load(), 0); // wrapped
    // available() must still give the 512 written samples although writeIndex is now negative and
    // readIndex is not.
    EXPECT_EQ (rt.ring->available(), 512);
    const auto contents = ringContents (*rt.ring);
    // Block i is filled with i + 1, so the first and last values show the four blocks in order.
    EXPECT_EQ (contents.front(), 1);
    EXPECT_EQ (contents.back(), 4);
}
