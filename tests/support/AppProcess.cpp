/*
 * Launches the app as a Child built from the options, after seeding a session under its HOME, and
 * then drives and inspects that child from outside. It uses xdotool to find the window and its
 * geometry, an Xlib client message to close it, signals and wait statuses to learn how it ended,
 * and /proc to find its UDP sockets. The log file is emptied before the child starts, so
 * everything in it comes from this run.
 */
#include "AppProcess.h"

#include "TestSupport.h"

#include <X11/Xlib.h>
#include <csignal>
#include <sys/wait.h>

namespace corvane::test
{
    namespace
    {
        Child startApp (const AppProcess::Options& o)
        {
            if (o.session.has_value())
            {
                // An empty home falls back to this process's HOME. If there is neither, or the
                // session cannot be written, an empty Child is returned, and started() then
                // reports false.
                const auto home = o.home != juce::File() ? o.home : juce::File (juce::SystemStats::getEnvironmentVariable ("HOME", {}));

                if (home == juce::File() || ! o.session->writeTo (home))
                    return {};
            }

            std::vector<std::string> args;

            // With a namespace, the binary becomes the last argument of `ip netns exec`, and ip is
            // located through findExecutable.
            if (o.netns.isNotEmpty())
                args = { findExecutable ("ip").toStdString(), "netns", "exec", o.netns.toStdString() };

            args.push_back (o.binary.getFullPathName().toStdString());

            Child::Options spawn;
            spawn.environment = o.environment;
            spawn.unset = o.unset;
            spawn.logPath = o.log.getFullPathName().toStdString();

            // HOME is overridden only when a home is given; otherwise the app inherits this
            // process's HOME, the same one the session was written under.
            if (o.home != juce::File())
                spawn.environment.push_back ("HOME=" + o.home.getFullPathName().toStdString());

            if (o.display.isNotEmpty())
                spawn.environment.push_back ("DISPLAY=" + o.display.toStdString());

            if (! o.jackServer.empty())
                spawn.environment.push_back ("JACK_DEFAULT_SERVER=" + o.jackServer);

            return Child (args, spawn);
        }

        juce::File createdLog (const juce::File& log)
        {
            log.getParentDirectory().createDirectory();
            log.deleteFile();
            return log;
        }
    } // namespace

    // logFile is declared before child, so createdLog deletes the old log before startApp spawns
    // the app. Swapping the two members would delete the new process's log.
    AppProcess::AppProcess (const Options& options)
        : logFile (createdLog (options.log))
        , child (startApp (options))
    {
    }

    juce::String AppProcess::findWindow() const
    {
        // --all: by default xdotool takes a window that meets any one condition, which would
        // find every Corvane window on the display.
        auto ids = juce::StringArray::fromLines (
            commandOutput ({ "xdotool", "search", "--all", "--onlyvisible", "--pid", juce::String (getPid()), "--name", "^Corvane$" }).trim());
        ids.removeEmptyStrings();
        // No window and several windows both give "", so a caller never acts on an ambiguous
        // match.
        return ids.size() == 1 ? ids[0] : juce::String();
    }

    juce::String AppProcess::waitForWindow (int timeoutMs)
    {
        juce::String id;
        waitUntil ([&] {
            id = findWindow();
            // Stops early once the process has ended, returning "" instead of waiting out the
            // timeout.
            return id.isNotEmpty() || ! isRunning();
        },
                   timeoutMs);
        return id;
    }

    std::optional<int> AppProcess::interruptAndWait (int timeoutMs)
    {
        if (! child.signal (SIGINT))
            return std::nullopt;

        child.waitForExit (timeoutMs);
        return child.getExitCode();
    }

    std::optional<int> AppProcess::closeWindowAndWait (const juce::String& windowId, int timeoutMs)
    {
        Display* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return std::nullopt;

        const auto window = static_cast<Window> (windowId.getLargeIntValue());
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long> (XInternAtom (display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent (display, window, False, NoEventMask, &event);
        // XSync pushes the event to the server before the connection closes. XOpenDisplay(nullptr)
        // uses this process's DISPLAY, not Options::display.
        XSync (display, False);
        XCloseDisplay (display);

        child.waitForExit (timeoutMs);
        return child.getExitCode();
    }

    int AppProcess::shellStatus()
    {
        if (isRunning())
            return -1;

        const auto status = child.getWaitStatus().value_or (0);
        // For example, exit code 3 gives 3, and death by SIGKILL (9) gives 137. When there is no
        // wait status at all, 0 is used, which reads as exit code 0.
        return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    }

    bool AppProcess::hasBoundUdpPort (int port) const
    {
        const auto table = juce::File ("/proc/" + juce::String (getPid()) + "/net/udp").loadFileAsString();
        // Rows of this table hold the local port as upper-case hex after a colon, then an all-zero
        // remote address and state 07 for an unconnected socket. Port 8000 gives ":1F40
        // 00000000:0000 07", and port 80 is padded to ":0050".
        const auto needle = ":" + juce::String::toHexString (port).toUpperCase().paddedLeft ('0', 4) + " 00000000:0000 07";
        return table.contains (needle);
    }

    bool AppProcess::logHasSanitizerReport() const { return hasSanitizerReport (log()); }

    //==============================================================================
    WindowGeometry geometryOf (const juce::String& windowId)
    {
        WindowGeometry g;

        for (const auto& line : juce::StringArray::fromLines (commandOutput ({ "xdotool", "getwindowgeometry", "--shell", windowId })))
        {
            // Each line of the --shell output is KEY=value. Other keys are ignored, and any of the
            // four that is missing stays 0.
            const auto key = line.upToFirstOccurrenceOf ("=", false, false);
            const auto value = line.fromFirstOccurrenceOf ("=", false, false).getIntValue();

            if (key == "X")
                g.x = value;
            else if (key == "Y")
                g.y = value;
            else if (key == "WIDTH")
                g.width = value;
            else if (key == "HEIGHT")
                g.height = value;
        }

        return g;
    }
} // namespace corvane::test
