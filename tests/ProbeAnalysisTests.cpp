// corvane-probe's analysis on exact timelines: sequence bookkeeping, malformed datagrams,
// drift and jitter, with arrival times made up by the test.
#include "StreamAnalysis.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <string>
#include <vector>

using namespace corvane::test;

namespace
{
    constexpr std::uint32_t localhost = 0x7f000001;

    struct Feed
    {
        probe::PortAnalysis analysis;
        double now = 0.0;

        void datagram (std::uint32_t sequence, int samples = 4, std::uint16_t port = 40000, std::uint16_t rate = 480)
        {
            const auto d = makeDatagram (sequence, std::vector<std::int16_t> ((std::size_t) samples, 100), rate);
            bytes (d, port);
        }

        void bytes (const std::vector<std::uint8_t>& d, std::uint16_t port = 40000)
        {
            now += 0.001;
            analysis.add (localhost, port, d.data(), (int) d.size(), now);
        }

        const probe::Sender& sender (std::size_t i = 0) const { return *analysis.getSenders().at (i); }
    };
} // namespace

TEST (ProbeStreams, CountSequencesLikeANetworkEngineerWould)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint32_t> sequences;
        std::size_t streams;
        std::uint64_t received, lost, duplicated, reordered;
    };

    const Case cases[] = {
        { "in order", { 0, 1, 2, 3, 4 }, 1, 5, 0, 0, 0 },
        { "a gap of two", { 5, 6, 9 }, 1, 3, 2, 0, 0 },
        { "a swapped pair is late, not lost", { 5, 7, 6, 8 }, 1, 4, 0, 0, 1 },
        { "a copy", { 5, 6, 6, 7 }, 1, 4, 0, 1, 0 },
        { "a copy of a late one", { 5, 7, 6, 6, 8 }, 1, 5, 0, 1, 1 },
        { "the first to arrive was not the first sent", { 6, 5, 7 }, 1, 3, 0, 0, 1 },
        { "lost for good", { 1, 2, 3, 10, 11 }, 1, 5, 6, 0, 0 },
        { "wrapping past 2^32", { 4294967294u, 4294967295u, 0, 1 }, 1, 4, 0, 0, 0 },
        { "a restart at zero starts a new stream", { 5000, 5001, 5002, 0, 1 }, 2, 5, 0, 0, 0 },
        { "two numberings from one socket stay apart", { 100, 900000, 101, 900001, 102 }, 2, 5, 0, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Feed feed;

        for (auto s : c.sequences)
            feed.datagram (s);

        ASSERT_EQ (feed.analysis.getSenders().size(), 1u);
        const auto& streams = feed.sender().streams;
        ASSERT_EQ (streams.size(), c.streams);

        std::uint64_t received = 0, lost = 0, duplicated = 0, reordered = 0;
        for (auto& st : streams)
        {
            received += st->received;
            lost += st->lost();
            duplicated += st->duplicated;
            reordered += st->reordered;
        }

        EXPECT_EQ (received, c.received);
        EXPECT_EQ (lost, c.lost);
        EXPECT_EQ (duplicated, c.duplicated);
        EXPECT_EQ (reordered, c.reordered);
        EXPECT_EQ (feed.analysis.getAccepted(), c.sequences.size());
    }
}

