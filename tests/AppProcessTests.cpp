// Corvane as a process: the built binary on the test run's X display (xvfb-run), with a private
// JACK dummy server and a private HOME. Windows are found with xdotool, the screen is captured
// with ImageMagick's import. Runs end with SIGINT, Corvane's normal quit, or with the window
// manager's close request, as a user's click on the title bar's close button sends it.
#include "CorvaneColours.h"

#include "AppProcess.h"
#include "SessionSeed.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>
#include <unistd.h>

using namespace corvane::test;

namespace
{
    const juce::File appBinary { CORVANE_APP_PATH };
    const juce::File artifacts { CORVANE_TEST_ARTIFACTS };

    /** One Corvane process on this process's HOME and JACK server, its output in the
        artifacts folder under `name`. */
    AppProcess launch (const juce::String& name)
    {
        AppProcess::Options options;
        options.binary = appBinary;
        options.log = artifacts.getChildFile (name + ".log");
        return AppProcess (options);
    }

    //==============================================================================
    class AppProcessTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (appBinary.existsAsFile()) << appBinary.getFullPathName();
            ASSERT_TRUE (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()) << "run under xvfb-run";
            ASSERT_TRUE (server.isRunning());
        }

        TempHome home;
        JackServer server;
    };
} // namespace

//==============================================================================
TEST_F (AppProcessTest, WindowAppearsInThePaletteAndSigintQuitsCleanly)
{
    auto app = launch ("window");
    ASSERT_TRUE (app.started());

    const auto window = app.waitForWindow();
    ASSERT_TRUE (window.isNotEmpty()) << "no window titled Corvane\n"
                                      << app.log();

    // The X server may report the window before its first configure lands.
    WindowGeometry geometry;
    EXPECT_TRUE (waitUntil ([&] {
        geometry = geometryOf (window);
        return geometry.width == 1040 && geometry.height == 720;
    },
                            10000))
        << geometry.width << " x " << geometry.height;

    // The desktop file's StartupWMClass names this class.
    EXPECT_TRUE (commandOutput ({ "xprop", "-id", window, "WM_CLASS" }).contains ("\"Corvane\", \"Corvane\""));

    // The device is open on the test's JACK server, under the app's own client name.
    ASSERT_TRUE (waitUntil ([&] { return ! server.openClients ("Corvane").empty(); }, 10000));
    EXPECT_EQ (server.openClients ("Corvane"), std::vector<std::string> { "Corvane" });

    // Let the first paint land, then keep the screen as an artifact.
    const auto shot = artifacts.getChildFile ("corvane-window.png");
    shot.deleteFile();
    juce::Image image;
    ASSERT_TRUE (waitUntil ([&] {
        // The window may still move after it has its size (a slow start under sanitizers).
        geometry = geometryOf (window);
        commandOutput ({ "import", "-window", "root", shot.getFullPathName() });
        image = juce::ImageFileFormat::loadFrom (shot);
        return image.isValid() && image.getPixelAt (geometry.x + 28, geometry.y + 582) == CorvaneColours::panel;
    },
                            20000))
        << "screenshot: " << shot.getFullPathName();

    struct Point
    {
        const char* where;
        int x, y;
        juce::Colour expected;
    };

    const Point points[] = {
        { "window margin, top left", 8, 8, CorvaneColours::background },
        { "gap between header and card", 600, 86, CorvaneColours::background },
        { "Save Preset button face", 788, 50, CorvaneColours::panelAlt },
        { "Load Preset button face", 911, 50, CorvaneColours::panelAlt },
        { "device card, left of the selector", 28, 242, CorvaneColours::panel },
        { "gap between the two panels", 520, 582, CorvaneColours::background },
        { "outputs panel", 28, 582, CorvaneColours::panel },
        { "inputs panel", 534, 582, CorvaneColours::panel },
    };

    for (const auto& p : points)
    {
        SCOPED_TRACE (p.where);
        EXPECT_EQ (image.getPixelAt (geometry.x + p.x, geometry.y + p.y), p.expected) << "screenshot: " << shot.getFullPathName();
    }

    const auto exitCode = app.interruptAndWait();
    ASSERT_TRUE (exitCode.has_value()) << app.log();
    EXPECT_EQ (*exitCode, 0);
    EXPECT_FALSE (app.logHasSanitizerReport()) << app.log();
    EXPECT_TRUE (home.getSessionFile().existsAsFile()) << "the session is saved on the way out";
}

TEST_F (AppProcessTest, TwoInstancesRunSideBySide)
{
    auto first = launch ("first-instance");
    ASSERT_TRUE (first.waitForWindow().isNotEmpty()) << first.log();
    // This jackd (1.9.21) can leave a client hanging in its open call when another client
    // opens at the same moment; the first instance finishes opening before the second starts.
    ASSERT_TRUE (waitUntil ([&] { return server.openClients ("Corvane").size() == 1; }, 10000));

    auto second = launch ("second-instance");
    ASSERT_TRUE (second.waitForWindow().isNotEmpty()) << second.log();

    // Both hold a device on the server; JACK renames the second client.
    EXPECT_TRUE (waitUntil ([&] { return server.openClients ("Corvane").size() == 2; }, 10000));
    EXPECT_TRUE (first.isRunning());
    EXPECT_TRUE (second.isRunning());

    EXPECT_EQ (second.interruptAndWait(), std::optional<int> (0)) << second.log();
    EXPECT_TRUE (first.isRunning()) << "quitting one instance leaves the other alone";
    EXPECT_EQ (first.interruptAndWait(), std::optional<int> (0)) << first.log();
    EXPECT_FALSE (first.logHasSanitizerReport()) << first.log();
    EXPECT_FALSE (second.logHasSanitizerReport()) << second.log();
}

