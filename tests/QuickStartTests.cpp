// The README's quick start for two machines, followed as a user follows it. Machine A and
// machine B are two network namespaces (10.201.0.1 and 10.201.0.2, joined by a veth pair); on
// each runs Corvane for the first time (no session) on a private JACK dummy server at 48 kHz.
// The routes are made through the windows alone: clicks on "+ Add Input" and "+ Add Output",
// the channel picked from the row's menu, the address and port typed into the row's fields
// with Return after each. What the windows show is read off the screen: text with tesseract,
// the "●" and the meters by their colours. Then the project's JACK test client feeds each
// app's first input and records its first output: the audio must cross both ways, and each
// window's "Sent N   Received M   Lost K" must count as the README's legend says (Sent: the
// datagrams this machine's output routes sent; Received: those its input routes accepted;
// Lost: the gaps in the numbering of what arrived).
//
// Where the widgets are comes from the app's own layout code, run here on scratch components.
#include "AppProcess.h"
#include "CorvaneColours.h"
#include "DeviceCard.h"
#include "InputsPanel.h"
#include "JackProbeDriver.h"
#include "MainComponent.h"
#include "NetworkNamespaces.h"
#include "OutputsPanel.h"
#include "SessionSeed.h"
#include "TestSignal.h"
#include "TestSupport.h"
#include "WindowUser.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <map>

#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

using namespace corvane::test;

namespace
{
    const juce::File appBinary { CORVANE_APP_PATH };
    const juce::File probeBinary { CORVANE_JACK_PROBE_PATH };
    const juce::File artifacts { CORVANE_TEST_ARTIFACTS };

    constexpr int windowWidth = 1040, windowHeight = 720;

    //==============================================================================
    /** Where the quick start's widgets are in a window of the app's first size: the first
        row of each card, as a route added with "+ Add ..." gets it. */
    struct Spots
    {
        juce::Rectangle<int> status, addresses, deviceType, addOutput, addInput;
        juce::Rectangle<int> outChannel, outHost, outPort, outMeter;
        juce::Rectangle<int> inPort, inIndicator, inChannel, inMeter;
    };

    /** The app's layout code run on scratch components of the same kinds: the main
        component's and the device card's (expanded, as on a first start), the route cards'
        (RoutePanelParts) and the rows' own. */
    Spots spotsFromTheLayoutCode()
    {
        Spots s;
        const auto window = MainComponent::computeLayout ({ 0, 0, windowWidth, windowHeight }, true);
        s.status = window.status;
        const auto device = DeviceCard::computeLayout (window.deviceCard.withZeroOrigin(), true);
        s.addresses = device.addresses + window.deviceCard.getPosition();
        // JUCE's device selector starts with its "Audio device type" row (read without the
        // arrow at the right end of its box).
        s.deviceType = device.selector.withHeight (40).withWidth (device.selector.getWidth() * 3 / 4) + window.deviceCard.getPosition();

        // A card with one row, as RoutePanelParts lays it out: its add button, and the row
        // moved to where it shows in the window.
        auto layOutCard = [] (juce::Rectangle<int> card, juce::Component& row) {
            juce::Label title, description;
            juce::TextButton add;
            juce::Viewport list;
            juce::Component holder;
            RoutePanelParts::layOut (card.withZeroOrigin(), title, description, add, list, holder, { &row });
            row.setTopLeftPosition (row.getPosition() + list.getPosition() + card.getPosition());
            return add.getBounds() + card.getPosition();
        };

        AudioEngine engine; // never opens a device: a row only keeps a reference to one
        OutputsPanel::Row out (engine, {}, {});
        InputsPanel::Row in (engine, {}, {});
        s.addOutput = layOutCard (window.outputsPanel, out);
        s.addInput = layOutCard (window.inputsPanel, in);

        const auto inWindow = [] (const juce::Component& row, const juce::Component& child) { return child.getBounds() + row.getPosition(); };
        s.outChannel = inWindow (out, out.channelBox);
        s.outHost = inWindow (out, out.hostEditor);
        s.outPort = inWindow (out, out.portEditor);
        s.outMeter = inWindow (out, out.meter);
        s.inPort = inWindow (in, in.portEditor);
        s.inIndicator = inWindow (in, in.boundIndicator);
        s.inChannel = inWindow (in, in.channelBox);
        s.inMeter = inWindow (in, in.meter);
        return s;
    }

