// The session file: what each kind of file at start gives, and what shut-down writes. Runs the
// main component on a private JACK dummy server with a private HOME.
#include "AppTestAccess.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace corvane::test;

namespace
{
    using Access = MainComponentTestAccess;

    // The saved setup activates only the first input, which the default setup (two inputs
    // requested) never does: one active input shows the saved setup was restored.
    const juce::String savedDeviceXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n"
                                        "<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" audioInputDeviceName=\"system\"\r\n"
                                        "             audioDeviceRate=\"48000.0\" audioDeviceBufferSize=\"128\" audioDeviceInChans=\"1\"/>\r\n";

    // Names a device the dummy server does not offer, so opening it fails and the default device
    // opens instead. The cases table expects this "fallback" case to keep an explicit setup but
    // show the default's two active inputs.
    const juce::String goneDeviceXml = "<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"gone\" audioInputDeviceName=\"gone\" audioDeviceInChans=\"1\"/>";

    // Both ids are 32 hex digits so that juce::Uuid can read them back; the route ids a restored
    // session must give are compared against juce::Uuid built from these.
    const juce::String outputId = "0123456789abcdef0123456789abcdef";
    const juce::String inputId = "fedcba9876543210fedcba9876543210";

    // Turns text into a quoted, escaped JSON string literal, so XML holding quotes and CR LF can
    // sit as the value of "device".
    juce::String jsonString (const juce::String& text) { return juce::JSON::toString (text); }

    juce::String routingJson (int listenPort)
    {
        // The output is disabled, so nothing is sent to port 9. The input is enabled, so it binds
        // listenPort, which is why the caller passes a free port.
        return "{ \"outputs\": [ { \"id\": \"" + outputId + "\", \"label\": \"To Ana\", \"sourceChannel\": 1, \"destHost\": \"127.0.0.1\", \"destPort\": 9, \"enabled\": false } ],"
               + " \"inputs\": [ { \"id\": \"" + inputId + "\", \"label\": \"From Ana\", \"listenPort\": " + juce::String (listenPort) + ", \"destChannel\": 0, \"enabled\": true } ] }";
    }

    // Each value fixes two expectations: defaultDevice gives no explicit setup and 2 active
    // inputs; restored gives an explicit setup and 1; fallback gives an explicit setup and 2.
    enum class Device
    {
        defaultDevice, // nothing explicit: the default JACK device with two inputs
        restored,      // the saved setup
        fallback       // the saved setup failed to open; the framework opened the default
    };

    /** Reads the state of a freshly started main component. */
    struct Started
    {
        // True when createStateXml returns an element, which the device manager does only once a
        // setup has been set explicitly.
        bool hasExplicitSetup = false;
        juce::String deviceType;
        // Stays -1 when no device is open, so a missing device fails the active-input check as
        // well as the type check.
        int activeInputs = -1;
        std::vector<juce::Uuid> outputIds, inputIds;
        size_t outputRows = 0, inputRows = 0;
        int outputsPanelChannels = 0;
    };

    // Copies everything out of the component so the values outlive it. It must run while main is
    // alive, before shutdown writes the session file.
    Started readStarted (MainComponent& main)
    {
        Started s;
        auto& engine = main.getEngine();
        auto& dm = engine.getDeviceManager();
        s.hasExplicitSetup = dm.createStateXml() != nullptr;

        if (auto* device = dm.getCurrentAudioDevice())
        {
            s.deviceType = device->getTypeName();
            s.activeInputs = device->getActiveInputChannels().countNumberOfSetBits();
        }

        for (auto& r : engine.getOutputRoutes())
            s.outputIds.push_back (r.id);

        for (auto& r : engine.getInputRoutes())
            s.inputIds.push_back (r.id);

        // The panels' row counts are checked against the engine's route counts, so a route the
        // engine holds but a panel never shows is caught.
        s.outputRows = Access::outputs (main).rows.size();
        s.inputRows = Access::inputs (main).rows.size();
        // Expected to equal the active input count: 1 for a restored setup, 2 otherwise.
        s.outputsPanelChannels = Access::outputs (main).numChannels;
        return s;
    }

    class SessionTest : public ::testing::Test
    {
    protected:
        // A failed ASSERT in SetUp ends the test before any MainComponent is built against a
        // missing server.
        void SetUp() override { ASSERT_TRUE (server.isRunning()); }

        juce::File sessionFile() const { return home.getSessionFile(); }

        void writeSession (const juce::String& text)
        {
            sessionFile().getParentDirectory().createDirectory();
            ASSERT_TRUE (sessionFile().replaceWithText (text));
        }

        // Deletes the whole parent folder, so a directory left at the session path by the
        // "<folder>" case is removed too.
        void clearSession() { sessionFile().getParentDirectory().deleteRecursively(); }

        // Declared before server, so the private HOME is built first and torn down last.
        TempHome home;
        JackServer server;
    };
} // namespace