TEST_F (AppProcessTest, AnUnwritableSessionFolderKeepsThePreviousFileAndTheAppStillExitsNormally)
{
    const auto session = home.getSessionFile();
    ASSERT_TRUE (session.getParentDirectory().createDirectory());
    const juce::String previous = "{\r\n  \"routing\": {\r\n    \"outputs\": [],\r\n    \"inputs\": []\r\n  }\r\n}";
    ASSERT_TRUE (session.replaceWithText (previous));

    UnwritableFolder guard (session.getParentDirectory());

    if (! guard.refusesNewFiles())
        GTEST_SKIP() << "cannot make a folder unwritable on this machine";

    auto app = launch ("unwritable-session");
    ASSERT_TRUE (app.waitForWindow().isNotEmpty()) << app.log();

    EXPECT_EQ (app.interruptAndWait(), std::optional<int> (0)) << app.log();
    EXPECT_FALSE (app.logHasSanitizerReport()) << app.log();
    EXPECT_EQ (session.loadFileAsString(), previous);
}

TEST_F (AppProcessTest, ASeededSessionStreamsAndIsSavedAndRestoredWhole)
{
    LoopbackSocket peer;
    const int listenPort = freeUdpPort();
    const juce::String outputId = "0123456789abcdef0123456789abcdef";
    const juce::String inputId = "fedcba9876543210fedcba9876543210";

    SessionSeed seed;
    seed.device = SessionSeed::Device {};
    seed.outputs.push_back ({ outputId, "Peer A", 0, "127.0.0.1", peer.getPort(), true });
    seed.inputs.push_back ({ inputId, "Peer B", listenPort, 1, true });

    const auto session = home.getSessionFile();
    ASSERT_TRUE (seed.writeTo (home.getHome()));
    const auto expectedRouting = juce::JSON::toString (seed.routing());

    auto receivesAudio = [&] {
        const auto datagram = peer.receive (5000);
        return datagram.size() > 12 && datagram[0] == 0x31 && datagram[1] == 0x56 && datagram[2] == 0x52 && datagram[3] == 0x43;
    };

    auto expectSavedSession = [&] {
        const auto parsed = juce::JSON::parse (session);
        ASSERT_NE (parsed.getDynamicObject(), nullptr) << session.loadFileAsString();
        EXPECT_EQ (juce::JSON::toString (parsed["routing"]), expectedRouting);

        auto xml = juce::parseXML (parsed["device"].toString());
        ASSERT_NE (xml, nullptr) << "the device setup is saved";
        EXPECT_EQ (xml->getTagName(), "DEVICESETUP");
        EXPECT_EQ (xml->getStringAttribute ("deviceType"), "JACK");
        EXPECT_EQ (xml->getStringAttribute ("audioOutputDeviceName"), "system");
    };

    // The first run ends with SIGINT, the second as a user ends it: the window's close button
    // (the window manager's close request). Both quit normally and save the session.
    for (const bool closeTheWindow : { false, true })
    {
        const char* run = closeTheWindow ? "seeded-session-second-run-window-closed" : "seeded-session-first-run";
        SCOPED_TRACE (run);

        // The last run's datagrams must not pass for this run's: this run has restored its
        // session (and may be closed) once its own datagrams arrive.
        while (! peer.receive (0).empty())
        {
        }

        auto app = launch (run);
        const auto window = app.waitForWindow();
        ASSERT_TRUE (window.isNotEmpty()) << app.log();

        // The output route streams the device's first input to the peer, block by block.
        EXPECT_TRUE (receivesAudio()) << "no datagram reached the test socket\n"
                                      << app.log();

        if (closeTheWindow)
        {
            session.deleteFile(); // so the check below sees this run's save, not the last one's
        }

        const auto exitCode = closeTheWindow ? app.closeWindowAndWait (window) : app.interruptAndWait();
        EXPECT_EQ (exitCode, std::optional<int> (0)) << app.log();
        EXPECT_FALSE (app.logHasSanitizerReport()) << app.log();
        expectSavedSession();
    }
}

TEST_F (AppProcessTest, TheAppOutlivesItsJackServerAndKeepsItsRoutes)
{
    // A route, so the session written at the end shows the app kept its state throughout.
    const auto session = home.getSessionFile();
    SessionSeed seed;
    seed.outputs.push_back ({ juce::String ("0123456789abcdef0123456789abcdef"), "Kept", 0, "127.0.0.1", 9, true });
    ASSERT_TRUE (seed.writeTo (home.getHome()));

    auto app = launch ("jack-server-dies");
    ASSERT_TRUE (app.waitForWindow().isNotEmpty()) << app.log();
    ASSERT_TRUE (waitUntil ([&] { return ! server.openClients ("Corvane").empty(); }, 10000));

    server.stop();
    pumpMessages (1500);
    EXPECT_TRUE (app.isRunning()) << app.log();
    EXPECT_TRUE (app.findWindow().isNotEmpty());

    // The server returns under the same name while the app runs (reopening the device there is
    // covered in-process by the fault tests).
    ASSERT_TRUE (server.restart());
    pumpMessages (500);
    EXPECT_TRUE (app.isRunning()) << app.log();

    EXPECT_EQ (app.interruptAndWait(), std::optional<int> (0)) << app.log();
    EXPECT_FALSE (app.logHasSanitizerReport()) << app.log();
    EXPECT_TRUE (session.loadFileAsString().contains ("\"Kept\""));
}