    /** Made on first use: components need the message manager the test's main starts. */
    const Spots& spots()
    {
        static const Spots s = spotsFromTheLayoutCode();
        return s;
    }

    //==============================================================================
    struct Counters
    {
        juce::int64 sent = 0, received = 0, lost = 0;
    };

    std::ostream& operator<< (std::ostream& out, const Counters& c)
    {
        return out << "Sent " << c.sent << "   Received " << c.received << "   Lost " << c.lost;
    }

    /** The counters in a status line as read off the screen, or nothing when it does not read
        as one. */
    std::optional<Counters> parseStatus (const juce::String& text)
    {
        // "Sent N Received M Lost K"; tesseract may drop any of the spaces. (Parsed by hand:
        // GCC 12 warns inside std::regex under the address sanitizer.)
        auto rest = text;
        juce::int64 values[3] {};
        const char* const words[] = { "Sent", "Received", "Lost" };

        for (int i = 0; i < 3; ++i)
        {
            if (! rest.startsWith (words[i]))
                return std::nullopt;

            rest = rest.substring (juce::String (words[i]).length());

            if (rest.startsWithChar (' '))
                rest = rest.substring (1);

            const auto number = rest.initialSectionContainingOnly ("0123456789");

            if (number.isEmpty())
                return std::nullopt;

            values[i] = number.getLargeIntValue();
            rest = rest.substring (number.length());

            if (i < 2 && rest.startsWithChar (' '))
                rest = rest.substring (1);
        }

        if (rest.isNotEmpty())
            return std::nullopt;

        return Counters { values[0], values[1], values[2] };
    }

    const juce::String statusCharacters = "SentRcivdLos0123456789";
    const juce::String digits = "0123456789";

    bool isLit (juce::Colour c) { return c == CorvaneColours::teal || c == CorvaneColours::amber || c == CorvaneColours::red; }

    //==============================================================================
    /** One machine of the quick start: its JACK server, the JACK test client on it, and
        Corvane in the machine's namespace with a fresh HOME, its window driven by a user. */
    struct Machine
    {
        juce::String name, address, netns;
        std::unique_ptr<JackServer> server;
        std::unique_ptr<JackProbe> probe;
        juce::File home;
        std::unique_ptr<AppProcess> app;
        std::unique_ptr<WindowUser> user;

        ~Machine()
        {
            user.reset();
            probe.reset();
            app.reset();

            if (home != juce::File())
                home.deleteRecursively();
        }

        /** The server runs real-time and synchronous, as in the other end-to-end tests, and
            this process opens no client on it (it runs two servers). */
        ::testing::AssertionResult startServer()
        {
            static_assert (signalRate == 48000, "the server runs at JackServer's default rate");
            return startServerWithProbe (probeBinary, artifacts, name, signalPeriod, server, probe);
        }

