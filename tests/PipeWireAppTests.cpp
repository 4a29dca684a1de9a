// Corvane's first start on a PipeWire machine, as the built binary: no saved session, a private
// PipeWire daemon, the app with or without PipeWire's JACK library. The window must come up
// within a few seconds, the device must be PipeWire's, and a SIGINT must end the app cleanly
// with its session written.
#include "AppProcess.h"
#include "AudioSystems.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace corvane::test;

namespace
{
    const juce::File appBinary (CORVANE_APP_PATH);
    const juce::File pipeWireJack (CORVANE_PIPEWIRE_JACK_DIR);

    /** The app with this process's environment, LD_LIBRARY_PATH replaced by `libraryPath`. */
    AppProcess launch (const juce::String& libraryPath, const juce::File& log)
    {
        AppProcess::Options options;
        options.binary = appBinary;
        options.log = log;
        options.unset = { "LD_LIBRARY_PATH" };

        if (libraryPath.isNotEmpty())
            options.environment.push_back ("LD_LIBRARY_PATH=" + libraryPath.toStdString());

        // Under the address sanitizer, what PipeWire's client libraries keep at exit is not
        // the app's leak (the app's exit status would say so otherwise).
        if (std::getenv ("LSAN_OPTIONS") == nullptr)
            options.environment.push_back (std::string ("LSAN_OPTIONS=suppressions=") + CORVANE_PIPEWIRE_LSAN_SUPPRESSIONS);

        return AppProcess (options);
    }

    /** The window is up with its content: the main component sets the size last in its
        constructor, after the device is open. (JUCE puts the window itself on the display
        before its content exists.) */
    bool hasWindow (const AppProcess& app)
    {
        const auto id = app.findWindow();

        if (id.isEmpty())
            return false;

        const auto geometry = geometryOf (id);
        return geometry.width == 1040 && geometry.height == 720;
    }

    /** Names of the PipeWire nodes of one process, by the process id PipeWire records. */
    juce::StringArray nodesOf (const PipeWireServer& pipewire, pid_t pid)
    {
        const auto dump = juce::JSON::parse (juce::String (pipewire.run ("pw-dump")));
        juce::StringArray names;

        if (auto* objects = dump.getArray())
        {
            // A node records its client; the client records the process.
            juce::StringArray clients;
            for (auto& o : *objects)
                if (o["type"].toString() == "PipeWire:Interface:Client"
                    && o["info"]["props"]["application.process.id"].toString() == juce::String (pid))
                    clients.add (o["id"].toString());

            for (auto& o : *objects)
                if (o["type"].toString() == "PipeWire:Interface:Node" && clients.contains (o["info"]["props"]["client.id"].toString()))
                    names.add (o["info"]["props"]["node.name"].toString());
        }

        return names;
    }
} // namespace

TEST (FirstStartOnPipeWire, WindowWithinSecondsOnPipeWiresDeviceAndACleanQuitWithTheSessionSaved)
{
    ASSERT_TRUE (appBinary.existsAsFile()) << appBinary.getFullPathName();
    ASSERT_TRUE (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()) << "run under xvfb-run";
    ASSERT_TRUE (pipeWireJack.getChildFile ("libjack.so.0").exists()) << "PipeWire's libjack is missing (scripts/setup.sh installs pipewire-jack)";

    struct Case
    {
        const char* name;
        bool sessionManager;
        bool pipeWireJackLibrary;
        const char* expectedNode; // the node the app's device makes, if it opens
        int windowWithinMs;
    };

    // Without PipeWire's libjack no JACK server answers, and JUCE's ALSA device opens PipeWire's
    // PCM, which WirePlumber links. With it, the JACK device type is preferred on a first start,
    // also where ALSA clients would never be scheduled. With neither a JACK server nor a session
    // manager, ALSA's capture stream is never fed: the device must fail to start (JUCE waits 5 s
    // for its first callback) and close again, and the app must come up without it and quit
    // cleanly, rather than end in a forced kill of the stalled audio thread.
    const Case cases[] = {
        { "ALSA on PipeWire's PCM, WirePlumber linking", true, false, "ALSA Playback", 5000 },
        { "JACK through PipeWire's libjack, WirePlumber running", true, true, "Corvane", 5000 },
        { "JACK through PipeWire's libjack, no session manager", false, true, "Corvane", 5000 },
        { "ALSA on PipeWire's PCM, no session manager", false, false, nullptr, 10000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempHome home;
        PipeWireServer::Options options;
        options.sessionManager = c.sessionManager;
        PipeWireServer pipewire (options);
        ASSERT_TRUE (pipewire.isRunning()) << pipewire.getError();

        const auto log = home.getHome().getChildFile ("app.log");
        auto app = launch (c.pipeWireJackLibrary ? pipeWireJack.getFullPathName() : juce::String(), log);
        ASSERT_TRUE (app.started());

        const auto start = juce::Time::getMillisecondCounterHiRes();
        const bool window = waitUntil ([&] { return hasWindow (app); }, c.windowWithinMs);
        const auto windowSeconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        EXPECT_TRUE (window) << "no window within " << c.windowWithinMs << " ms\n"
                             << log.loadFileAsString();

        juce::StringArray nodes;
        if (c.expectedNode != nullptr)
            EXPECT_TRUE (waitUntil ([&] { return (nodes = nodesOf (pipewire, app.getPid())).contains (c.expectedNode); }, 5000))
                << "the app's nodes: " << nodes.joinIntoString (", ");
        else
            EXPECT_TRUE ((nodes = nodesOf (pipewire, app.getPid())).isEmpty()) << "a device that never started is still open: " << nodes.joinIntoString (", ");

        const auto quitStart = juce::Time::getMillisecondCounterHiRes();
        app.interruptAndWait (5000);
        int status = app.shellStatus();
        std::printf ("first start: %s: window after %.2f s, nodes [%s], exit %d after %.2f s\n", c.name, windowSeconds,
                     nodes.joinIntoString (", ").toRawUTF8(), status, (juce::Time::getMillisecondCounterHiRes() - quitStart) / 1000.0);
        const auto output = log.loadFileAsString();
#if defined(__SANITIZE_ADDRESS__)
        // ALSA unloads PipeWire's plugin when the device closes, so LeakSanitizer reports what
        // the plugin kept with no module to suppress it by; the exit status then says 1 for it.
        if (! c.pipeWireJackLibrary && status == 1 && output.contains ("ERROR: LeakSanitizer") && ! output.contains ("ERROR: AddressSanitizer"))
            status = 0;
#endif
        EXPECT_EQ (status, 0) << output;
        EXPECT_TRUE (home.getSessionFile().existsAsFile()) << "no session written";
    }
}
