/*
 * Starts long-lived programs by fork and execve, and runs short commands through
 * juce::ChildProcess. A Child builds its whole argv and environment before forking, so the forked
 * side only redirects descriptors and execs. The parent then tracks the PID until a wait status is
 * stored. release() kills and reaps anything still running when the object goes or is overwritten
 * by a move. Command reads output on a helper thread while the caller waits with a deadline.
 */
#include "ChildProcess.h"

#include "TestSupport.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace corvane::test
{
    juce::String findExecutable (const juce::String& name)
    {
        // The appended ":/usr/sbin:/sbin" finds ip and tc even when PATH leaves those folders out;
        // the default list applies only when PATH is unset.
        const auto path = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/sbin:/usr/bin:/sbin:/bin") + ":/usr/sbin:/sbin";

        // The empty entry that "/a::/b" yields is skipped by the isNotEmpty() check, so an empty
        // segment never resolves against the current folder.
        for (auto dir : juce::StringArray::fromTokens (path, ":", ""))
            if (auto f = juce::File (dir).getChildFile (name); dir.isNotEmpty() && f.existsAsFile())
                return f.getFullPathName();

        return {};
    }

    //==============================================================================
    namespace
    {
        // An entry without '=' gives the whole entry as its name, because find returns npos and
        // substr then runs to the end.
        std::string nameOf (const std::string& entry) { return entry.substr (0, entry.find ('=')); }
    } // namespace

    Child::Child (const std::vector<std::string>& args, const Options& options)
        : group (options.ownProcessGroup)
    {
        if (args.empty())
            return;

        std::vector<std::string> env;

        // An inherited entry is dropped when an override has the same name or the name is in
        // `unset`; overrides are appended afterwards. So FOO=1 inherited with FOO=2 in
        // options.environment leaves only FOO=2.
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            const auto name = nameOf (entry);
            const auto sameName = [&] (const std::string& x) { return nameOf (x) == name; };

            if (std::none_of (options.environment.begin(), options.environment.end(), sameName)
                && std::find (options.unset.begin(), options.unset.end(), name) == options.unset.end())
                env.push_back (entry);
        }

        env.insert (env.end(), options.environment.begin(), options.environment.end());

        std::vector<std::string> argsCopy (args);

        if (argsCopy[0].find ('/') == std::string::npos)
            if (const auto found = findExecutable (argsCopy[0]); found.isNotEmpty())
                argsCopy[0] = found.toStdString();

        // The pointers point into argsCopy and env, which must not change until execve. Building
        // them here keeps allocation out of the forked child.
        std::vector<char*> argv, envp;
        for (auto& a : argsCopy)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        for (auto& e : env)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        // With pipes and no log path, error output stays on the test's own stderr.
        const bool keepErrorOutput = options.pipes && options.logPath.empty();
        const auto logPath = options.logPath.empty() ? std::string ("/dev/null") : options.logPath;
        int in[2] = { -1, -1 }, out[2] = { -1, -1 };

        // O_CLOEXEC keeps the parent's pipe ends out of the exec'd program, while dup2 gives the
        // child copies without that flag. On failure pid stays -1, so started() is false.
        if (options.pipes && (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0))
            return;

        const pid_t parent = ::getpid();
        pid = ::fork();

        if (pid == 0)
        {
            // If the test process dies without running its destructors, take the child along;
            // a parent that died before this line would never send the signal.
            ::prctl (PR_SET_PDEATHSIG, SIGKILL);

            // A parent that died before prctl leaves the child reparented, so it quits rather than
            // run unowned.
            if (::getppid() != parent)
                ::_exit (1);

            if (options.ownProcessGroup)
                ::setpgid (0, 0);

            const int log = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

            if (options.pipes)
            {
                ::dup2 (in[0], STDIN_FILENO);
                ::dup2 (out[1], STDOUT_FILENO);
            }
            else
            {
                ::dup2 (log, STDOUT_FILENO);
            }

            // execve does not search PATH, so argv[0] must already be a path. A failed exec ends
            // with 127.
            if (! keepErrorOutput)
                ::dup2 (log, STDERR_FILENO);

            ::execve (argv[0], argv.data(), envp.data());
            ::_exit (127);
        }

        // The parent closes the child's ends so that end-of-file reaches each side. If the fork
        // failed, it closes its own ends too.
        if (options.pipes)
        {
            ::close (in[0]);
            ::close (out[1]);

            if (pid > 0)
            {
                input = in[1];
                output = out[0];
            }
            else
            {
                ::close (in[1]);
                ::close (out[0]);
            }
        }

        if (pid < 0)
            pid = -1;
    }

    Child::~Child() { release(); }

    // The moved-from object gets pid -1, so its destructor neither kills nor reaps the process.
    Child::Child (Child&& other) noexcept
        : pid (std::exchange (other.pid, -1))
        , group (other.group)
        , waitStatus (other.waitStatus)
        , input (std::exchange (other.input, -1))
        , output (std::exchange (other.output, -1))
    {
    }

    Child& Child::operator= (Child&& other) noexcept
    {
        if (this != &other)
        {
            // Any process this object still owns is killed before it takes over the other's.
            release();
            pid = std::exchange (other.pid, -1);
            group = other.group;
            waitStatus = other.waitStatus;
            input = std::exchange (other.input, -1);
            output = std::exchange (other.output, -1);
        }

        return *this;
    }

    void Child::release()
    {
        closeInput();

        if (output >= 0)
            ::close (std::exchange (output, -1));

        // An already reaped PID is skipped; a negative PID signals the whole group, and waitpid
        // removes the zombie.
        if (pid > 0 && ! waitStatus.has_value())
        {
            ::kill (group ? -pid : pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }

        pid = -1;
    }

    void Child::closeInput()
    {
        if (input >= 0)
            ::close (std::exchange (input, -1));
    }

    bool Child::isRunning()
    {
        int status = 0;

        // The status is stored on the first reap, because waiting on an already reaped PID again
        // would fail.
        if (pid > 0 && ! waitStatus.has_value() && ::waitpid (pid, &status, WNOHANG) == pid)
            waitStatus = status;

        return pid > 0 && ! waitStatus.has_value();
    }

    std::optional<int> Child::getExitCode() const
    {
        if (! waitStatus.has_value() || ! WIFEXITED (*waitStatus))
            return std::nullopt;

        return WEXITSTATUS (*waitStatus);
    }

    bool Child::signal (int signalNumber)
    {
        if (! isRunning())
            return false;

        return ::kill (group ? -pid : pid, signalNumber) == 0;
    }

    bool Child::waitForExit (int timeoutMs)
    {
        return waitUntil ([this] { return ! isRunning(); }, timeoutMs);
    }

    void Child::stop (int signalNumber, int graceMs)
    {
        if (! isRunning())
            return;

        signal (signalNumber);

        // After the grace period, the blocking waitpid stores the status, so isRunning() is false
        // afterwards.
        if (! waitForExit (graceMs))
        {
            ::kill (group ? -pid : pid, SIGKILL);
            int status = 0;
            ::waitpid (pid, &status, 0);
            waitStatus = status;
        }
    }

    //==============================================================================
    Command::Command (const juce::StringArray& command, bool withStdErr)
    {
        startedOk = process.start (command, juce::ChildProcess::wantStdOut | (withStdErr ? juce::ChildProcess::wantStdErr : 0));
    }

    CommandResult Command::finish (int timeoutMs)
    {
        CommandResult r;

        if (! startedOk)
            return r;

        // The helper thread drains the pipe while this thread waits, so a chatty command cannot
        // block on a full pipe. It is joined before r is returned.
        std::thread reader ([&] { r.output = process.readAllProcessOutput(); });
        const bool ended = process.waitForProcessToFinish (timeoutMs);

        if (! ended)
            process.kill();

        reader.join();
        // A killed command reports -1 whatever code it died with.
        r.exitCode = ended ? static_cast<int> (process.getExitCode()) : -1;
        return r;
    }

    CommandResult runCommand (const juce::StringArray& command, int timeoutMs, bool withStdErr)
    {
        return Command (command, withStdErr).finish (timeoutMs);
    }

    juce::String commandOutput (const juce::StringArray& command, int timeoutMs)
    {
        const auto r = runCommand (command, timeoutMs, false);
        return r.ok() ? r.output : juce::String();
    }
} // namespace corvane::test