        /** Corvane's first start: no session under its HOME. Returns once it has opened its
            JACK client and shows its window (the next app starts only then: two apps opening
            JACK clients of one name at once can take each other's socket). */
        ::testing::AssertionResult startApp()
        {
            home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("corvane-quick-start-home", "", false);
            home.createDirectory();

            AppProcess::Options options;
            options.binary = appBinary;
            options.log = artifacts.getChildFile (name + ".log");
            options.home = home;
            options.jackServer = server->getName();
            options.netns = netns;
            app = std::make_unique<AppProcess> (options);

            if (! app->started())
                return ::testing::AssertionFailure() << "cannot start " << appBinary.getFullPathName();

            if (! waitUntil ([this] { return ! server->openClients ("Corvane").empty() || ! app->isRunning(); }, 20000) || ! app->isRunning())
                return ::testing::AssertionFailure() << "Corvane never opened its JACK client on " << server->getName() << "\n"
                                                     << app->log();

            const auto window = app->waitForWindow();

            if (window.isEmpty())
                return ::testing::AssertionFailure() << "no window titled Corvane\n"
                                                     << app->log();

            if (! waitUntil ([&] {
                    const auto g = geometryOf (window);
                    return g.width == windowWidth && g.height == windowHeight;
                },
                             10000))
                return ::testing::AssertionFailure() << "the window never got its first size";

            user = std::make_unique<WindowUser> (window, artifacts.getChildFile ("quick-start-" + name));
            return probe->wire();
        }

        /** Whether the window shows `expected` in `area` within `timeoutMs` (the app may still
            be drawing it), spaces aside: tesseract can miss a narrow one. */
        ::testing::AssertionResult shows (juce::Rectangle<int> area, const juce::String& characters, const juce::String& expected, int timeoutMs = 8000)
        {
            const auto squeezed = [] (const juce::String& t) { return t.removeCharacters (" "); };
            juce::String text;

            if (waitUntil ([&] {
                    text = user->read (area, characters);
                    return squeezed (text) == squeezed (expected);
                },
                           timeoutMs))
                return ::testing::AssertionSuccess();

            return ::testing::AssertionFailure() << "the window shows \"" << text << "\" where \"" << expected << "\" belongs";
        }

        /** Opens the row's channel menu at `box` and clicks the item `item`: the menu opens
            below the box with its items at the box's height, the first at the top. */
        void pickFromMenu (juce::Rectangle<int> box, int item)
        {
            user->click (box.getCentre());
            user->click ({ box.getCentreX(), box.getBottom() + box.getHeight() * item + box.getHeight() / 2 + 2 });
        }

        /** The "●" of the first input row. */
        juce::Colour indicator()
        {
            user->raise();
            return user->pixel (user->screenshot ("indicator-" + name), spots().inIndicator.getCentre());
        }
    };

    /** Both status lines read from one screenshot: B on top, A's status line above B's
        window. Tries a few screenshots while a reading does not parse. */
    std::optional<std::pair<Counters, Counters>> readBothStatusLines (Machine& a, Machine& b, juce::String& seen)
    {
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            b.user->raise();
            const auto shot = b.user->screenshot ("status-lines");
            const auto textA = a.user->read (shot, spots().status, statusCharacters);
            const auto textB = b.user->read (shot, spots().status, statusCharacters);
            seen = "A: \"" + textA + "\"  B: \"" + textB + "\"";
            const auto countersA = parseStatus (textA), countersB = parseStatus (textB);

            if (countersA.has_value() && countersB.has_value())
                return std::pair { *countersA, *countersB };
        }

