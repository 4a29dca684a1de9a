#pragma once

// Child processes for the tests: long-lived ones (servers, the app, the JACK probe) that die
// with the test process and are stopped by their own PID, and short commands run to
// completion with a deadline.

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::test
{
    /** The full path of a program on PATH, or in /usr/sbin and /sbin (ip, tc), or "". */
    juce::String findExecutable (const juce::String& name);

    //==============================================================================
    /** A process started from the test: forked, with PR_SET_PDEATHSIG so it dies with the test
        process even when no destructor runs. Everything it needs is built before the fork (after
        it, only async-signal-safe calls). A child still running when this goes is killed and
        reaped, so a failing test leaves nothing behind.
    */
    class Child
    {
    public:
        struct Options
        {
            /** VAR=value entries added to this process's environment, or replacing an entry. */
            std::vector<std::string> environment;
            /** Names left out of the child's environment. */
            std::vector<std::string> unset;
            /** Where its output goes (its error output only, with `pipes`); "" discards it, or
                with `pipes` leaves its error output on the test's own. */
            std::string logPath;
            /** Its standard input and output through pipes (see getInput(), getOutput()). */
            bool pipes = false;
            /** A process group of its own, so stop() reaches what it starts in turn. */
            bool ownProcessGroup = false;
        };

        Child() = default;
        /** Starts `args` (args[0] found on PATH when it has no '/'); check started(). */
        Child (const std::vector<std::string>& args, const Options& options);
        ~Child();

        Child (Child&& other) noexcept;
        Child& operator= (Child&& other) noexcept;

        bool started() const noexcept { return pid > 0; }
        pid_t getPid() const noexcept { return pid; }

        /** Whether it still runs (reaps it once it has ended). */
        bool isRunning();

        /** Its wait status once it has ended. */
        std::optional<int> getWaitStatus() const noexcept { return waitStatus; }

        /** Its exit code once it has exited normally; nothing while it runs or after a signal. */
        std::optional<int> getExitCode() const;

        /** Sends `signal` to it (to its group, with ownProcessGroup); false when it has ended. */
        bool signal (int signalNumber);

        /** Waits for its end, pumping the message loop on the message thread; false on a timeout. */
        bool waitForExit (int timeoutMs);

        /** Sends `signalNumber`, gives it `graceMs` to end, then SIGKILL; reaps it either way. A
            JACK server or client killed outright keeps its entry in JACK's machine-wide registry
            (eight servers at most), so whatever talks to JACK gets time to leave cleanly. */
        void stop (int signalNumber, int graceMs);

        /** The write end of its standard input and the read end of its standard output (pipes). */
        int getInput() const noexcept { return input; }
        int getOutput() const noexcept { return output; }

        /** Closes the write end of its standard input (an end of input for the child). */
        void closeInput();

    private:
        void release();

        pid_t pid = -1;
        bool group = false;
        std::optional<int> waitStatus;
        int input = -1, output = -1;

        JUCE_DECLARE_NON_COPYABLE (Child)
    };

    //==============================================================================
    /** What a command run to completion left: its exit code (-1 when it did not start, did not
        end in time or died by a signal) and its output. */
    struct CommandResult
    {
        int exitCode = -1;
        juce::String output;
        bool ok() const { return exitCode == 0; }
    };

    /** A command started now and finished later, so a test can act while it runs. Its output is
        read on a thread of its own while it runs, so a command that writes a lot never blocks
        on a full pipe; one that outlives the deadline is killed. */
    class Command
    {
    public:
        /** `withStdErr` merges its error output into the result's output. */
        explicit Command (const juce::StringArray& command, bool withStdErr = true);

        /** Waits for the end (killing it after `timeoutMs`) and collects its output. */
        CommandResult finish (int timeoutMs);

    private:
        juce::ChildProcess process;
        bool startedOk = false;
    };

    /** Runs a command to completion. */
    CommandResult runCommand (const juce::StringArray& command, int timeoutMs = 20000, bool withStdErr = true);

    /** The standard output of a command that succeeded, "" otherwise (for tools whose failure
        means "nothing found", such as xdotool search). */
    juce::String commandOutput (const juce::StringArray& command, int timeoutMs = 10000);
} // namespace corvane::test