TEST (ProbeStreams, ASenderThatStartsAgainFromZeroBeginsANewStream)
{
    // A restarted sender numbers from 0 again: a small sequence far behind a stream, or after
    // it fell silent, begins a new stream, however short the old one was. Reordering near the
    // start of a stream, and copies, stay in it.
    struct Run
    {
        std::uint32_t first, count;
        double silenceBefore = 0.0;
    };

    struct Case
    {
        const char* name;
        std::vector<Run> runs;
        std::vector<std::uint64_t> received; // per stream
        std::uint64_t lost, duplicated, reordered;
    };

    const Case cases[] = {
        { "800, then 500 from 0", { { 0, 800 }, { 0, 500 } }, { 800, 500 }, 0, 0, 0 },
        { "1300, then 1300 from 0", { { 0, 1300 }, { 0, 1300 } }, { 1300, 1300 }, 0, 0, 0 },
        { "100, then from 3 (its first three lost)", { { 0, 100 }, { 3, 100 } }, { 100, 100 }, 0, 0, 0 },
        { "40, silence, 40 from 0", { { 0, 40 }, { 0, 40, 1.0 } }, { 40, 40 }, 0, 0, 0 },
        { "40 then 40 from 0 with no silence: too close to tell from copies", { { 0, 40 }, { 0, 40 } }, { 80 }, 0, 40, 0 },
        { "a copy of 0 right behind it", { { 0, 3 }, { 0, 1 } }, { 4 }, 0, 1, 0 },
        { "a late 2 behind 40 others", { { 3, 40 }, { 2, 1 } }, { 41 }, 0, 0, 1 },
        { "the old numbering's late datagram after the restart", { { 0, 797 }, { 798, 2 }, { 0, 3 }, { 797, 1 } }, { 800, 3 }, 0, 0, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Feed feed;

        for (const auto& run : c.runs)
        {
            feed.now += run.silenceBefore;
            for (std::uint32_t i = 0; i < run.count; ++i)
                feed.datagram (run.first + i);
        }

        const auto& streams = feed.sender().streams;
        ASSERT_EQ (streams.size(), c.received.size());
        std::uint64_t lost = 0, duplicated = 0, reordered = 0;

        for (std::size_t i = 0; i < streams.size(); ++i)
        {
            EXPECT_EQ (streams[i]->received, c.received[i]) << "stream " << i + 1;
            lost += streams[i]->lost();
            duplicated += streams[i]->duplicated;
            reordered += streams[i]->reordered;
        }

        EXPECT_EQ (lost, c.lost);
        EXPECT_EQ (duplicated, c.duplicated);
        EXPECT_EQ (reordered, c.reordered);
    }
}

TEST (ProbeStreams, SendersAreToldApartByAddressAndPort)
{
    Feed feed;
    feed.datagram (0, 4, 40000);
    feed.datagram (0, 4, 40001);
    feed.datagram (1, 4, 40000);
    feed.datagram (2, 4, 40001); // 1 missing from the second sender only

    ASSERT_EQ (feed.analysis.getSenders().size(), 2u);
    EXPECT_EQ (feed.sender (0).streams.at (0)->lost(), 0u);
    EXPECT_EQ (feed.sender (1).streams.at (0)->lost(), 1u);
}

TEST (ProbeStreams, MalformedDatagramsAreCountedByReasonAndTouchNoStream)
{
    auto withCount = [] (std::uint16_t count, std::size_t size) {
        auto d = makeDatagram (77, {}, 480);
        d.resize (size, 0);
        d[8] = static_cast<std::uint8_t> (count);
        d[9] = static_cast<std::uint8_t> (count >> 8);
        return d;
    };

    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* reason; // nullptr: accepted
    };

    auto wrongMagic = makeDatagram (1, { 1, 2 });
    wrongMagic[0] = 0x32;

    const Case cases[] = {
        { "empty", {}, "too_short" },
        { "11 bytes", withCount (1, 11), "too_short" },
        { "wrong magic", wrongMagic, "wrong_magic" },
        { "count 0", withCount (0, 12), "no_samples" },
        { "count 4097, long enough", withCount (4097, 12 + 2 * 4097), "too_many_samples" },
        { "count 100 in 211 bytes", withCount (100, 211), "truncated" },
        { "count 100 in 300 bytes", withCount (100, 300), nullptr },
        { "count 4096 in 9000 bytes: a receiver reads 8204 of them", withCount (4096, 9000), nullptr },
        { "count 4096 in 8203 bytes", withCount (4096, 8203), "truncated" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Feed feed;
        feed.bytes (c.bytes);

        ASSERT_EQ (feed.analysis.getSenders().size(), 1u);
        const auto& sender = feed.sender();

        if (c.reason == nullptr)
        {
            EXPECT_EQ (feed.analysis.getAccepted(), 1u);
            EXPECT_EQ (sender.malformed.total(), 0u);
            EXPECT_EQ (sender.streams.size(), 1u);
            EXPECT_EQ (sender.oversized, c.bytes.size() > 8204 ? 1u : 0u);
            continue;
        }

        EXPECT_EQ (feed.analysis.getAccepted(), 0u);
        EXPECT_TRUE (sender.streams.empty());
        EXPECT_EQ (sender.malformed.total(), 1u);
        EXPECT_EQ (feed.analysis.getMalformed().total(), 1u);

        for (int r = 0; r < 5; ++r)
            EXPECT_EQ (sender.malformed.byReason[(std::size_t) r], std::string (probe::MalformedCounts::name (r)) == c.reason ? 1u : 0u)
                << probe::MalformedCounts::name (r);
    }
}

TEST (ProbeStreams, AFloodOfForgedSendersAndNumberingsStaysBounded)
{
    Feed feed;
    std::mt19937 rng (3);

    for (int i = 0; i < 200000; ++i)
        feed.datagram (rng(), 1, static_cast<std::uint16_t> (rng() % 2000));

    EXPECT_LE (feed.analysis.getSenders().size(), probe::PortAnalysis::maxSenders);
    for (auto& s : feed.analysis.getSenders())
        EXPECT_LE (s->streams.size(), probe::PortAnalysis::maxStreams);
    EXPECT_GT (feed.analysis.getUntracked(), 0u);
    EXPECT_EQ (feed.analysis.getAccepted() + feed.analysis.getUntracked(), 200000u);
}

TEST (ProbeStreams, LevelIsMeasuredOnTheDecodedSamples)
{
    // A full-scale sine as a sender codes it: peak 32767/32768, RMS half a power below.
    std::vector<std::int16_t> sine (480);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = Datagram::encodeSample (static_cast<float> (std::sin (2.0 * M_PI * (double) i / 48.0)));

    probe::PortAnalysis analysis;
    const auto d = makeDatagram (0, sine);
    analysis.add (localhost, 1, d.data(), (int) d.size(), 0.0);
    const auto& st = *analysis.getSenders().at (0)->streams.at (0);

    EXPECT_NEAR (*probe::decibels (st.peak), 20.0 * std::log10 (32767.0 / 32768.0), 1e-6);
    EXPECT_NEAR (*probe::decibels (std::sqrt (st.sumSquares / (double) st.samples)), -3.0103, 0.01);
    EXPECT_FALSE (probe::decibels (0.0).has_value()) << "silence has no level in decibels";
}

TEST (ProbeStreams, NominalRateIsTheCommonRateBehindTheTruncatedField)
{
    const std::pair<std::uint16_t, double> cases[] = { { 480, 48000 }, { 441, 44100 }, { 220, 22050 }, { 882, 88200 }, { 960, 96000 }, { 123, 12300 }, { 0, 0 } };

    for (auto [field, rate] : cases)
        EXPECT_EQ (probe::nominalRateFor (field), rate) << field;
}

//==============================================================================
namespace
{
    constexpr double blockSeconds128 = 128.0 / 48000.0;

    struct Reading
    {
        std::optional<probe::DriftEstimator::Estimate> estimate;
        int steps = 0;
    };

    /** A stream from a sender whose clock runs `ppm` fast, 128-sample blocks at 48 kHz, over
        `seconds`, each datagram arriving `delay (sendTime)` after it left. At each (time,
        seconds) of `steps` the sender's timeline moves on by that much while its numbering
        does not (a period lost in an xrun, a device that stood still). Returns what the probe
        says. */
    template <typename Delay>
    Reading measure (double ppm, double seconds, Delay&& delay, const std::vector<std::pair<double, double>>& steps = {})
    {
        const double blockSeconds = blockSeconds128 / (1.0 + ppm * 1e-6);
        std::vector<std::pair<double, std::uint32_t>> arrivals; // time, sequence
        std::uint32_t sequence = 0;
        double sendTime = 100.0; // an arbitrary start on our clock
        auto nextStep = steps.begin();

        while (sendTime < 100.0 + seconds)
        {
            if (nextStep != steps.end() && sendTime >= 100.0 + nextStep->first)
                sendTime += (nextStep++)->second;

            arrivals.emplace_back (sendTime + delay (sendTime), sequence++);
            sendTime += blockSeconds;
        }

        // A late datagram arrives after the ones sent behind it.
        std::sort (arrivals.begin(), arrivals.end());
        probe::PortAnalysis analysis;
        auto d = makeDatagram (0, std::vector<std::int16_t> (128, 0));

        for (auto [time, s] : arrivals)
        {
            for (int i = 0; i < 4; ++i)
                d[(std::size_t) (4 + i)] = static_cast<std::uint8_t> (s >> (8 * i));
            analysis.add (localhost, 1, d.data(), (int) d.size(), time);
        }

        const auto& st = *analysis.getSenders().at (0)->streams.at (0);
        return { st.drift.estimate(), st.drift.getSteps() };
    }

    /** Arrival delays as a loaded machine makes them: a path delay that moves by some tens of
        microseconds from second to second, scheduling delays of 0.3 ms on average, and now and
        then one of up to 20 ms. */
    struct NoisyPath
    {
        explicit NoisyPath (unsigned seed)
            : rng (seed)
        {
        }

        double operator() (double sendTime)
        {
            const auto second = static_cast<long> (sendTime);
            if (second != lastSecond)
            {
                lastSecond = second;
                floor = 0.0002 + std::exponential_distribution<double> (1.0 / 50e-6) (rng);
            }

            return floor + scheduling (rng) + (unit (rng) < 0.01 ? 0.020 * unit (rng) : 0.0);
        }

        std::mt19937 rng;
        std::exponential_distribution<double> scheduling { 1.0 / 0.0003 };
        std::uniform_real_distribution<double> unit { 0.0, 1.0 };
        long lastSecond = -1;
        double floor = 0.0;
    };
} // namespace

TEST (ProbeDrift, FindsTheSendersClockThroughArrivalNoise)
{
    for (double ppm : { 104.0, -50.0, 0.0, 10.4, 1000.0 })
    {
        SCOPED_TRACE (ppm);
        const auto r = measure (ppm, 30.0, NoisyPath (11));
        ASSERT_TRUE (r.estimate.has_value());
        const auto& e = *r.estimate;
        EXPECT_NEAR (e.ppm, ppm, 2.0);
        EXPECT_LE (std::abs (e.ppm - ppm), std::max (e.uncertaintyPpm, 0.5)) << "the uncertainty must cover the truth";
        EXPECT_LT (e.uncertaintyPpm, 5.0);
        EXPECT_GT (e.spanSeconds, 25.0);
        EXPECT_EQ (r.steps, 0) << "arrival noise is no step of the timeline";
        EXPECT_EQ (e.segments, 1);
    }
}

TEST (ProbeDrift, ATimelineThatStepsIsFittedAroundTheStepsNotThroughThem)
{
    // Forty senders with their own arrival noise per case. A single line through a timeline
    // that lost one period (2.7 ms) at 10 s of 40 reads tens of ppm slow with an uncertainty
    // of a few ppm: confidently wrong. Cut at the step, the uncertainty covers the truth and
    // is as wide as the readings' own scatter. (Two standard errors cover 95 % of readings
    // from independent bins; this path's delay carries over from one second into the next
    // now and then, and the readings scatter some 10 to 20 % more than claimed: 90 % of them
    // are covered over 200 runs, so 80 % of these forty is the bound.)
    struct Case
    {
        const char* name;
        double ppm;
        std::vector<std::pair<double, double>> steps;
        int expectedSteps;
    };

    const Case cases[] = {
        { "0 ppm, one lost period", 0.0, { { 10.0, blockSeconds128 } }, 1 },
        { "0 ppm, four lost periods at once", 0.0, { { 10.0, 4 * blockSeconds128 } }, 1 },
        { "104 ppm, one lost period", 104.0, { { 20.0, blockSeconds128 } }, 1 },
        { "-50 ppm, a period lost twice", -50.0, { { 8.0, blockSeconds128 }, { 25.0, blockSeconds128 } }, 2 },
        { "104 ppm, a device that stood still for half a second", 104.0, { { 15.0, 0.5 } }, 1 },
        { "0 ppm, a lost period 2 s before the end: not lasting yet, left out", 0.0, { { 38.0, blockSeconds128 } }, 0 },
    };

    constexpr int runs = 40;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        int covered = 0;
        double squaredError = 0.0, standardErrors = 0.0;

        for (int run = 0; run < runs; ++run)
        {
            const auto r = measure (c.ppm, 40.0, NoisyPath ((unsigned) run + 1), c.steps);
            ASSERT_TRUE (r.estimate.has_value()) << run;
            const double error = r.estimate->ppm - c.ppm;
            EXPECT_LT (std::abs (error), 10.0) << "run " << run << " read " << r.estimate->ppm;
            EXPECT_LT (r.estimate->uncertaintyPpm, 5.0) << run;
            EXPECT_EQ (r.steps, c.expectedSteps) << run;
            EXPECT_GT (r.estimate->spanSeconds, 30.0) << "the time before a step still counts";

            covered += std::abs (error) <= r.estimate->uncertaintyPpm ? 1 : 0;
            squaredError += error * error;
            standardErrors += r.estimate->uncertaintyPpm / 2.0;
        }

        const double spread = std::sqrt (squaredError / runs), claimed = standardErrors / runs;
        std::cout << c.name << ": covered " << covered << " of " << runs << ", spread " << spread << " ppm, claimed standard error " << claimed << " ppm\n";
        EXPECT_GE (covered, runs * 80 / 100) << "the uncertainty covers the truth too rarely";
        EXPECT_LT (spread, 1.5 * claimed) << "the readings scatter more than the uncertainty says";
        EXPECT_GT (spread, 0.5 * claimed) << "the uncertainty is wider than the readings' scatter";
    }
}