        return std::nullopt;
    }

    //==============================================================================
    class QuickStart : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (appBinary.existsAsFile()) << appBinary.getFullPathName();
            ASSERT_TRUE (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()) << "run under xvfb-run";

            if (::geteuid() != 0)
                GTEST_SKIP() << "network namespaces need root; this test runs only where it may create them";

            for (const auto* tool : { "tesseract", "convert", "import", "xdotool" })
                ASSERT_TRUE (findExecutable (tool).isNotEmpty()) << tool << " is missing (bash scripts/setup.sh --test installs it)";

            namespaces = std::make_unique<NamespacePair>();

            if (! namespaces->isReady())
                GTEST_SKIP() << "this machine refuses network namespaces or veth pairs: " << namespaces->whyNot();

            a.name = "A";
            a.address = NamespacePair::addressA;
            a.netns = namespaces->getA();
            b.name = "B";
            b.address = NamespacePair::addressB;
            b.netns = namespaces->getB();

            for (auto* machine : { &a, &b })
            {
                SCOPED_TRACE (machine->name.toStdString());
                ASSERT_TRUE (machine->startServer());
                ASSERT_TRUE (machine->startApp());
            }

            // A in the top left corner, B in the bottom right one: with B on top, both status
            // lines show at once. The user raises whichever window they work in.
            const auto screen = juce::StringArray::fromTokens (commandOutput ({ "xdotool", "getdisplaygeometry" }), false);
            const int screenWidth = screen[0].getIntValue(), screenHeight = screen[1].getIntValue();
            ASSERT_GE (screenHeight - windowHeight, spots().status.getBottom()) << "the screen is too small for both status lines: " << screenWidth << "x"
                                                                                << screenHeight;
            ASSERT_TRUE (a.user->moveTo (0, 0));
            ASSERT_TRUE (b.user->moveTo (juce::jmax (0, screenWidth - windowWidth), screenHeight - windowHeight));
        }

        // Members go in reverse order: apps and servers before the namespaces.
        std::unique_ptr<NamespacePair> namespaces;
        Machine a, b;
    };
} // namespace

