// corvane-probe's clock reading, end to end: a paced sender against a listener, as processes.
// The reading needs the machine's scheduling to be steady for 30 s, so this runs on its own.
#include "ProbeCommand.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

using namespace corvane::test;

TEST (CorvaneProbe, ListenFindsTheClockOfAPacedSenderWithin30Seconds)
{
    // Three pairs at once, so the test takes 30 s, not 90.
    struct Pair
    {
        double ppm;
        int port = 0;
        std::unique_ptr<Probe> listener, sender;
    };

    Pair pairs[] = { { 104.0 }, { -50.0 }, { 0.0 } };

    for (auto& p : pairs)
    {
        p.port = freeUdpPort();
        ASSERT_GT (p.port, 0);
        p.listener = std::make_unique<Probe> (juce::StringArray { "listen", juce::String (p.port), "--seconds", "30", "--json" });
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (300));

    for (auto& p : pairs)
        p.sender = std::make_unique<Probe> (juce::StringArray { "send", "127.0.0.1:" + juce::String (p.port), "--ppm", juce::String (p.ppm),
                                                                "--tone", "1000", "--level", "-6", "--seconds", "31" });

    for (auto& p : pairs)
    {
        SCOPED_TRACE (p.ppm);
        const auto r = p.listener->finish (45000);
        ASSERT_EQ (r.exitCode, 0) << r.output;
        const auto summary = juce::JSON::parse (r.output);
        const auto stream = onlyStream (summary);
        ASSERT_TRUE (stream.isObject()) << r.output;

        ASSERT_FALSE (stream["drift_ppm"].isVoid() || stream["drift_ppm"].isUndefined()) << r.output;
        const double drift = stream["drift_ppm"], uncertainty = stream["drift_uncertainty_ppm"];
        std::cout << "send --ppm " << p.ppm << ": listen reads " << drift << " ± " << uncertainty << " ppm" << std::endl;
        RecordProperty ("drift" + std::to_string ((int) p.ppm), juce::String (drift, 2).toStdString());
        EXPECT_NEAR (drift, p.ppm, 5.0) << r.output;
        EXPECT_LT (uncertainty, 5.0) << r.output;

        // What else a listener reports about a clean loopback stream.
        EXPECT_EQ ((int) stream["block_size"], 128);
        EXPECT_EQ ((int) stream["rate_field"], 480);
        EXPECT_EQ ((int) stream["lost"], 0) << r.output;
        EXPECT_EQ ((int) stream["duplicated"], 0);
        EXPECT_EQ ((int) stream["reordered"], 0);
        // A busy machine may run the sender late for a while: rate and jitter are checked for
        // their units, the unit tests check their arithmetic.
        EXPECT_NEAR ((double) stream["datagrams_per_second"], 375.0, 375.0 * 0.02);
        EXPECT_NEAR ((double) stream["peak_dbfs"], -6.0, 0.05);
        EXPECT_NEAR ((double) stream["rms_dbfs"], -9.01, 0.05);
        EXPECT_LT ((double) stream["jitter_ms"], 20.0);
        EXPECT_EQ ((int) summary["malformed"]["total"], 0);

        p.sender->finish (10000);
    }
}
