// Corvane end to end, as a user runs it: two app processes, each on its own JACK dummy server
// with its own HOME and a seeded session, on the test run's X display. The project's JACK test
// client feeds each app's first input and records its first output sample by sample. A sends
// its input to B and B sends its input back to A, either through a UDP relay of the test's own
// on 127.0.0.1 (which can drop, duplicate or swap datagrams on demand) or, where the machine
// allows it, between two network namespaces joined by a veth pair.
//
// The recorded output is cut into device blocks and every block is named: silence, an exact
// block of the signal fed in on the other side, or garbage (TestSignal.h). Assertions are about
// that sequence of blocks, never about wall-clock time.
#include "AppProcess.h"
#include "JackProbeDriver.h"
#include "NetworkNamespaces.h"
#include "SessionSeed.h"
#include "TestSignal.h"
#include "TestSupport.h"
#include "UdpRelay.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace corvane::test;

namespace
{
    const juce::File appBinary { CORVANE_APP_PATH };
    const juce::File probeBinary { CORVANE_JACK_PROBE_PATH };
    const juce::File artifacts { CORVANE_TEST_ARTIFACTS };

    constexpr int period = signalPeriod;

    const juce::String idOut[2] = { "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0", "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0" };
    const juce::String idIn[2] = { "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1", "b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1" };

    //==============================================================================
    /** One side of the link: a JACK server, the app on it with a seeded session in a HOME of
        its own, and the JACK probe wired to it. */
    struct Side
    {
        std::unique_ptr<JackServer> server;
        SessionSeed session;
        juce::File home;
        std::unique_ptr<AppProcess> app;
        std::unique_ptr<JackProbe> probe;
        int listenPort = 0;

        ~Side()
        {
            probe.reset();
            app.reset();

            if (home != juce::File())
                home.deleteRecursively();
        }

        /** Starts the server and the probe on it (which waits until the server answers), so
            the app finds its JACK device when it starts. The server runs real-time: a dummy
            server without it skips or repeats its clients' cycles on a loaded machine, which
            loses or repeats whole blocks that no app caused; where real time is refused, jackd
            carries on without it and the xrun count tells. */
        ::testing::AssertionResult startServer (const juce::String& label)
        {
            return startServerWithProbe (probeBinary, artifacts, label, period, server, probe);
        }

        /** Seeds a session that sends input 1 to `destHost`:`destPort` and plays what comes to
            listenPort on output 1, and starts the app on it (in `netns` when given). */
        ::testing::AssertionResult startApp (const juce::String& label, int sideIndex, const juce::String& destHost, int destPort, const juce::String& netns = {})
        {
            session.device = SessionSeed::Device { "JACK", "system", signalRate, period };
            session.outputs = { { idOut[sideIndex], "To peer", 0, destHost, destPort, true } };
            session.inputs = { { idIn[sideIndex], "From peer", listenPort, 0, true } };
            home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("corvane-e2e-home", "", false);

            AppProcess::Options options;
            options.binary = appBinary;
            options.log = artifacts.getChildFile (label + ".log");
            options.home = home;
            options.session = session;
            options.jackServer = server->getName();
            options.netns = netns;
            app = std::make_unique<AppProcess> (options);

            if (! app->started())
                return ::testing::AssertionFailure() << "cannot seed " << sessionFileIn (home).getFullPathName() << " or start "
                                                     << appBinary.getFullPathName();

            // The other side's app starts only once this one has opened its device: libjack
            // names a client's socket after the client alone, whatever its server, and JUCE
            // scans the devices of every app with a client of the same name, so two apps
            // scanning at once can take each other's socket (seen as "Cannot open JuceJackDummy
            // client" in the app's log, and its server's "Cannot connect to client name").
            if (! waitUntil ([this] { return ! server->openClients ("Corvane").empty() || ! app->isRunning(); }, 20000)
                || ! app->isRunning())
                return ::testing::AssertionFailure() << "Corvane never opened its JACK client on " << server->getName() << "\n"
                                                     << app->log();

            return ::testing::AssertionSuccess();
        }

        /** Waits for the app's JACK ports, feeds its first input from the probe alone and
            records its first output; then waits until the app listens on its port. */
        ::testing::AssertionResult wire()
        {
            if (auto wired = probe->wire(); ! wired)
                return wired << "\n"
                             << app->log();

            if (! waitUntil ([&] { return app->hasBoundUdpPort (listenPort); }, 10000))
                return ::testing::AssertionFailure() << "Corvane never bound its listen port " << listenPort << "\n"
                                                     << app->log();

            return ::testing::AssertionSuccess();
        }
    };