//==============================================================================
TEST_F (QuickStart, RoutesAddedThroughTheWindowsCarryAudioBothWaysAndTheCountersFollowTheLegend)
{
    const auto addressCharacters = juce::String ("ThisdevcIP':.") + digits;

    // (1) The device: the JACK server's "system" at 48000 Hz, opened on the first start. Each
    // device card shows the machine's own address: the one the other machine's user types.
    for (auto* m : { &a, &b })
    {
        SCOPED_TRACE (m->name.toStdString());
        ASSERT_TRUE (m->shows (spots().deviceType, "AudiodevctypJACK:", "Audio device type: JACK")) << "the device card";
        ASSERT_TRUE (m->shows (spots().addresses, addressCharacters, "This device's IP: " + m->address)) << "the device card";
    }

    // (2) On A, "+ Add Input": the new row listens on port 58001 (its port field), its "●"
    // turns teal once the port is bound; the output channel where B's audio plays is "Out 1".
    auto addInputOn = [&] (Machine& m) {
        m.user->click (spots().addInput.getCentre());
        EXPECT_TRUE (m.shows (spots().inPort, digits, "58001")) << "the new input row's port field";
        EXPECT_TRUE (waitUntil ([&] { return m.indicator() == CorvaneColours::teal; }, 10000))
            << "the row's indicator never turned teal; it is " << m.indicator().toDisplayString (false);
        EXPECT_TRUE (m.app->hasBoundUdpPort (58001));
        m.pickFromMenu (spots().inChannel, 0);
        EXPECT_TRUE (m.shows (spots().inChannel, "Out0123456789", "Out 1")) << "the row's output channel";
    };

    // (3) On B, "+ Add Output": the input channel "In 1", then the other machine's address in
    // place of 127.0.0.1 and the port of its input row (58001), Return after each.
    auto addOutputOn = [&] (Machine& m, const Machine& peer) {
        m.user->click (spots().addOutput.getCentre());
        EXPECT_TRUE (m.shows (spots().outHost, "0123456789.", "127.0.0.1")) << "the new output row's address field";
        m.pickFromMenu (spots().outChannel, 0);
        EXPECT_TRUE (m.shows (spots().outChannel, "In0123456789", "In 1")) << "the row's input channel";
        m.user->replaceText (spots().outHost.getCentre(), peer.address);
        m.user->replaceText (spots().outPort.getCentre(), "58001");
        EXPECT_TRUE (m.shows (spots().outHost, "0123456789.", peer.address)) << "the row's address field";
        EXPECT_TRUE (m.shows (spots().outPort, digits, "58001")) << "the row's port field";
    };

    juce::String seen;
    std::optional<std::pair<Counters, Counters>> counters;

    {
        SCOPED_TRACE ("step 2, on A");
        addInputOn (a);
        ASSERT_FALSE (::testing::Test::HasFailure());
    }
    {
        SCOPED_TRACE ("step 3, on B");
        addOutputOn (b, a);
        ASSERT_FALSE (::testing::Test::HasFailure());
    }

    // B sends, A receives; A has no output route and B no input route yet, so A's Sent and B's
    // Received stay at 0. Nothing is missing on this link.
    ASSERT_TRUE (waitUntil ([&] {
        counters = readBothStatusLines (a, b, seen);
        return counters.has_value() && counters->second.sent > 0 && counters->first.received > 0;
    },
                            10000))
        << "B's Sent and A's Received never rose; the status lines read " << seen;
    EXPECT_EQ (counters->first.sent, 0) << seen;
    EXPECT_EQ (counters->second.received, 0) << seen;
    EXPECT_EQ (counters->first.lost, 0) << seen;
    EXPECT_EQ (counters->second.lost, 0) << seen;
    ASSERT_FALSE (::testing::Test::HasFailure());

    {
        SCOPED_TRACE ("step 4, on B and then on A");
        addInputOn (b);
        ASSERT_FALSE (::testing::Test::HasFailure());
        addOutputOn (a, b);
        ASSERT_FALSE (::testing::Test::HasFailure());
    }

    // Both directions count now, and the meters are dark while the inputs are silent.
    ASSERT_TRUE (waitUntil ([&] {
        counters = readBothStatusLines (a, b, seen);
        return counters.has_value() && counters->first.sent > 0 && counters->second.received > 0;
    },
                            10000))
        << "A's Sent and B's Received never rose; the status lines read " << seen;

    for (auto* m : { &a, &b })
    {
        m->user->raise();
        const auto shot = m->user->screenshot ("silent-" + m->name);
        EXPECT_EQ (m->user->pixel (shot, spots().outMeter.getCentre()), CorvaneColours::panelAlt) << m->name << "'s output row meter with a silent input";
        EXPECT_EQ (m->user->pixel (shot, spots().inMeter.getCentre()), CorvaneColours::panelAlt) << m->name << "'s input row meter with nothing but silence coming";
    }

    // The audio: a signal into each machine's input, recorded at the other machine's output.
    const int blocks = 1500; // 4 s
    const auto intoA = makeSignal (31, blocks), intoB = makeSignal (32, blocks);
    const auto frames = static_cast<std::size_t> (intoA.leadInBlocks + blocks + 96) * signalPeriod;
    const auto before = readBothStatusLines (a, b, seen);
    ASSERT_TRUE (before.has_value()) << seen;
    ASSERT_TRUE (a.probe->start (intoA.player, frames));
    ASSERT_TRUE (b.probe->start (intoB.player, frames));

    // While it plays, every row meter of both windows moves. A meter shows the last block's
    // peak, so one screenshot can meet a block that came late and played as silence: each meter
    // must be lit in one of a few screenshots taken while the signal plays.
    pumpMessages (intoA.leadInBlocks * signalPeriod * 1000 / signalRate + 1000);
    std::map<std::pair<int, int>, juce::File> seenLit; // (machine, meter) -> a screenshot that shows it lit
    juce::File lastShot[2];
    for (int attempt = 0; attempt < 5 && seenLit.size() < 4; ++attempt)
    {
        for (auto* m : { &a, &b })
        {
            const int which = m == &a ? 0 : 1;
            m->user->raise();
            const auto shot = m->user->screenshot ("playing-" + m->name + "-" + juce::String (attempt));
            lastShot[which] = shot;
            if (isLit (m->user->pixel (shot, spots().outMeter.getCentre())))
                seenLit.emplace (std::pair { which, 0 }, shot);
            if (isLit (m->user->pixel (shot, spots().inMeter.getCentre())))
                seenLit.emplace (std::pair { which, 1 }, shot);
        }
    }

    const int timeoutMs = static_cast<int> (frames * 4000 / signalRate) + 10000;
    ASSERT_TRUE (a.probe->waitForRecording (timeoutMs));
    ASSERT_TRUE (b.probe->waitForRecording (timeoutMs));
    const auto after = readBothStatusLines (a, b, seen);
    ASSERT_TRUE (after.has_value()) << seen;

    for (auto* m : { &a, &b })
    {
        const int which = m == &a ? 0 : 1;
        EXPECT_TRUE (seenLit.count ({ which, 0 }) > 0) << m->name << "'s output row meter never lit; see " << lastShot[which].getFullPathName();
        EXPECT_TRUE (seenLit.count ({ which, 1 }) > 0) << m->name << "'s input row meter never lit; see " << lastShot[which].getFullPathName();
    }

    const auto playedByA = classify (a.probe->takeRecording(), intoB), playedByB = classify (b.probe->takeRecording(), intoA);

    for (const auto& [p, what] : { std::pair { &playedByB, "A's input at B's output" }, std::pair { &playedByA, "B's input at A's output" } })
    {
        SCOPED_TRACE (what);
        EXPECT_EQ (p->count (garbageBlock), 0) << p->describe();
        EXPECT_TRUE (p->playsInOrderSkippingOnlyStaleDelay (allBlocks (blocks)));
    }

    // The counters over those seconds: what one machine sent, the other received, and nothing
    // went missing. Each window updates its line ten times a second on its own clock, so two
    // lines in one screenshot can be a tenth of a second (some 40 datagrams) apart, more when
    // the machine is loaded: the two sums may differ by a tenth.
    const auto& [beforeA, beforeB] = *before;
    const auto& [afterA, afterB] = *after;
    const auto sentByA = afterA.sent - beforeA.sent, sentByB = afterB.sent - beforeB.sent;
    const auto receivedByA = afterA.received - beforeA.received, receivedByB = afterB.received - beforeB.received;
    const auto duringPlay = static_cast<juce::int64> (blocks);
    const auto readings = "before: A " + ::testing::PrintToString (beforeA) + ", B " + ::testing::PrintToString (beforeB)
                          + "; after: A " + ::testing::PrintToString (afterA) + ", B " + ::testing::PrintToString (afterB);
    EXPECT_GE (sentByA, duringPlay) << readings;
    EXPECT_GE (sentByB, duringPlay) << readings;
    EXPECT_NEAR (receivedByB, sentByA, sentByA / 10) << readings;
    EXPECT_NEAR (receivedByA, sentByB, sentByB / 10) << readings;
    EXPECT_EQ (afterA.lost, 0) << readings;
    EXPECT_EQ (afterB.lost, 0) << readings;

    // Each quits normally and keeps the routes the user made.
    for (auto* m : { &a, &b })
    {
        SCOPED_TRACE (m->name.toStdString());
        const auto& peer = m == &a ? b : a;
        EXPECT_EQ (m->app->interruptAndWait(), std::optional<int> (0)) << m->app->log();
        const auto saved = juce::JSON::parse (sessionFileIn (m->home));
        const auto routing = saved["routing"];
        ASSERT_EQ (routing["outputs"].size(), 1) << juce::JSON::toString (saved);
        ASSERT_EQ (routing["inputs"].size(), 1) << juce::JSON::toString (saved);
        EXPECT_EQ (routing["outputs"][0]["destHost"].toString(), peer.address);
        EXPECT_EQ ((int) routing["outputs"][0]["destPort"], 58001);
        EXPECT_EQ ((int) routing["outputs"][0]["sourceChannel"], 0);
        EXPECT_EQ ((int) routing["inputs"][0]["listenPort"], 58001);
        EXPECT_EQ ((int) routing["inputs"][0]["destChannel"], 0);
    }
}