TEST (ProbeDrift, NeedsAFewSeconds)
{
    auto none = [] (double) { return 0.0005; };
    EXPECT_FALSE (measure (104.0, 2.5, none).estimate.has_value()) << "two and a half seconds are too few to tell";
    EXPECT_TRUE (measure (104.0, 5.5, none).estimate.has_value());
}

TEST (ProbeDrift, SecondsInWhichEverythingCameLateAreNoStepAndDoNotTiltTheLine)
{
    // 30 s from a sender 104 ppm fast; in some seconds every datagram arrives 5 ms late (a
    // machine too busy to run the sender or the listener on time). Left in, those seconds
    // would read some 70 ppm more; taken for steps, they would cut the fit apart.
    struct Case
    {
        const char* name;
        std::vector<int> lateSeconds;
        int maxBins;
    };

    const Case cases[] = {
        { "three seconds apart", { 24, 26, 28 }, 27 },
        { "four in a row, fewer than a lasting level needs", { 12, 13, 14, 15 }, 26 },
        { "the newest two", { 27, 28 }, 28 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        probe::DriftEstimator drift;
        drift.setBlockSeconds (blockSeconds128);

        for (int k = 0; k < 30 * 375; ++k)
        {
            const double t = k * blockSeconds128;
            const bool late = std::find (c.lateSeconds.begin(), c.lateSeconds.end(), static_cast<int> (t)) != c.lateSeconds.end();
            drift.add (t + (late ? 0.005 : 0.0001), t * (1.0 + 104e-6));
        }

        const auto e = drift.estimate();
        ASSERT_TRUE (e.has_value());
        EXPECT_NEAR (e->ppm, 104.0, 0.5);
        EXPECT_LE (e->bins, c.maxBins);
        EXPECT_EQ (drift.getSteps(), 0);
    }
}

TEST (ProbeDrift, OnlyTheWindowCounts)
{
    // 0 ppm for 60 s, then the sender jumps to +200 ppm (the offset moves smoothly: no step):
    // a 20 s window sees the new clock.
    probe::DriftEstimator drift (20.0);
    drift.setBlockSeconds (blockSeconds128);
    double position = 0.0;
    for (double t = 0.0; t < 90.0; t += 0.01)
    {
        drift.add (t, position);
        position += 0.01 * (t < 60.0 ? 1.0 : 1.0 + 200e-6);
    }

    const auto e = drift.estimate();
    ASSERT_TRUE (e.has_value());
    EXPECT_NEAR (e->ppm, 200.0, 1.0);
    EXPECT_EQ (drift.getSteps(), 0);
}

TEST (ProbeJitter, FollowsTheRtpEstimator)
{
    // Steady spacing: no jitter, whatever the constant delay.
    probe::JitterEstimator steady;
    for (int i = 0; i < 100; ++i)
        steady.add (5.0 + i * 0.01, i * 0.01);
    EXPECT_NEAR (steady.seconds(), 0.0, 1e-12);

    // One arrival 16 ms late: D = 16 ms, so J = 1 ms; the next one is back on time (D = -16 ms),
    // J = 1 + (16 - 1) / 16.
    probe::JitterEstimator step;
    step.add (0.0, 0.0);
    step.add (0.026, 0.010);
    EXPECT_NEAR (step.seconds(), 0.001, 1e-12);
    step.add (0.020, 0.020);
    EXPECT_NEAR (step.seconds(), 0.001 + 0.015 / 16.0, 1e-12);

    // Alternately 1 ms early and 1 ms late: |D| is always 2 ms, and J settles there.
    probe::JitterEstimator alternating;
    for (int i = 0; i < 400; ++i)
        alternating.add (i * 0.01 + (i % 2 == 0 ? -0.001 : 0.001), i * 0.01);
    EXPECT_NEAR (alternating.seconds(), 0.002, 1e-6);
}