    /** Both sides play their signal and record what comes back, at the same time. Started,
        then finished, so a test can act on the link while the audio flows. */
    class Exchange
    {
    public:
        Exchange (Side& sideA, Side& sideB, const TestSignal& intoA, const TestSignal& intoB, int tailBlocks = 96)
            : a (sideA)
            , b (sideB)
        {
            auto frames = [&] (const TestSignal& s) { return (std::size_t) (s.leadInBlocks + s.blocks + tailBlocks) * period; };
            const auto length = std::max (frames (intoA), frames (intoB));
            timeoutMs = static_cast<int> (static_cast<double> (length) / 48000.0 * 4000.0) + 10000;

            xrunsBeforeA = a.probe->getXruns();
            xrunsBeforeB = b.probe->getXruns();
            EXPECT_TRUE (a.probe->start (intoA.player, length));
            EXPECT_TRUE (b.probe->start (intoB.player, length));
        }

        /** Waits for both recordings. */
        void finish()
        {
            EXPECT_TRUE (a.probe->waitForRecording (timeoutMs));
            EXPECT_TRUE (b.probe->waitForRecording (timeoutMs));
            atA = a.probe->takeRecording();
            atB = b.probe->takeRecording();
            xrunsAtB = b.probe->getXruns() - xrunsBeforeB;
            xruns = a.probe->getXruns() - xrunsBeforeA + xrunsAtB;
        }

        std::vector<float> atA, atB;
        int xruns = 0; // reported by either server while it ran (the dummy driver reports any late wake-up)
        int xrunsAtB = 0;

    private:
        Side &a, &b;
        int timeoutMs = 0, xrunsBeforeA = 0, xrunsBeforeB = 0;
    };

    /** SIGINT to both apps: each quits normally and its session still holds the seeded routes. */
    void quitAndCheckSessions (Side& a, Side& b)
    {
        for (auto* side : { &a, &b })
        {
            SCOPED_TRACE (side == &a ? "A" : "B");
            EXPECT_EQ (side->app->interruptAndWait(), std::optional<int> (0)) << side->app->log();
            EXPECT_FALSE (side->app->logHasSanitizerReport()) << side->app->log();

            const auto file = sessionFileIn (side->home);
            const auto saved = juce::JSON::parse (file);
            ASSERT_NE (saved.getDynamicObject(), nullptr) << file.loadFileAsString();
            EXPECT_EQ (juce::JSON::toString (saved["routing"]), juce::JSON::toString (side->session.routing()));
            EXPECT_TRUE (saved["device"].toString().contains ("deviceType=\"JACK\""));
        }
    }

