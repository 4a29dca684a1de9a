// Corvane's first start on a PipeWire machine, as the built binary: no saved session, a private
// PipeWire daemon, the app with or without PipeWire's JACK library. The window must come up
// within a few seconds, the device must be PipeWire's, and a SIGINT must end the app cleanly
// with its session written. Then the app as a desktop starts it, through the installed desktop
// entry and the corvane command.
#include "AppProcess.h"
#include "AudioSystems.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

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

//==============================================================================
// Corvane started as a desktop starts it: the Exec line of the desktop entry the install puts
// in share/applications, found on a PATH whose first folder is the install's bin (as /usr/bin
// is), in an environment without LD_LIBRARY_PATH. What it opens must follow the audio system
// that runs: PipeWire's JACK library on a PipeWire desktop without jackd, jackd when it runs,
// and the app's own choice with neither.
namespace
{
    /** `cmake --install` of this build into a scratch prefix, removed again at the end. */
    struct ScratchInstall
    {
        ScratchInstall()
        {
            prefix = juce::File::createTempFile ("").getSiblingFile ("corvane-install-" + juce::String (::getpid()));
            prefix.deleteRecursively();
            const auto result = runCommand ({ CORVANE_CMAKE_COMMAND, "--install", CORVANE_BUILD_DIR, "--prefix", prefix.getFullPathName() }, 120000);

            if (! result.ok())
                error = "cmake --install failed: " + result.output;
        }

        ~ScratchInstall() { prefix.deleteRecursively(); }

        /** The program the desktop entry's Exec line runs, found the way a desktop finds it. */
        juce::File execProgram (juce::String& problem) const
        {
            const auto entry = prefix.getChildFile ("share/applications/org.corvane.Corvane.desktop");
            juce::StringArray lines;
            lines.addLines (entry.loadFileAsString());
            juce::String exec;

            for (auto& line : lines)
                if (line.startsWith ("Exec="))
                    exec = line.fromFirstOccurrenceOf ("=", false, false).trim();

            // Corvane takes no arguments: the line is the command alone.
            if (exec.isEmpty() || exec.containsAnyOf (" \t%"))
            {
                problem = "the desktop entry's Exec line is not a bare command: '" + exec + "'";
                return {};
            }

            if (exec.startsWithChar ('/'))
                return juce::File (exec);

            for (auto& folder : juce::StringArray::fromTokens (path(), ":", ""))
                if (auto f = juce::File (folder).getChildFile (exec); f.existsAsFile())
                    return f;

            problem = "'" + exec + "' is not on " + path();
            return {};
        }

        juce::String path() const
        {
            return prefix.getChildFile ("bin").getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
        }

        juce::File prefix;
        juce::String error;
    };

    /** The device type the saved session names ("" when it names none). */
    juce::String savedDeviceType (const TempHome& home)
    {
        const auto session = juce::JSON::parse (home.getSessionFile());
        const auto xml = juce::parseXML (session["device"].toString());
        return xml != nullptr ? xml->getStringAttribute ("deviceType") : juce::String();
    }

    /** The libjack a running process has loaded ("" when none). */
    juce::String loadedLibjack (pid_t pid)
    {
        juce::StringArray maps;
        maps.addLines (juce::File ("/proc/" + juce::String (pid) + "/maps").loadFileAsString());

        for (auto& line : maps)
            if (line.contains ("libjack.so"))
                return line.fromFirstOccurrenceOf ("/", true, false).trim();

        return {};
    }

    /** One variable of a running process's environment ("" when unset). */
    juce::String environmentOf (pid_t pid, const juce::String& name)
    {
        juce::MemoryBlock block;
        juce::File ("/proc/" + juce::String (pid) + "/environ").loadFileAsData (block);
        const auto* data = static_cast<const char*> (block.getData());
        const std::string prefix = (name + "=").toStdString();

        for (size_t at = 0; at < block.getSize();)
        {
            const std::string entry (data + at, ::strnlen (data + at, block.getSize() - at));

            if (entry.rfind (prefix, 0) == 0)
                return juce::String (entry.substr (prefix.size()));

            at += entry.size() + 1;
        }

        return {};
    }
} // namespace