//==============================================================================
TEST_F (SessionTest, EachKindOfFileAtStartGivesItsDeviceAndRoutes)
{
    // One port serves every case; each case's MainComponent is destroyed before the next one is
    // built.
    const int port = freeUdpPort();
    const auto routing = routingJson (port);
    const auto device = jsonString (savedDeviceXml);

    struct Case
    {
        const char* name;
        juce::String content; // written as the session file; "<none>" and "<folder>" are special
        Device expectedDevice;
        bool expectRoutes;
    };

    // The device and the routing are read independently: a bad "device" still restores the routes,
    // and a bad "routing" still restores the device. A top level that is not an object gives
    // neither. Keys must match case exactly: "Device" and "ROUTING" count as missing.
    const Case cases[] = {
        { "no file", "<none>", Device::defaultDevice, false },
        { "a folder named session.json", "<folder>", Device::defaultDevice, false },
        { "empty file", "", Device::defaultDevice, false },
        { "top level is an array", "[ { \"device\": " + device + ", \"routing\": " + routing + " } ]", Device::defaultDevice, false },
        { "not JSON", "device = JACK; routing = all", Device::defaultDevice, false },
        { "top level is a string", "\"" + outputId + "\"", Device::defaultDevice, false },
        { "\"device\" missing", "{ \"routing\": " + routing + " }", Device::defaultDevice, true },
        { "\"device\" empty", "{ \"device\": \"\", \"routing\": " + routing + " }", Device::defaultDevice, true },
        { "\"device\" garbled", "{ \"device\": \"<DEVICESETUP deviceType=\\\"JA\", \"routing\": " + routing + " }", Device::defaultDevice, true },
        { "\"device\" with the wrong root tag", "{ \"device\": " + jsonString (savedDeviceXml.replace ("DEVICESETUP", "AUDIOSETUP")) + ", \"routing\": " + routing + " }", Device::defaultDevice, true },
        { "\"device\" is a number", "{ \"device\": 42, \"routing\": " + routing + " }", Device::defaultDevice, true },
        { "a good session", "{ \"device\": " + device + ", \"routing\": " + routing + " }", Device::restored, true },
        { "a saved device that is gone", "{ \"device\": " + jsonString (goneDeviceXml) + ", \"routing\": " + routing + " }", Device::fallback, true },
        { "\"routing\" missing", "{ \"device\": " + device + " }", Device::restored, false },
        { "\"routing\" is an array", "{ \"device\": " + device + ", \"routing\": [ " + routing + " ] }", Device::restored, false },
        { "\"routing\" is text", "{ \"device\": " + device + ", \"routing\": " + jsonString (routing) + " }", Device::restored, false },
        { "keys differing only in case", "{ \"Device\": " + device + ", \"ROUTING\": " + routing + " }", Device::defaultDevice, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Needed on every pass: the previous case's shutdown writes its own session file, which
        // would otherwise be read here.
        clearSession();

        if (c.content == "<folder>")
            ASSERT_TRUE (sessionFile().createDirectory());
        else if (c.content != "<none>")
            writeSession (c.content);

        // The inner block destroys main, and with it the app's shutdown, before the expectations
        // run. Only the values copied into s are checked.
        Started s;
        {
            MainComponent main;
            s = readStarted (main);
        }

        EXPECT_EQ (s.deviceType, "JACK") << "a device opens in every case";
        EXPECT_EQ (s.hasExplicitSetup, c.expectedDevice != Device::defaultDevice);
        // For example, the "a saved device that is gone" case expects fallback, so it needs an
        // explicit setup with 2 active inputs, not the saved 1.
        EXPECT_EQ (s.activeInputs, c.expectedDevice == Device::restored ? 1 : 2);
        EXPECT_EQ (s.outputsPanelChannels, s.activeInputs);

        if (c.expectRoutes)
        {
            EXPECT_EQ (s.outputIds, std::vector<juce::Uuid> { juce::Uuid (outputId) });
            EXPECT_EQ (s.inputIds, std::vector<juce::Uuid> { juce::Uuid (inputId) });
        }
        else
        {
            EXPECT_TRUE (s.outputIds.empty());
            EXPECT_TRUE (s.inputIds.empty());
        }

        // Holds in both branches: either one row per restored route, or no rows at all.
        EXPECT_EQ (s.outputRows, s.outputIds.size());
        EXPECT_EQ (s.inputRows, s.inputIds.size());
    }
}

TEST_F (SessionTest, FirstRunWithNoFileWritesRoutingOnly)
{
    {
        MainComponent main;
        // The component must resolve its session path inside the private HOME, the same file this
        // fixture writes and clears.
        EXPECT_EQ (Access::sessionFile (main), sessionFile());
        EXPECT_FALSE (sessionFile().exists()) << "nothing is written while the app runs";
    }

    // Parsed only after the block, because the file is written on shutdown.
    const auto parsed = juce::JSON::parse (sessionFile());
    auto* object = parsed.getDynamicObject();
    ASSERT_NE (object, nullptr) << sessionFile().loadFileAsString();
    // With no setup ever chosen there is no explicit device state, and the test expects the object
    // to hold only "routing".
    ASSERT_EQ (object->getProperties().size(), 1);
    EXPECT_EQ (object->getProperties().getName (0).toString(), "routing");

    const auto routing = object->getProperty ("routing");
    ASSERT_TRUE (routing["outputs"].isArray());
    ASSERT_TRUE (routing["inputs"].isArray());
    // Both arrays are present but empty: no routes were added in this run.
    EXPECT_EQ (routing["outputs"].size(), 0);
    EXPECT_EQ (routing["inputs"].size(), 0);
}

// A regular file where the "Corvane" folder belongs: nothing can be written below it, and the
// file itself is nobody's session to overwrite. Shutting down leaves it as it was.
TEST_F (SessionTest, AFileInPlaceOfTheSessionFolderIsLeftAloneOnShutDown)
{
    // The session file's parent directory, replaced here by a regular file of that name.
    const auto folder = sessionFile().getParentDirectory();
    ASSERT_TRUE (folder.getParentDirectory().createDirectory());
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));

    {
        MainComponent main;
        OutputRoute r;
        r.destPort = 9;
        // Adding a route gives shutdown something to save.
        main.getEngine().addOutputRoute (r);
    }

    EXPECT_TRUE (folder.existsAsFile());
    EXPECT_EQ (folder.loadFileAsString(), "not a folder");
    // The parent holds only that file, so no other file or folder was created beside it.
    EXPECT_EQ (folder.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

TEST_F (SessionTest, ShutDownWritesTheChosenDeviceAndTheRoutesWhichTheNextStartRestores)
{
    std::vector<juce::Uuid> outputIds, inputIds;
    juce::var routingBefore;
    {
        MainComponent main;
        auto& engine = main.getEngine();

        OutputRoute first;
        first.label = "Ana";
        first.destPort = 9;
        // Both outputs are disabled, so nothing is sent to ports 9 and 10 during the test.
        first.enabled = false;
        OutputRoute second;
        second.label = "Ben";
        second.sourceChannel = 1;
        second.destPort = 10;
        second.enabled = false;
        outputIds = { engine.addOutputRoute (first), engine.addOutputRoute (second) };

        InputRoute in;
        // An input route binds its port when added, so the port must be free.
        in.listenPort = freeUdpPort();
        inputIds = { engine.addInputRoute (in) };
        // Taken before the device change, so the comparisons later show that the device change
        // left the routes alone.
        routingBefore = engine.routesToVar();

        // What the device card does when the user picks a setup: here, the first input only.
        auto& dm = engine.getDeviceManager();
        auto setup = dm.getAudioDeviceSetup();
        setup.useDefaultInputChannels = false;
        setup.inputChannels.clear();
        setup.inputChannels.setBit (0);
        // Passing true makes this an explicit, chosen setup that createStateXml will report. An
        // empty error string means it opened.
        ASSERT_TRUE (dm.setAudioDeviceSetup (setup, true).isEmpty());
    }

    juce::MemoryBlock bytes;
    // Read as raw bytes rather than as text, so a byte-order mark would survive and fail the check
    // below.
    ASSERT_TRUE (sessionFile().loadFileAsData (bytes));
    const auto text = bytes.toString();

    EXPECT_EQ (text[0], '{') << "no byte-order mark";
    EXPECT_TRUE (text.contains ("\r\n"));
    // With every CR LF pair removed, any lone LF or lone CR left over is a line ending of the
    // wrong kind.
    EXPECT_EQ (text.replace ("\r\n", "").indexOfChar ('\n'), -1) << "every line ends in CR LF";
    EXPECT_EQ (text.replace ("\r\n", "").indexOfChar ('\r'), -1);
    EXPECT_LT (text.indexOf ("\"device\""), text.indexOf ("\"routing\""));

    const auto parsed = juce::JSON::parse (text);
    auto* object = parsed.getDynamicObject();
    ASSERT_NE (object, nullptr);
    ASSERT_EQ (object->getProperties().size(), 2);
    EXPECT_EQ (object->getProperties().getName (0).toString(), "device");
    EXPECT_EQ (object->getProperties().getName (1).toString(), "routing");

    const auto deviceText = object->getProperty ("device").toString();
    // The device value is the device manager's XML state serialised as a whole document: an XML
    // declaration, a blank line, then the DEVICESETUP element.
    EXPECT_TRUE (deviceText.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<DEVICESETUP"));
    auto xml = juce::parseXML (deviceText);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("deviceType"), "JACK");
    EXPECT_EQ (xml->getStringAttribute ("audioInputDeviceName"), "system");

    // Routes are compared through their JSON text, which checks every field and the order of the
    // routes at once.
    EXPECT_EQ (juce::JSON::toString (object->getProperty ("routing")), juce::JSON::toString (routingBefore));

    // Not scoped, so this second run shuts down at the end of the test, still inside the private
    // HOME.
    MainComponent again;
    const auto s = readStarted (again);
    EXPECT_TRUE (s.hasExplicitSetup);
    EXPECT_EQ (s.activeInputs, 1) << "the chosen setup came back";
    EXPECT_EQ (s.outputIds, outputIds);
    EXPECT_EQ (s.inputIds, inputIds);
    EXPECT_EQ (juce::JSON::toString (again.getEngine().routesToVar()), juce::JSON::toString (routingBefore));
}