    juce::String currentTestName()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return (juce::String (info->test_suite_name()) + "." + juce::String (info->name())).replaceCharacter ('/', '-');
    }

    //==============================================================================
    /** A and B on 127.0.0.1 with the relay between them. The relay lanes stay closed until a
        test arms them, so B's receive ring is empty when the stream begins. */
    class EndToEndThroughRelay : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (appBinary.existsAsFile()) << appBinary.getFullPathName();
            ASSERT_TRUE (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()) << "run under xvfb-run";

            a.listenPort = freeUdpPort();
            b.listenPort = freeUdpPort();
            relay.setDestination (UdpRelay::aToB, b.listenPort);
            relay.setDestination (UdpRelay::bToA, a.listenPort);

            for (auto* side : { &a, &b })
            {
                const bool isA = side == &a;
                const auto label = currentTestName() + (isA ? "-A" : "-B");
                ASSERT_TRUE (side->startServer (label));
                ASSERT_TRUE (side->startApp (label, isA ? 0 : 1, "127.0.0.1", relay.getPort (isA ? UdpRelay::aToB : UdpRelay::bToA)));
            }

            ASSERT_TRUE (a.wire());
            ASSERT_TRUE (b.wire());
            ASSERT_TRUE (waitUntil ([this] { return relay.hasHeardFrom (UdpRelay::aToB) && relay.hasHeardFrom (UdpRelay::bToA); }, 10000))
                << "no datagram from the apps reached the relay";
        }

        // Members go in reverse order: probes and apps before their servers, the relay last.
        UdpRelay relay;
        Side a, b;
    };

    //==============================================================================
    // What B's recording must show after a few seconds on a link in one condition.

    /** The link as it is: every block once, in order, only stale delay skipped. */
    void everyBlockInOrder (const Playout& atB, int blocks, int /*netemDropped*/)
    {
        EXPECT_TRUE (atB.playsInOrderSkippingOnlyStaleDelay (allBlocks (blocks)));
    }

    /** Nothing repeated or reordered; the app misses what netem dropped and, at most, the
        stale delay it skipped: once a second, never more than its 40 ms fill limit. */
    void onlyWhatTheLinkDroppedIsMissing (const Playout& atB, int blocks, int netemDropped)
    {
        const auto delivered = atB.delivered();
        EXPECT_TRUE (std::adjacent_find (delivered.begin(), delivered.end(), std::greater_equal<int>()) == delivered.end()) << atB.describe();
        const int missing = blocks - static_cast<int> (delivered.size());
        ::testing::Test::RecordProperty ("netemDropped", netemDropped);
        ::testing::Test::RecordProperty ("missingAtB", missing);
        std::cout << "netem dropped " << netemDropped << " datagrams; B is missing " << missing << " of " << blocks << " blocks" << std::endl;
        EXPECT_GE (missing, netemDropped) << atB.describe();
        EXPECT_LE (missing, netemDropped + maxSkippedIn (blocks)) << atB.describe();
    }

    /** Jitter reorders datagrams; each is played at most once, in the order it arrived, and
        only stale delay is ever skipped. */
    void eachBlockAtMostOnceInArrivalOrder (const Playout& atB, int blocks, int /*netemDropped*/)
    {
        const auto delivered = atB.delivered();
        auto sorted = delivered;
        std::sort (sorted.begin(), sorted.end());
        EXPECT_TRUE (std::adjacent_find (sorted.begin(), sorted.end()) == sorted.end()) << atB.describe();
        EXPECT_LE (blocks - static_cast<int> (delivered.size()), maxSkippedIn (blocks)) << atB.describe();
        int reordered = 0;
        for (size_t i = 1; i < delivered.size(); ++i)
            reordered += delivered[i] < delivered[i - 1] ? 1 : 0;
        ::testing::Test::RecordProperty ("reorderedAtB", reordered);
        ::testing::Test::RecordProperty ("underrunBlocksAtB", atB.silentInside());
    }

    /** A condition of the link from A to B: netem's arguments (none: the link as it is) and
        what B must then have played (given the blocks sent and the datagrams netem dropped). */
    struct LinkCondition
    {
        const char* name;
        juce::StringArray netem;
        void (*expect) (const Playout& atB, int blocks, int netemDropped);
    };

    std::ostream& operator<< (std::ostream& out, const LinkCondition& c) { return out << c.name; }

    /** A and B in two network namespaces on their own addresses, talking over the veth pair,
        optionally through netem on A's end (so it acts on A to B only). */
    class EndToEndBetweenNamespaces : public ::testing::TestWithParam<LinkCondition>
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (appBinary.existsAsFile()) << appBinary.getFullPathName();
            ASSERT_TRUE (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()) << "run under xvfb-run";

            if (::geteuid() != 0)
                GTEST_SKIP() << "network namespaces need root; this test runs only where it may create them";

            namespaces = std::make_unique<NamespacePair>();

            if (! namespaces->isReady())
                GTEST_SKIP() << "this machine refuses network namespaces or veth pairs: " << namespaces->whyNot();

            if (! GetParam().netem.isEmpty())
                if (const auto why = namespaces->netemProblem(); why.isNotEmpty())
                    GTEST_SKIP() << why;

            a.listenPort = 47001;
            b.listenPort = 47002;

            for (auto* side : { &a, &b })
            {
                const bool isA = side == &a;
                const auto label = currentTestName() + (isA ? "-A" : "-B");
                ASSERT_TRUE (side->startServer (label));
                ASSERT_TRUE (side->startApp (label, isA ? 0 : 1, isA ? NamespacePair::addressB : NamespacePair::addressA, isA ? b.listenPort : a.listenPort,
                                             isA ? namespaces->getA() : namespaces->getB()));
            }

            ASSERT_TRUE (a.wire());
            ASSERT_TRUE (b.wire());
        }

        /** netem's drop count on A's end of the link, or -1. */
        int netemDropped() const
        {
            const auto stats = namespaces->tcOnA ({ "-s", "qdisc", "show", "dev", namespaces->getVethA() }).output;
            const auto at = stats.indexOf ("dropped ");
            return at < 0 ? -1 : stats.substring (at + 8).getIntValue();
        }

        // Members go in reverse order: apps and servers before the namespaces.
        std::unique_ptr<NamespacePair> namespaces;
        Side a, b;
    };
} // namespace
//==============================================================================
TEST_F (EndToEndThroughRelay, ASignalCrossesSampleExactInBothDirections)
{
    relay.arm (UdpRelay::aToB);
    relay.arm (UdpRelay::bToA);
    const auto intoA = makeSignal (1, 750), intoB = makeSignal (2, 750);

    Exchange run (a, b, intoA, intoB);
    run.finish();
    const auto atB = classify (run.atB, intoA), atA = classify (run.atA, intoB);

    for (const auto* p : { &atB, &atA })
    {
        SCOPED_TRACE (p == &atB ? "A's input at B's output" : "B's input at A's output");
        EXPECT_EQ (p->count (garbageBlock), 0) << p->describe();

        // Every block once, in order, sample-exact. A silent block between them is a datagram
        // that came after the receiver's callback: handled as lost, the block after it plays
        // next (or, where lateness recurs, it plays a block late until that delay is skipped).
        EXPECT_TRUE (p->playsInOrderSkippingOnlyStaleDelay (allBlocks (750)));
        RecordProperty (p == &atB ? "underrunBlocksAtB" : "underrunBlocksAtA", p->silentInside());
    }

    quitAndCheckSessions (a, b);
}