TEST (DesktopEntry, ExecLineOpensJackThroughPipeWireWithoutJackdTheRunningJackdOtherwiseAndLeavesTheChoiceToTheAppWithNeither)
{
    ASSERT_TRUE (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()) << "run under xvfb-run";
    ASSERT_TRUE (pipeWireJack.getChildFile ("libjack.so.0").exists()) << "PipeWire's libjack is missing (bash scripts/setup.sh --test installs pipewire-jack)";

    const ScratchInstall install;
    ASSERT_TRUE (install.error.isEmpty()) << install.error;
    juce::String problem;
    const auto program = install.execProgram (problem);
    ASSERT_TRUE (program.existsAsFile()) << problem;

    enum class System
    {
        pipeWire,
        pipeWireAndJackd,
        neither
    };

    struct Case
    {
        const char* name;
        System system;
    };

    const Case cases[] = {
        { "PipeWire desktop (WirePlumber), no jackd", System::pipeWire },
        { "PipeWire desktop (WirePlumber) with a jackd running", System::pipeWireAndJackd },
        { "neither PipeWire nor jackd", System::neither },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempHome home;
        std::optional<PipeWireServer> pipewire;
        std::optional<JackServer> jackd;

        if (c.system != System::neither)
        {
            PipeWireServer::Options options;
            options.sessionManager = true;
            pipewire.emplace (options);
            ASSERT_TRUE (pipewire->isRunning()) << pipewire->getError();
        }

        if (c.system == System::pipeWireAndJackd)
        {
            jackd.emplace();
            ASSERT_TRUE (jackd->isRunning());
        }

        AppProcess::Options options;
        options.binary = program;
        options.log = home.getHome().getChildFile ("app.log");
        options.unset = { "LD_LIBRARY_PATH" };
        options.environment = { "PATH=" + install.path().toStdString() };
        // Without jackd, a server name no one uses, so a JACK server elsewhere on this
        // machine (under the default name) is not mistaken for the user's.
        options.jackServer = jackd ? jackd->getName() : "corvane_test_nojackd_" + std::to_string (::getpid());

        if (c.system == System::neither)
        {
            // A runtime folder with no PipeWire socket in it.
            const auto runtime = home.getHome().getChildFile ("runtime");
            runtime.createDirectory();
            options.environment.push_back ("XDG_RUNTIME_DIR=" + runtime.getFullPathName().toStdString());
        }

        if (std::getenv ("LSAN_OPTIONS") == nullptr)
            options.environment.push_back (std::string ("LSAN_OPTIONS=suppressions=") + CORVANE_PIPEWIRE_LSAN_SUPPRESSIONS);

        AppProcess app (options);
        ASSERT_TRUE (app.started());
        const bool window = waitUntil ([&] { return hasWindow (app); }, c.system == System::neither ? 15000 : 10000);
        EXPECT_TRUE (window) << app.log();

        const auto libjack = loadedLibjack (app.getPid());
        const auto libraryPath = environmentOf (app.getPid(), "LD_LIBRARY_PATH");
        juce::StringArray nodes, jackClients;

        if (c.system == System::pipeWire)
        {
            EXPECT_TRUE (waitUntil ([&] { return (nodes = nodesOf (*pipewire, app.getPid())).contains ("Corvane"); }, 5000))
                << "no JACK client \"Corvane\" in PipeWire's graph; the app's nodes: " << nodes.joinIntoString (", ")
                << "; its libjack: " << libjack;
            EXPECT_TRUE (libjack.startsWith (pipeWireJack.getFullPathName())) << "libjack: " << libjack;
        }
        else if (c.system == System::pipeWireAndJackd)
        {
            EXPECT_TRUE (waitUntil ([&] { return ! jackd->openClients ("Corvane").empty(); }, 5000)) << "no client Corvane on " << jackd->getName();
            nodes = nodesOf (*pipewire, app.getPid());
            EXPECT_TRUE (nodes.isEmpty()) << "with jackd running the app is in PipeWire's graph too: " << nodes.joinIntoString (", ");
            EXPECT_FALSE (libjack.contains ("pipewire")) << "libjack: " << libjack;
            EXPECT_TRUE (libraryPath.isEmpty()) << "LD_LIBRARY_PATH=" << libraryPath;
        }
        else
        {
            // The launcher changes nothing: the app runs as if started directly.
            EXPECT_TRUE (libraryPath.isEmpty()) << "LD_LIBRARY_PATH=" << libraryPath;
            EXPECT_FALSE (libjack.contains ("pipewire")) << "libjack: " << libjack;
        }

        app.interruptAndWait (10000);
        const int status = app.shellStatus();
        std::printf ("desktop entry: %s: libjack %s, LD_LIBRARY_PATH '%s', nodes [%s], session device type '%s', exit %d\n", c.name,
                     libjack.toRawUTF8(), libraryPath.toRawUTF8(), nodes.joinIntoString (", ").toRawUTF8(),
                     savedDeviceType (home).toRawUTF8(), status);
        EXPECT_EQ (status, 0) << app.log();
        ASSERT_TRUE (home.getSessionFile().existsAsFile()) << "no session written";

        // A first start saves no device: the session names one only once the user has picked
        // it (the device manager has no explicit setup before). Where it names one, it is JACK.
        if (c.system != System::neither)
        {
            EXPECT_TRUE (savedDeviceType (home).isEmpty() || savedDeviceType (home) == "JACK") << home.getSessionFile().loadFileAsString();
        }
    }
}
