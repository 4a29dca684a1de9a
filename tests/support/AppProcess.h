#pragma once

// The built Corvane binary as a process: its own HOME, display and JACK server when asked,
// optionally inside a network namespace, its output in a log file. Windows are found with
// xdotool; a run ends with SIGINT (Corvane's normal quit) or with the window manager's close
// request, as a user's click on the title bar's close button sends it.

#include "ChildProcess.h"
#include "SessionSeed.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::test
{
    class AppProcess
    {
    public:
        struct Options
        {
            juce::File binary;
            /** Its standard and error output. */
            juce::File log;
            /** HOME for the app ("": this process's), so its session is the test's own. */
            juce::File home;
            /** A session written under that HOME before the app starts. */
            std::optional<SessionSeed> session;
            /** The X display ("": this process's DISPLAY). */
            juce::String display;
            /** The JACK server it opens its device on ("": this process's JACK_DEFAULT_SERVER). */
            std::string jackServer;
            /** A network namespace to run it in (through `ip netns exec`). */
            juce::String netns;
            /** More VAR=value entries, and names left out of its environment. */
            std::vector<std::string> environment, unset;
        };

        /** Starts the app; check started() (false also when the session could not be written). */
        explicit AppProcess (const Options& options);

        bool started() const noexcept { return child.started(); }
        pid_t getPid() const noexcept { return child.getPid(); }
        bool isRunning() { return child.isRunning(); }

        /** The visible window of this process titled "Corvane", or "" while there is none. */
        juce::String findWindow() const;

        /** Waits for findWindow() (or the end of the process); the window or "". */
        juce::String waitForWindow (int timeoutMs = 30000);

        /** Sends SIGINT and waits for the exit; the exit code, or nothing on a timeout or a
            death by signal. */
        std::optional<int> interruptAndWait (int timeoutMs = 30000);

        /** Asks the window to close as a window manager does (a WM_PROTOCOLS client message
            with WM_DELETE_WINDOW) and waits for the exit; the exit code, or nothing on a
            timeout or a death by signal. */
        std::optional<int> closeWindowAndWait (const juce::String& windowId, int timeoutMs = 30000);

        /** How it ended, as a shell reports it: the exit code, 128 + n after signal n, or -1
            while it runs. */
        int shellStatus();

        /** Whether it has a UDP socket bound to `port`, read from its own view of the network,
            so this works inside a namespace too. */
        bool hasBoundUdpPort (int port) const;

        juce::String log() const { return logFile.loadFileAsString(); }

        /** Any report of AddressSanitizer, UBSan, LeakSanitizer or JUCE's leak detector. */
        bool logHasSanitizerReport() const;

    private:
        juce::File logFile;
        Child child;
    };

    //==============================================================================
    struct WindowGeometry
    {
        int x = 0, y = 0, width = 0, height = 0;
    };

    /** Where a window is and how large, as xdotool reports it. */
    WindowGeometry geometryOf (const juce::String& windowId);
} // namespace corvane::test