TEST_F (EndToEndThroughRelay, DroppedDatagramsLeaveSilenceInTheirPlaceAndNothingElseChanges)
{
    // The lane to B is paced: A's blocks reach B halfway between two of B's callbacks, so B's
    // ring is empty after every callback, and each dropped datagram must leave exactly its own
    // block of silence: single drops, a pair, and a run of twenty (longer than the 40 ms ring,
    // 15 blocks here). Two things can break that, and both are visible: a late block (a
    // receive thread woken late) shows as a silent block where nothing was dropped, and the
    // block of backlog it leaves then covers a drop, until it is skipped as stale; and a cycle
    // of B's server that starts late finds the next block already there, which the server
    // reports as an xrun.
    const std::set<int> dropped { 30, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 130, 160, 161, 200, 230, 260, 290 };
    UdpRelay::Plan plan { dropped, {}, {} };
    plan.paced = true;
    relay.arm (UdpRelay::aToB, plan);
    relay.arm (UdpRelay::bToA);
    ASSERT_TRUE (relay.waitUntilPaced (UdpRelay::aToB)) << "B sent nothing to pace A's stream by";
    const auto intoA = makeSignal (3, 400), intoB = makeSignal (4, 400);

    Exchange run (a, b, intoA, intoB);
    run.finish();
    const auto atB = classify (run.atB, intoA), atA = classify (run.atA, intoB);

    EXPECT_EQ (atB.count (garbageBlock), 0) << atB.describe();
    EXPECT_TRUE (atB.playsInOrderSkippingOnlyStaleDelay (without (allBlocks (400), dropped)));
    EXPECT_TRUE (atA.playsInOrderSkippingOnlyStaleDelay (allBlocks (400))) << "the other direction is untouched";

    // A block that reaches an empty ring plays at the link's own delay: the least delay of the
    // blocks before the first drop (the relay forwards no lead-in, so the ring is empty when
    // block 0 comes). From one played block to the next, the recording must show what the
    // drops and the backlog explain: with a backlog of b blocks beyond the link's delay, d
    // dropped datagrams leave max(0, d - b) silent blocks, and the only other blocks missing
    // are backlog skipped as stale. A step across drops that shows anything else (a block
    // after a drop that plays late, a silence a backlog should have covered, a skip of more
    // than the backlog) needs a cause that was measured (below). Away from drops, a block that came late
    // (a receive thread or a sender's cycle late, which a loaded machine does without any
    // xrun) shows as silence where nothing was dropped, followed by that block one callback
    // late or, when it is handled as lost, by the block after it; beside a drop it can only be
    // told apart when it is handled as lost. Those are counted apart.
    //
    // A step that nothing above explains means the link's delay moved: a cycle of either server
    // that started late (an xrun), or a block that reached the relay, or left it, after its
    // slot, which the relay counts. From such a step on, the delay is measured afresh from the
    // block after it, so one such event is one unexplained step, however many drops follow it;
    // and there may be no more of them than xruns and relay delay steps.
    const auto position = atB.positions();
    ASSERT_TRUE (position.count (0) > 0) << atB.describe();
    int linkDelay = std::numeric_limits<int>::max();
    for (const auto& [block, at] : position)
        if (block < *dropped.begin())
            linkDelay = std::min (linkDelay, at - block);
    const int ownDelay = linkDelay;

    int relayDelaySteps = 0;
    {
        int previous = 0;
        for (const auto& [block, late] : relay.slotLateness (UdpRelay::aToB))
        {
            relayDelaySteps += std::max (0, late - previous);
            previous = late;
        }
    }

    const auto delivered = atB.delivered();
    int exactRuns = 0, lateBlocks = 0;
    std::vector<std::string> unexplained;

    for (size_t i = 1; i < delivered.size(); ++i)
    {
        const int p = delivered[i - 1], q = delivered[i];

        if (q <= p)
            continue; // a repeat or reordering, which the check above reports

        const int backlog = position.at (p) - p - linkDelay;
        const int silence = position.at (q) - position.at (p) - 1;
        const int lost = static_cast<int> (std::distance (dropped.upper_bound (p), dropped.lower_bound (q)));
        const int skipped = q - p - 1 - lost;
        const int expectedSilence = std::max (0, lost - std::max (0, backlog));
        const bool explained = backlog >= 0 && silence == expectedSilence && skipped <= std::max (0, backlog - lost);

        // Beside a drop, a late block shows only as handled as lost: one silent block more
        // than the drops leave, and that block skipped, so no delay is added. A step that
        // leaves the route a block later than before (a receiver waiting to refill) is not this.
        const int extraSilence = silence - expectedSilence;
        const int extraSkips = skipped - std::max (0, backlog - lost);

        if (! explained && lost == 0 && silence > 0 && skipped <= silence)
            ++lateBlocks;
        else if (! explained && lost > 0 && backlog >= 0 && extraSilence > 0 && extraSkips == extraSilence)
            lateBlocks += extraSilence;
        else if (! explained)
        {
            unexplained.push_back (std::to_string (p) + " to " + std::to_string (q) + ": " + std::to_string (silence) + " silent, "
                                   + std::to_string (lost) + " dropped, " + std::to_string (skipped) + " skipped, backlog "
                                   + std::to_string (backlog));
            linkDelay = position.at (q) - q;
        }

        exactRuns += lost > 0 && backlog == 0 && explained ? 1 : 0;
    }

    // Most drop runs meet an empty ring and leave exactly their own silence: a receiver that
    // fills a drop, or waits to refill after one, fails this however many xruns there were.
    int runs = 0;
    for (int d : dropped)
        runs += dropped.count (d - 1) == 0 ? 1 : 0;
    EXPECT_GE (exactRuns, (runs + 1) / 2) << atB.describe();

    RecordProperty ("dropRunsExact", exactRuns);
    RecordProperty ("lateBlocksAtB", lateBlocks);
    RecordProperty ("relayDelaySteps", relayDelaySteps);
    RecordProperty ("xrunsAtA", run.xruns - run.xrunsAtB);
    RecordProperty ("xrunsAtB", run.xrunsAtB);
    std::string report;
    for (size_t i = 0; i < unexplained.size() && i < 20; ++i)
        report += unexplained[i] + "\n";
    EXPECT_LE (static_cast<int> (unexplained.size()), run.xruns + relayDelaySteps)
        << "link delay " << ownDelay << " blocks; xruns at A " << (run.xruns - run.xrunsAtB) << ", at B " << run.xrunsAtB
        << "; relay delay steps " << relayDelaySteps << "; " << lateBlocks << " late blocks away from drops\n"
        << report << atB.describe();

    quitAndCheckSessions (a, b);
}

