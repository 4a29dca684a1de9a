// Corvane's first start on a PipeWire machine, as the built binary: no saved session, a private
// PipeWire daemon, the app with or without PipeWire's JACK library. The window must come up
// within a few seconds, the device must be PipeWire's, and a SIGINT must end the app cleanly
// with its session written.
#include "AudioSystems.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace corvane::test;

namespace
{
    const juce::File appBinary (CORVANE_APP_PATH);
    const juce::File pipeWireJack (CORVANE_PIPEWIRE_JACK_DIR);

    juce::String runTool (const juce::StringArray& args)
    {
        juce::ChildProcess p;
        return p.start (args) ? p.readAllProcessOutput() : juce::String();
    }

    /** The app with this process's environment, LD_LIBRARY_PATH replaced by `libraryPath`. */
    class App
    {
    public:
        App (const juce::String& libraryPath, const juce::File& log)
        {
            std::vector<std::string> environment;
            for (char** e = environ; *e != nullptr; ++e)
                if (std::string (*e).rfind ("LD_LIBRARY_PATH=", 0) != 0)
                    environment.emplace_back (*e);
            if (libraryPath.isNotEmpty())
                environment.push_back ("LD_LIBRARY_PATH=" + libraryPath.toStdString());

            // Under the address sanitizer, what PipeWire's client libraries keep at exit is not
            // the app's leak (the app's exit status would say so otherwise).
            if (std::getenv ("LSAN_OPTIONS") == nullptr)
                environment.push_back (std::string ("LSAN_OPTIONS=suppressions=") + CORVANE_PIPEWIRE_LSAN_SUPPRESSIONS);

            std::vector<char*> envp;
            for (auto& e : environment)
                envp.push_back (e.data());
            envp.push_back (nullptr);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, log.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);
            const auto path = appBinary.getFullPathName();
            char* argv[] = { const_cast<char*> (path.toRawUTF8()), nullptr };

            if (posix_spawn (&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0)
                pid = -1;

            posix_spawn_file_actions_destroy (&actions);
        }

        ~App()
        {
            if (pid > 0 && ! exited)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
            }
        }

        /** The window is up with its content: the main component sets the size last in its
            constructor, after the device is open. (JUCE puts the window itself on the display
            before its content exists.) */
        bool hasWindow() const
        {
            const auto id = runTool ({ "xdotool", "search", "--onlyvisible", "--pid", juce::String (pid), "--name", "^Corvane$" }).trim();
            return id.isNotEmpty() && ! id.containsChar ('\n')
                   && runTool ({ "xdotool", "getwindowgeometry", id }).contains ("Geometry: 1040x720");
        }

        /** SIGINT, then the exit status within `timeoutMs` (-1: still running; 128+n: signal n). */
        int interruptAndWait (int timeoutMs)
        {
            ::kill (pid, SIGINT);
            int status = 0;
            exited = waitUntil ([&] { return ::waitpid (pid, &status, WNOHANG) == pid; }, timeoutMs);

            if (! exited)
                return -1;

            return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        }

        pid_t pid = -1;
        bool exited = false;
    };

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
        App app (c.pipeWireJackLibrary ? pipeWireJack.getFullPathName() : juce::String(), log);
        ASSERT_GT (app.pid, 0);

        const auto start = juce::Time::getMillisecondCounterHiRes();
        const bool window = waitUntil ([&] { return app.hasWindow(); }, c.windowWithinMs);
        const auto windowSeconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        EXPECT_TRUE (window) << "no window within " << c.windowWithinMs << " ms\n"
                             << log.loadFileAsString();

        juce::StringArray nodes;
        if (c.expectedNode != nullptr)
            EXPECT_TRUE (waitUntil ([&] { return (nodes = nodesOf (pipewire, app.pid)).contains (c.expectedNode); }, 5000))
                << "the app's nodes: " << nodes.joinIntoString (", ");
        else
            EXPECT_TRUE ((nodes = nodesOf (pipewire, app.pid)).isEmpty()) << "a device that never started is still open: " << nodes.joinIntoString (", ");

        const auto quitStart = juce::Time::getMillisecondCounterHiRes();
        int status = app.interruptAndWait (5000);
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