TEST_F (EndToEndThroughRelay, DuplicatedAndSwappedDatagramsArePlayedInArrivalOrder)
{
    relay.arm (UdpRelay::aToB, { {}, { 50, 120 }, { 200, 300 } });
    relay.arm (UdpRelay::bToA);
    const auto intoA = makeSignal (5, 400), intoB = makeSignal (6, 400);

    Exchange run (a, b, intoA, intoB);
    run.finish();
    const auto atB = classify (run.atB, intoA);
    const auto sent = relay.forwarded (UdpRelay::aToB);

    // The relay's own log, e.g. ... 49 50 50 51 ... 199 201 200 202 ...
    std::vector<int> expected;
    for (int block : allBlocks (400))
    {
        if (block == 200 || block == 300)
            continue;
        expected.push_back (block);
        if (block == 50 || block == 120)
            expected.push_back (block);
        if (block == 201 || block == 301)
            expected.push_back (block - 1);
    }

    ASSERT_EQ (sent, expected);
    EXPECT_EQ (atB.count (garbageBlock), 0) << atB.describe();
    EXPECT_TRUE (atB.playsInOrderSkippingOnlyStaleDelay (expected));
    quitAndCheckSessions (a, b);
}

TEST_F (EndToEndThroughRelay, BothKeepRunningThroughABurstOfMalformedDatagrams)
{
    relay.arm (UdpRelay::aToB);
    relay.arm (UdpRelay::bToA);

    {
        // The burst lands while both streams play: nothing of it may be heard, and what the
        // apps play of the real streams stays in order and exact.
        const auto intoA = makeSignal (7, 1125), intoB = makeSignal (8, 1125);
        Exchange run (a, b, intoA, intoB);
        std::thread burstA ([this] { sendMalformedBurst ("127.0.0.1", a.listenPort, 10000, 11); });
        sendMalformedBurst ("127.0.0.1", b.listenPort, 10000, 12);
        burstA.join();
        run.finish();

        ASSERT_TRUE (a.app->isRunning()) << a.app->log();
        ASSERT_TRUE (b.app->isRunning()) << b.app->log();

        for (const auto& [recording, signal, name] : { std::tuple { &run.atB, &intoA, "at B" }, std::tuple { &run.atA, &intoB, "at A" } })
        {
            SCOPED_TRACE (name);
            const auto p = classify (*recording, *signal);
            const auto d = p.delivered();
            EXPECT_EQ (p.count (garbageBlock), 0) << p.describe();
            EXPECT_TRUE (std::adjacent_find (d.begin(), d.end(), std::greater_equal<int>()) == d.end())
                << "blocks repeated or out of order: " << p.describe();
        }
    }

    // And afterwards the link works as before. The receive threads fell behind during the
    // burst, so the rings may hold up to their 40 ms limit: let them run dry first (the relay
    // discards for longer than 40 ms).
    relay.close (UdpRelay::aToB);
    relay.close (UdpRelay::bToA);
    pumpMessages (500);
    relay.arm (UdpRelay::aToB);
    relay.arm (UdpRelay::bToA);

    const auto intoA = makeSignal (9, 400), intoB = makeSignal (10, 400);
    Exchange after (a, b, intoA, intoB);
    after.finish();
    EXPECT_TRUE (classify (after.atB, intoA).playsInOrderSkippingOnlyStaleDelay (allBlocks (400)));
    EXPECT_TRUE (classify (after.atA, intoB).playsInOrderSkippingOnlyStaleDelay (allBlocks (400)));

    quitAndCheckSessions (a, b);
}

TEST_P (EndToEndBetweenNamespaces, TheSignalCrossesAndOnlyWhatTheLinkLostIsMissing)
{
    const auto& condition = GetParam();
    const int blocks = 1500; // 4 s; netem acts on the middle 2 s only, while signal flows
    const auto intoA = makeSignal (21, blocks), intoB = makeSignal (22, blocks);

    Exchange run (a, b, intoA, intoB);
    int dropped = 0;

    if (! condition.netem.isEmpty())
    {
        pumpMessages (intoA.leadInBlocks * period * 1000 / 48000 + 500);
        juce::StringArray add { "qdisc", "add", "dev", namespaces->getVethA(), "root", "netem" };
        add.addArray (condition.netem);
        ASSERT_TRUE (namespaces->tcOnA (add).ok());
        pumpMessages (2000);
        dropped = netemDropped();
        namespaces->tcOnA ({ "qdisc", "del", "dev", namespaces->getVethA(), "root" });
    }

    run.finish();
    const auto atB = classify (run.atB, intoA), atA = classify (run.atA, intoB);

    EXPECT_EQ (atB.count (garbageBlock), 0) << atB.describe();
    EXPECT_TRUE (atA.playsInOrderSkippingOnlyStaleDelay (allBlocks (blocks))) << "B to A has no netem";
    condition.expect (atB, blocks, dropped);

    quitAndCheckSessions (a, b);
}

INSTANTIATE_TEST_SUITE_P (Links, EndToEndBetweenNamespaces,
                          ::testing::Values (LinkCondition { "Clean", {}, everyBlockInOrder },
                                             LinkCondition { "OnePercentLoss", { "loss", "1%" }, onlyWhatTheLinkDroppedIsMissing },
                                             LinkCondition { "TwoMillisecondJitter", { "delay", "2ms", "2ms" }, eachBlockAtMostOnceInArrivalOrder }),
                          [] (const auto& instance) { return std::string (instance.param.name); });
