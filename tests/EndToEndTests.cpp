// Corvane end to end, as a user runs it: two app processes, each on its own JACK dummy server
// with its own HOME and a seeded session, on the test run's X display. The project's JACK test
// client feeds each app's first input and records its first output sample by sample. A sends
// its input to B and B sends its input back to A, either through a UDP relay of the test's own
// on 127.0.0.1 (which can drop, duplicate or swap datagrams on demand) or, where the machine
// allows it, between two network namespaces joined by a veth pair.
//
// The recorded output is cut into device blocks and every block is named: silence, an exact
// block of the signal fed in on the other side (16-bit coded: trunc(x * 32767) / 32768), or
// garbage. Assertions are about that sequence of blocks, never about wall-clock time.
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <numeric>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

extern char** environ;

using namespace corvane::test;

namespace
{
    const juce::File appBinary { CORVANE_APP_PATH };
    const juce::File probeBinary { CORVANE_JACK_PROBE_PATH };
    const juce::File artifacts { CORVANE_TEST_ARTIFACTS };

    constexpr int period = 128;
    constexpr std::uint32_t datagramMagic = 0x43525631;

    //==============================================================================
    // The signal and what comes out of the far side.

    /** A test signal: every block unique and never silent. Each value sits halfway between two
        16-bit codes, so no float rounding, here or in the app, can move it across a code.
    */
    struct TestSignal
    {
        int blocks = 0;
        std::vector<float> samples;      // what goes in, block-aligned
        std::vector<std::int16_t> codes; // trunc(x * 32767) of every sample
        std::vector<float> player;       // leadIn blocks of silence, then the samples
        int leadInBlocks = 0;
    };

    TestSignal makeSignal (unsigned seed, int blocks, int leadInBlocks = 64)
    {
        TestSignal s;
        s.blocks = blocks;
        s.leadInBlocks = leadInBlocks;
        std::mt19937 rng (seed);
        std::uniform_int_distribution<int> code (-30000, 30000);

        for (int i = 0; i < blocks * period; ++i)
        {
            const int m = code (rng);
            const auto x = static_cast<float> ((m + 0.5) / 32767.0);
            s.samples.push_back (x);
            s.codes.push_back (static_cast<std::int16_t> (std::trunc (static_cast<double> (x) * 32767.0)));
        }

        s.player.assign (static_cast<std::size_t> (leadInBlocks * period), 0.0f);
        s.player.insert (s.player.end(), s.samples.begin(), s.samples.end());
        return s;
    }

    constexpr int silentBlock = -1;
    constexpr int garbageBlock = -2;

    /** A recording cut into device blocks, each named by the signal block it carries exactly,
        or silentBlock, or garbageBlock.
    */
    struct Playout
    {
        std::vector<int> blocks;

        /** Signal blocks in the order they were played. */
        std::vector<int> delivered() const
        {
            std::vector<int> d;
            for (int b : blocks)
                if (b >= 0)
                    d.push_back (b);
            return d;
        }

        int count (int kind) const { return static_cast<int> (std::count (blocks.begin(), blocks.end(), kind)); }

        /** Position in the recording of each played signal block (the first time it played). */
        std::map<int, int> positions() const
        {
            std::map<int, int> p;
            for (int i = 0; i < static_cast<int> (blocks.size()); ++i)
                if (blocks[(size_t) i] >= 0)
                    p.emplace (blocks[(size_t) i], i);
            return p;
        }

        /** Silent blocks between the first and the last played signal block. */
        int silentInside() const
        {
            const auto first = std::find_if (blocks.begin(), blocks.end(), [] (int b) { return b >= 0; });
            const auto last = std::find_if (blocks.rbegin(), blocks.rend(), [] (int b) { return b >= 0; });

            if (first == blocks.end())
                return 0;

            return static_cast<int> (std::count (first, last.base(), silentBlock));
        }

        /** Whether the recording plays `expected` in order and whole, except for blocks the
            receiver skipped as stale delay. It skips only a backlog that no block needed for
            a whole second, so every block left out comes right after a second of blocks
            played without a break (the silence before the first block counts: it is the
            player's lead-in, sent like any other block), unless the recording is not that
            long yet.
        */
        ::testing::AssertionResult playsInOrderSkippingOnlyStaleDelay (const std::vector<int>& expected) const
        {
            constexpr int blocksPerSecond = 48000 / period;
            std::size_t next = 0;
            int unbroken = 0, skipped = 0;
            bool started = false;

            for (std::size_t i = 0; i < blocks.size(); ++i)
            {
                const int b = blocks[i];

                if (b < 0)
                {
                    unbroken = (b == silentBlock && ! started) ? unbroken + 1 : 0;
                    continue;
                }

                started = true;
                const auto found = std::find (expected.begin() + (std::ptrdiff_t) next, expected.end(), b);

                if (found == expected.end())
                    return ::testing::AssertionFailure() << "block " << b << " repeated or out of order: " << describe();

                const auto at = static_cast<std::size_t> (found - expected.begin());

                if (at > next)
                {
                    if (unbroken < blocksPerSecond && unbroken != static_cast<int> (i))
                        return ::testing::AssertionFailure() << (at - next) << " blocks missing before block " << b << " after only "
                                                             << unbroken << " blocks played without a break: " << describe();
                    skipped += static_cast<int> (at - next);
                    unbroken = 0;
                }

                ++unbroken;
                next = at + 1;
            }

            if (next != expected.size())
                return ::testing::AssertionFailure() << "the stream stops before its end: " << describe();

            return ::testing::AssertionSuccess() << skipped << " blocks skipped";
        }

        /** The sequence in compact form for failure messages: runs of consecutive blocks. */
        std::string describe() const
        {
            std::ostringstream out;

            for (std::size_t i = 0; i < blocks.size();)
            {
                const int first = blocks[i];
                std::size_t j = i + 1;

                while (j < blocks.size() && (first >= 0 ? blocks[j] == blocks[j - 1] + 1 : blocks[j] == first))
                    ++j;

                if (first == silentBlock)
                    out << "silence x" << (j - i) << ", ";
                else if (first == garbageBlock)
                    out << "GARBAGE x" << (j - i) << ", ";
                else
                    out << first << ".." << blocks[j - 1] << ", ";

                i = j;
            }

            return out.str();
        }
    };

    /** The most a receiver can skip as stale delay while `blocks` play: at most its 40 ms fill
        limit (15 blocks here), at most once a second. */
    int maxSkippedIn (int blocks) { return (blocks * period / 48000 + 1) * (48000 * 40 / 1000 / period); }

    Playout classify (const std::vector<float>& recording, const TestSignal& signal)
    {
        // Index the signal's blocks by their first three codes; a match is then checked whole.
        std::multimap<std::uint64_t, int> index;
        auto keyOf = [] (const std::int16_t* c) {
            return (static_cast<std::uint64_t> (static_cast<std::uint16_t> (c[0])) << 32)
                   | (static_cast<std::uint64_t> (static_cast<std::uint16_t> (c[1])) << 16)
                   | static_cast<std::uint64_t> (static_cast<std::uint16_t> (c[2]));
        };

        for (int b = 0; b < signal.blocks; ++b)
            index.emplace (keyOf (signal.codes.data() + b * period), b);

        Playout playout;
        std::array<std::int16_t, period> codes {};

        for (std::size_t start = 0; start + period <= recording.size(); start += period)
        {
            bool silent = true, codable = true;

            for (int i = 0; i < period; ++i)
            {
                const float v = recording[start + (size_t) i] * 32768.0f;
                silent = silent && v == 0.0f;
                codable = codable && v == std::trunc (v) && v >= -32768.0f && v <= 32767.0f;
                codes[(size_t) i] = codable ? static_cast<std::int16_t> (v) : 0;
            }

            int name = silent ? silentBlock : garbageBlock;

            if (! silent && codable)
            {
                const auto range = index.equal_range (keyOf (codes.data()));

                for (auto it = range.first; it != range.second; ++it)
                    if (std::equal (codes.begin(), codes.end(), signal.codes.begin() + it->second * period))
                        name = it->second;
            }

            playout.blocks.push_back (name);
        }

        return playout;
    }

    std::vector<int> allBlocks (int count)
    {
        std::vector<int> v ((size_t) count);
        std::iota (v.begin(), v.end(), 0);
        return v;
    }

    //==============================================================================
    // Processes and commands.

    /** Runs a command to completion; its exit code (or -1) and its output. */
    struct CommandResult
    {
        int exitCode = -1;
        juce::String output;
        bool ok() const { return exitCode == 0; }
    };

    CommandResult run (const juce::StringArray& command, int timeoutMs = 20000)
    {
        CommandResult r;
        juce::ChildProcess child;

        if (! child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return r;

        r.output = child.readAllProcessOutput();

        if (child.waitForProcessToFinish (timeoutMs))
            r.exitCode = static_cast<int> (child.getExitCode());
        else
            child.kill();

        return r;
    }

    /** A private HOME holding a seeded Corvane session; removed with the object. */
    class SeededHome
    {
    public:
        struct Routes
        {
            juce::String outputId, inputId;
            juce::String destHost;
            int destPort = 0;
            int listenPort = 0;
        };

        explicit SeededHome (const Routes& r)
            : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("corvane-e2e-home", "", false))
            , routes (r)
        {
            const auto device = juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n")
                                + "<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" audioInputDeviceName=\"system\" "
                                + "audioDeviceRate=\"48000.0\" audioDeviceBufferSize=\"" + juce::String (period) + "\"/>\r\n";

            getSessionFile().getParentDirectory().createDirectory();
            getSessionFile().replaceWithText ("{ \"device\": " + juce::JSON::toString (device) + ", \"routing\": " + routingJson() + " }");
        }

        ~SeededHome() { folder.deleteRecursively(); }

        juce::File getFolder() const { return folder; }
        juce::File getSessionFile() const { return folder.getChildFile (".config/Corvane/session.json"); }

        /** The routing document as seeded, in JUCE's own layout (to compare with what is saved). */
        juce::String routingJson() const
        {
            return juce::JSON::toString (juce::JSON::parse (
                "{ \"outputs\": [ { \"id\": \"" + routes.outputId + "\", \"label\": \"To peer\", \"sourceChannel\": 0, \"destHost\": \""
                + routes.destHost + "\", \"destPort\": " + juce::String (routes.destPort) + ", \"enabled\": true } ],"
                + " \"inputs\": [ { \"id\": \"" + routes.inputId + "\", \"label\": \"From peer\", \"listenPort\": "
                + juce::String (routes.listenPort) + ", \"destChannel\": 0, \"enabled\": true } ] }"));
        }

    private:
        juce::File folder;
        Routes routes;
    };

    juce::String findExecutable (const juce::String& name)
    {
        for (auto dir : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/sbin:/usr/bin:/sbin:/bin") + ":/usr/sbin:/sbin", ":", ""))
            if (auto f = juce::File (dir).getChildFile (name); dir.isNotEmpty() && f.existsAsFile())
                return f.getFullPathName();

        return {};
    }

    /** Starts `args` as a child with `extraEnv` added to (or replacing in) this process's
        environment. The child dies with the test process (PR_SET_PDEATHSIG). Optional pipes
        carry its standard input and output; otherwise its output goes to `logPath`.
    */
    pid_t spawnChild (const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const std::string& logPath,
                      int* stdinWrite = nullptr, int* stdoutRead = nullptr)
    {
        // Everything the child needs is built before fork: after it, only async-signal-safe calls.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            const bool replaced = std::any_of (extraEnv.begin(), extraEnv.end(), [&] (const std::string& x) {
                return entry.compare (0, x.find ('=') + 1, x, 0, x.find ('=') + 1) == 0;
            });

            if (! replaced)
                env.push_back (entry);
        }
        env.insert (env.end(), extraEnv.begin(), extraEnv.end());

        std::vector<std::string> argsCopy (args);
        std::vector<char*> argv, envp;
        for (auto& a : argsCopy)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        for (auto& e : env)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        int in[2] = { -1, -1 }, out[2] = { -1, -1 };
        if (stdinWrite != nullptr && (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0))
            return -1;

        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();

        if (pid == 0)
        {
            ::prctl (PR_SET_PDEATHSIG, SIGKILL);

            if (::getppid() != parent)
                ::_exit (1);

            const int log = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

            if (stdinWrite != nullptr)
            {
                ::dup2 (in[0], STDIN_FILENO);
                ::dup2 (out[1], STDOUT_FILENO);
            }
            else
            {
                ::dup2 (log, STDOUT_FILENO);
            }

            ::dup2 (log, STDERR_FILENO);
            ::execve (argv[0], argv.data(), envp.data());
            ::_exit (127);
        }

        if (stdinWrite != nullptr)
        {
            ::close (in[0]);
            ::close (out[1]);
            *stdinWrite = in[1];
            *stdoutRead = out[0];
        }

        return pid;
    }

    /** Gives the child `graceMs` to exit by itself, then sends SIGKILL; reaps it either way.
        A JACK server or client killed outright leaves its entry in JACK's machine-wide
        registry (eight servers at most), so everything JACK gets time to leave cleanly.
    */
    void reapChild (pid_t pid, int graceMs)
    {
        if (pid <= 0)
            return;

        bool exited = false;
        waitUntil ([&] { return exited = ::waitpid (pid, nullptr, WNOHANG) == pid; }, graceMs);

        if (! exited)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

    /** A private jackd on the dummy backend, asking for real-time scheduling. A dummy server
        without it skips or repeats its clients' cycles on a loaded machine, which loses or
        repeats whole blocks that no app caused; where real time is refused, jackd carries on
        without it and the xrun count tells. Stopped by its PID, and dies with the test process.
    */
    class PrivateJackServer
    {
    public:
        explicit PrivateJackServer (const juce::String& label)
        {
            static int counter = 0;
            name = "corvane_e2e_" + std::to_string (::getpid()) + "_" + std::to_string (counter++);
            artifacts.createDirectory();
            const auto log = artifacts.getChildFile (label + "-jackd.log").getFullPathName().toStdString();
            const juce::File socket ("/dev/shm/jack_" + name + "_" + std::to_string (::getuid()) + "_0");

            // JACK refuses a ninth server on the machine; other test runs may hold the slots
            // for a while, so a server that exits at once is tried again.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);

            while (pid <= 0 && std::chrono::steady_clock::now() < deadline)
            {
                pid = spawnChild ({ findExecutable ("jackd").toStdString(), "-R", "-S", "-n", name, "-d", "dummy", "-r", "48000", "-p",
                                    std::to_string (period), "-C", "2", "-P", "2" },
                                  {}, log);
                bool exited = false;
                waitUntil ([&] { return (exited = ::waitpid (pid, nullptr, WNOHANG) == pid) || socket.exists(); }, 10000);

                if (exited)
                {
                    pid = -1;
                    pumpMessages (500);
                }
            }
        }

        ~PrivateJackServer()
        {
            if (pid <= 0)
                return;

            ::kill (pid, SIGTERM);
            reapChild (pid, 15000);
        }

        const std::string& getName() const noexcept { return name; }

    private:
        std::string name;
        pid_t pid = -1;
    };

    /** One Corvane process with its own HOME and JACK server, optionally inside a network
        namespace. Killed when this object goes, so a failing test leaves nothing running.
    */
    class AppInstance
    {
    public:
        AppInstance (const juce::String& name, const juce::File& home, const std::string& jackServer, const juce::String& netns = {})
            : logFile (artifacts.getChildFile (name + ".log"))
        {
            artifacts.createDirectory();

            std::vector<std::string> args;
            if (netns.isNotEmpty())
                args = { findExecutable ("ip").toStdString(), "netns", "exec", netns.toStdString() };
            args.push_back (appBinary.getFullPathName().toStdString());

            pid = spawnChild (args, { "HOME=" + home.getFullPathName().toStdString(), "JACK_DEFAULT_SERVER=" + jackServer },
                              logFile.getFullPathName().toStdString());
        }

        ~AppInstance()
        {
            if (pid > 0 && ! exitStatus.has_value())
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
            }
        }

        pid_t getPid() const noexcept { return pid; }

        bool isRunning()
        {
            int status = 0;

            if (pid > 0 && ! exitStatus.has_value() && ::waitpid (pid, &status, WNOHANG) == pid)
                exitStatus = status;

            return pid > 0 && ! exitStatus.has_value();
        }

        /** SIGINT (Corvane's normal quit) and wait: the exit code, or nothing on a timeout or a
            death by signal. */
        std::optional<int> interruptAndWait (int timeoutMs = 30000)
        {
            if (! isRunning())
                return std::nullopt;

            ::kill (pid, SIGINT);
            waitUntil ([this] { return ! isRunning(); }, timeoutMs);

            if (! exitStatus.has_value() || ! WIFEXITED (*exitStatus))
                return std::nullopt;

            return WEXITSTATUS (*exitStatus);
        }

        /** Whether the process has a UDP socket bound to `port`, read from its own view of the
            network, so this works inside a namespace too. */
        bool hasBoundUdpPort (int port) const
        {
            const auto table = juce::File ("/proc/" + juce::String (pid) + "/net/udp").loadFileAsString();
            const auto needle = ":" + juce::String::toHexString (port).toUpperCase().paddedLeft ('0', 4) + " 00000000:0000 07";
            return table.contains (needle);
        }

        juce::String log() const { return logFile.loadFileAsString(); }

        /** Any report of AddressSanitizer, UBSan, LeakSanitizer or JUCE's leak detector. */
        bool logHasSanitizerReport() const { return hasSanitizerReport (log()); }

    private:
        juce::File logFile;
        pid_t pid = -1;
        std::optional<int> exitStatus;
    };

    /** The project's JACK test client on one server, in a probe process of its own, driven by
        its line protocol (libjack serves one server per process, and a test needs two).
    */
    class JackProbe
    {
    public:
        JackProbe (const std::string& server, const juce::String& name)
            : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("corvane-e2e-probe", "", false))
        {
            folder.createDirectory();
            artifacts.createDirectory();

            // A probe that died must fail the test, not kill it with SIGPIPE on the next command.
            ::signal (SIGPIPE, SIG_IGN);

            pid = spawnChild ({ probeBinary.getFullPathName().toStdString(), "serve", "--server", server, "--client", "e2e_probe", "--wait-ms", "10000" }, {},
                              artifacts.getChildFile (name + ".log").getFullPathName().toStdString(), &toProbe, &fromProbe);
            greeting = readLine (10000);
        }

        ~JackProbe()
        {
            if (toProbe >= 0)
            {
                call ("quit", 2000);
                ::close (toProbe);
            }

            if (fromProbe >= 0)
                ::close (fromProbe);

            // It leaves its server on "quit" or at the end of its input.
            reapChild (pid, 10000);
            folder.deleteRecursively();
        }

        bool isOpen() const { return greeting.rfind ("ok", 0) == 0; }
        const std::string& getGreeting() const { return greeting; }

        /** One command, one reply line ("" when the probe died or did not answer in time). */
        std::string call (const std::string& command, int timeoutMs = 10000)
        {
            const auto line = command + "\n";

            if (::write (toProbe, line.data(), line.size()) != static_cast<ssize_t> (line.size()))
                return {};

            return readLine (timeoutMs);
        }

        ::testing::AssertionResult wire (int timeoutMs = 30000)
        {
            const auto reply = call ("wire ^Corvane[^:]*:in_1$ ^Corvane[^:]*:out_1$ " + std::to_string (timeoutMs), timeoutMs + 5000);

            if (reply.rfind ("ok", 0) == 0)
                return ::testing::AssertionSuccess();

            return ::testing::AssertionFailure() << "wiring the JACK probe: " << reply;
        }

        /** Plays `signal` and records `frames` frames from the same cycle on. */
        bool start (const std::vector<float>& signal, std::size_t frames)
        {
            const auto file = folder.getChildFile ("signal.raw");
            file.replaceWithData (signal.data(), signal.size() * sizeof (float));
            return call ("start " + file.getFullPathName().toStdString() + " " + std::to_string (frames)) == "ok";
        }

        /** Xruns the server has reported since the probe connected (-1 if it did not answer). */
        int getXruns()
        {
            const auto reply = call ("stats");
            const auto at = reply.find ("xruns=");
            return reply.rfind ("ok", 0) == 0 && at != std::string::npos ? std::atoi (reply.c_str() + at + 6) : -1;
        }

        bool waitForRecording (int timeoutMs) { return call ("wait " + std::to_string (timeoutMs), timeoutMs + 5000) == "ok"; }

        std::vector<float> takeRecording()
        {
            const auto file = folder.getChildFile ("recording.raw");

            if (call ("save " + file.getFullPathName().toStdString(), 20000).rfind ("ok", 0) != 0)
                return {};

            juce::MemoryBlock data;
            file.loadFileAsData (data);
            std::vector<float> recording (data.getSize() / sizeof (float));
            std::memcpy (recording.data(), data.getData(), recording.size() * sizeof (float));
            return recording;
        }

    private:
        std::string readLine (int timeoutMs)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

            for (;;)
            {
                if (const auto newline = pending.find ('\n'); newline != std::string::npos)
                {
                    auto line = pending.substr (0, newline);
                    pending.erase (0, newline + 1);
                    return line;
                }

                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
                pollfd p { fromProbe, POLLIN, 0 };

                if (left <= 0 || ::poll (&p, 1, static_cast<int> (left)) <= 0)
                    return {};

                char buffer[4096];
                const auto n = ::read (fromProbe, buffer, sizeof (buffer));

                if (n <= 0)
                    return {};

                pending.append (buffer, static_cast<std::size_t> (n));
            }
        }

        juce::File folder;
        pid_t pid = -1;
        int toProbe = -1, fromProbe = -1;
        std::string greeting, pending;
    };

    //==============================================================================
    /** A UDP relay on 127.0.0.1 with two lanes (A to B, B to A). Each lane forwards what
        arrives on its own port to its destination port. A lane is closed (discarding) until
        armed; an armed lane counts the datagrams that carry signal (any non-zero sample) from
        0 and applies its plan to them by that count: drop, send twice, or hold one back until
        the next has gone (a swapped pair). It logs the signal blocks it forwarded, in order.

        A paced lane plays to the receiver's clock: it gives each datagram a slot, one of the
        receiver's callbacks, by its sequence number (the first two callbacks ahead of the
        first datagram, a cushion for the sender's jitter), and forwards it half a cycle after
        the callback of its slot begins. The receiver's callbacks are seen in the datagrams it
        sends on the other lane, one at the start of each. So the receiver gets exactly one
        block between two callbacks, its ring is empty after each, and a datagram the plan
        drops leaves its slot, and one callback, empty. It forwards nothing but signal, so the
        ring is empty when the first block comes. Without pacing, a sender whose blocks
        arrive right at the receiver's callback has some played a callback early and some a
        callback late, which leaves a block of backlog in the ring that covers a drop.
    */
    class UdpRelay
    {
    public:
        struct Plan
        {
            std::set<int> drop, duplicate, swapWithNext;
            bool paced = false;
        };

        enum Lane
        {
            aToB,
            bToA
        };

        UdpRelay()
        {
            for (auto& lane : lanes)
            {
                lane.fd = ::socket (AF_INET, SOCK_DGRAM, 0);
                sockaddr_in addr {};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
                socklen_t len = sizeof (addr);

                if (lane.fd >= 0 && ::bind (lane.fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0
                    && ::getsockname (lane.fd, reinterpret_cast<sockaddr*> (&addr), &len) == 0)
                    lane.port = ntohs (addr.sin_port);
            }

            thread = std::thread ([this] { runLoop(); });
        }

        ~UdpRelay()
        {
            stopping = true;
            thread.join();

            for (auto& lane : lanes)
                if (lane.fd >= 0)
                    ::close (lane.fd);
        }

        int getPort (Lane l) const { return lanes[(size_t) l].port; }

        void setDestination (Lane l, int port)
        {
            const std::lock_guard<std::mutex> g (mutex);
            lanes[(size_t) l].destination = port;
        }

        void arm (Lane l) { arm (l, Plan {}); }

        void arm (Lane l, Plan plan)
        {
            const std::lock_guard<std::mutex> g (mutex);
            auto& lane = lanes[(size_t) l];
            lane.plan = std::move (plan);
            lane.open = true;
            lane.signalCount = 0;
            lane.held.reset();
            lane.forwarded.clear();
            lane.slotOffset.reset();
            lane.pending.clear();
            lane.releaseAt.reset();
        }

        /** Waits until the receiver's callbacks reach the relay, so a paced lane has a clock
            to play to; false when the receiver sends nothing. */
        bool waitUntilPaced (Lane l, int timeoutMs = 10000) const
        {
            return waitUntil ([&] {
                const std::lock_guard<std::mutex> g (mutex);
                return lanes[(size_t) l].ticks > 48;
            },
                              timeoutMs);
        }

        /** Discards everything again, until the next arm(). */
        void close (Lane l)
        {
            const std::lock_guard<std::mutex> g (mutex);
            lanes[(size_t) l].open = false;
        }

        /** Signal blocks forwarded since arming, in the order they went out. */
        std::vector<int> forwarded (Lane l) const
        {
            const std::lock_guard<std::mutex> g (mutex);
            return lanes[(size_t) l].forwarded;
        }

        /** Whether any datagram from the app has reached the lane since construction. */
        bool hasHeardFrom (Lane l) const { return lanes[(size_t) l].heard.load(); }

    private:
        using Clock = std::chrono::steady_clock;

        struct LaneState
        {
            int fd = -1, port = -1, destination = -1;
            bool open = false;
            Plan plan;
            int signalCount = 0;
            std::optional<std::pair<int, std::vector<std::uint8_t>>> held;
            std::vector<int> forwarded;
            std::atomic<bool> heard { false };
            // Pacing: the receiver's callbacks seen so far, the slot of sequence number 0,
            // what waits for its slot (slot, bytes) in order, and when the current slot's
            // datagram goes.
            std::int64_t ticks = 0;
            std::optional<std::int64_t> slotOffset;
            std::deque<std::pair<std::int64_t, std::vector<std::uint8_t>>> pending;
            std::optional<Clock::time_point> releaseAt;
        };

        static constexpr double cycleSeconds = period / 48000.0;
        static constexpr int cushionSlots = 2;

        /** Sends now, or for a paced lane in its slot. */
        void forward (LaneState& lane, const std::uint8_t* data, int size)
        {
            if (! lane.plan.paced || size < 8)
            {
                send (lane, data, size);
                return;
            }

            const auto sequence = (std::int64_t) (std::uint32_t) (data[4] | data[5] << 8 | data[6] << 16 | (std::uint32_t) data[7] << 24);

            if (! lane.slotOffset.has_value())
                lane.slotOffset = lane.ticks + cushionSlots - sequence;

            lane.pending.emplace_back (sequence + *lane.slotOffset, std::vector<std::uint8_t> (data, data + size));
        }

        /** A callback of the receiver began: its slot's datagram goes half a cycle later. */
        void tick (LaneState& lane, Clock::time_point now)
        {
            ++lane.ticks;

            if (lane.plan.paced)
                lane.releaseAt = now + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (cycleSeconds / 2));
        }

        /** Sends what is due: everything up to the current slot, once its time has come. */
        void releaseDue (Clock::time_point now)
        {
            const std::lock_guard<std::mutex> g (mutex);

            for (auto& lane : lanes)
            {
                if (! lane.releaseAt.has_value() || now < *lane.releaseAt)
                    continue;

                while (! lane.pending.empty() && lane.pending.front().first <= lane.ticks)
                {
                    send (lane, lane.pending.front().second.data(), (int) lane.pending.front().second.size());
                    lane.pending.pop_front();
                }

                lane.releaseAt.reset();
            }
        }

        std::optional<Clock::time_point> nextRelease() const
        {
            const std::lock_guard<std::mutex> g (mutex);
            std::optional<Clock::time_point> next;

            for (auto& lane : lanes)
                if (lane.releaseAt.has_value() && (! next.has_value() || *lane.releaseAt < *next))
                    next = lane.releaseAt;

            return next;
        }

        static bool carriesSignal (const std::uint8_t* d, int size)
        {
            if (size < 12 || (std::uint32_t) (d[0] | d[1] << 8 | d[2] << 16 | (std::uint32_t) d[3] << 24) != datagramMagic)
                return false;

            for (int i = 12; i < size; ++i)
                if (d[i] != 0)
                    return true;

            return false;
        }

        void send (LaneState& lane, const std::uint8_t* data, int size)
        {
            sockaddr_in to {};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            to.sin_port = htons ((std::uint16_t) lane.destination);
            ::sendto (lane.fd, data, (size_t) size, 0, reinterpret_cast<sockaddr*> (&to), sizeof (to));
        }

        void handle (size_t laneIndex, const std::uint8_t* data, int size)
        {
            auto& lane = lanes[laneIndex];
            lane.heard = true;
            const auto now = Clock::now();
            const std::lock_guard<std::mutex> g (mutex);

            // What one side sends marks the start of its callback: the other lane's pacing
            // follows it.
            tick (lanes[1 - laneIndex], now);

            if (! lane.open || lane.destination <= 0)
                return;

            if (! carriesSignal (data, size))
            {
                // A paced lane passes signal only: the receiver's ring runs dry before the
                // first block, so no backlog left from the lead-in (where a late block is
                // silence among silence) can hide a drop.
                if (! lane.plan.paced)
                    forward (lane, data, size);

                return;
            }

            const int index = lane.signalCount++;
            const auto& plan = lane.plan;

            if (plan.drop.count (index) > 0)
                return;

            if (plan.swapWithNext.count (index) > 0)
            {
                lane.held.emplace (index, std::vector<std::uint8_t> (data, data + size));
                return;
            }

            const int copies = plan.duplicate.count (index) > 0 ? 2 : 1;

            for (int c = 0; c < copies; ++c)
            {
                forward (lane, data, size);
                lane.forwarded.push_back (index);
            }

            if (lane.held.has_value())
            {
                forward (lane, lane.held->second.data(), (int) lane.held->second.size());
                lane.forwarded.push_back (lane.held->first);
                lane.held.reset();
            }
        }

        void runLoop()
        {
            // Paced releases must not wait for a busy processor: real-time where allowed,
            // at the lowest priority, below both servers and both apps' threads.
            sched_param param {};
            param.sched_priority = 1;
            pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);

            std::vector<std::uint8_t> buffer (65536);
            std::array<pollfd, 2> fds {};

            for (size_t i = 0; i < lanes.size(); ++i)
                fds[i] = { lanes[i].fd, POLLIN, 0 };

            while (! stopping)
            {
                // Wake for the next paced release as well as for arrivals (20 ms at most).
                auto wait = std::chrono::nanoseconds (std::chrono::milliseconds (20));
                if (const auto next = nextRelease())
                    wait = std::clamp (std::chrono::duration_cast<std::chrono::nanoseconds> (*next - Clock::now()),
                                       std::chrono::nanoseconds (0), wait);
                const timespec timeout { 0, static_cast<long> (wait.count()) };
                const int ready = ::ppoll (fds.data(), fds.size(), &timeout, nullptr);

                for (size_t i = 0; ready > 0 && i < lanes.size(); ++i)
                {
                    if ((fds[i].revents & POLLIN) == 0)
                        continue;

                    const auto n = ::recv (lanes[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);

                    if (n > 0)
                        handle (i, buffer.data(), (int) n);
                }

                releaseDue (Clock::now());
            }
        }

        std::array<LaneState, 2> lanes;
        mutable std::mutex mutex;
        std::atomic<bool> stopping { false };
        std::thread thread;
    };

    //==============================================================================
    /** Sends `count` malformed datagrams to 127.0.0.1:port (or `host`): random bytes, valid
        headers cut short, sample counts of 0 or above 4096, and oversized ones up to 65,507
        bytes. None of them may be played. */
    void sendMalformedBurst (const char* host, int port, int count, unsigned seed)
    {
        const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons ((std::uint16_t) port);
        ::inet_pton (AF_INET, host, &to.sin_addr);

        std::mt19937 rng (seed);
        std::vector<std::uint8_t> d;

        auto randomBytes = [&] (std::size_t n) {
            d.resize (n);
            for (auto& b : d)
                b = static_cast<std::uint8_t> (rng());
        };

        auto header = [&] (std::uint16_t sampleCount) {
            const auto h = makeDatagram (rng(), {}, 480);
            std::copy (h.begin(), h.end(), d.begin());
            d[8] = static_cast<std::uint8_t> (sampleCount);
            d[9] = static_cast<std::uint8_t> (sampleCount >> 8);
        };

        for (int i = 0; i < count; ++i)
        {
            switch (i % 5)
            {
                case 0: // random bytes, any length a datagram can have
                    randomBytes (1 + rng() % 1500);
                    break;
                case 1: // a valid header whose samples are cut short
                {
                    const auto n = static_cast<std::uint16_t> (1 + rng() % 4096);
                    randomBytes (12 + rng() % (2u * n));
                    header (n);
                    break;
                }
                case 2: // sample count 0, or above 4096, with all the bytes it claims
                {
                    const auto n = static_cast<std::uint16_t> (rng() % 2 == 0 ? 0 : 4097 + rng() % (65536 - 4097));
                    randomBytes (std::min<std::size_t> (65507, 12 + 2u * n));
                    header (n);
                    break;
                }
                case 3: // oversized random bytes
                    randomBytes (8205 + rng() % (65507 - 8205 + 1));
                    break;
                default: // oversized with a valid magic but an impossible sample count
                    randomBytes (65507);
                    header (static_cast<std::uint16_t> (4097 + rng() % 1000));
                    break;
            }

            // Random bytes must not pass for a datagram by chance.
            if (i % 5 == 0 || i % 5 == 3)
                d[0] = static_cast<std::uint8_t> (d[0] == 0x31 ? 0x32 : d[0]);

            ::sendto (fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*> (&to), sizeof (to));
        }

        ::close (fd);
    }

    //==============================================================================
    /** One side of the link: a JACK server, the app on it, and the JACK probe wired to it. */
    struct Side
    {
        std::unique_ptr<PrivateJackServer> server;
        std::unique_ptr<SeededHome> home;
        std::unique_ptr<AppInstance> app;
        std::unique_ptr<JackProbe> probe;
        int listenPort = 0;

        /** Starts the server and the probe on it (which waits until the server answers), so
            the app finds its JACK device when it starts. */
        ::testing::AssertionResult startServer (const juce::String& label)
        {
            server = std::make_unique<PrivateJackServer> (label);
            probe = std::make_unique<JackProbe> (server->getName(), label + "-probe");

            if (! probe->isOpen())
                return ::testing::AssertionFailure() << "JACK server " << server->getName() << " never answered: " << probe->getGreeting();

            return ::testing::AssertionSuccess();
        }

        /** Waits for the app's JACK ports, feeds its first input from the probe alone and
            records its first output; then waits until the app listens on its port. */
        ::testing::AssertionResult wire()
        {
            if (auto wired = probe->wire(); ! wired)
                return wired << "\n"
                             << app->log();

            if (! waitUntil ([&] { return app->hasBoundUdpPort (listenPort); }, 10000))
                return ::testing::AssertionFailure() << "Corvane never bound its listen port " << listenPort << "\n"
                                                     << app->log();

            return ::testing::AssertionSuccess();
        }
    };

    const juce::String idOut[2] = { "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0", "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0" };
    const juce::String idIn[2] = { "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1", "b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1" };

    /** Both sides play their signal and record what comes back, at the same time. Started,
        then finished, so a test can act on the link while the audio flows. */
    class Exchange
    {
    public:
        Exchange (Side& sideA, Side& sideB, const TestSignal& intoA, const TestSignal& intoB, int tailBlocks = 96)
            : a (sideA)
            , b (sideB)
        {
            auto frames = [&] (const TestSignal& s) { return (std::size_t) (s.leadInBlocks + s.blocks + tailBlocks) * period; };
            const auto length = std::max (frames (intoA), frames (intoB));
            timeoutMs = static_cast<int> (static_cast<double> (length) / 48000.0 * 4000.0) + 10000;

            xrunsBeforeA = a.probe->getXruns();
            xrunsBeforeB = b.probe->getXruns();
            EXPECT_TRUE (a.probe->start (intoA.player, length));
            EXPECT_TRUE (b.probe->start (intoB.player, length));
        }

        /** Waits for both recordings. */
        void finish()
        {
            EXPECT_TRUE (a.probe->waitForRecording (timeoutMs));
            EXPECT_TRUE (b.probe->waitForRecording (timeoutMs));
            atA = a.probe->takeRecording();
            atB = b.probe->takeRecording();
            xrunsAtB = b.probe->getXruns() - xrunsBeforeB;
            xruns = a.probe->getXruns() - xrunsBeforeA + xrunsAtB;
        }

        std::vector<float> atA, atB;
        int xruns = 0; // reported by either server while it ran (the dummy driver reports any late wake-up)
        int xrunsAtB = 0;

    private:
        Side &a, &b;
        int timeoutMs = 0, xrunsBeforeA = 0, xrunsBeforeB = 0;
    };

    /** SIGINT to both apps: each quits normally and its session still holds the seeded routes. */
    void quitAndCheckSessions (Side& a, Side& b)
    {
        for (auto* side : { &a, &b })
        {
            SCOPED_TRACE (side == &a ? "A" : "B");
            EXPECT_EQ (side->app->interruptAndWait(), std::optional<int> (0)) << side->app->log();
            EXPECT_FALSE (side->app->logHasSanitizerReport()) << side->app->log();

            const auto saved = juce::JSON::parse (side->home->getSessionFile());
            ASSERT_NE (saved.getDynamicObject(), nullptr) << side->home->getSessionFile().loadFileAsString();
            EXPECT_EQ (juce::JSON::toString (saved["routing"]), side->home->routingJson());
            EXPECT_TRUE (saved["device"].toString().contains ("deviceType=\"JACK\""));
        }
    }

    juce::String currentTestName()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return (juce::String (info->test_suite_name()) + "." + juce::String (info->name())).replaceCharacter ('/', '-');
    }

    //==============================================================================
    /** A and B on 127.0.0.1 with the relay between them. The relay lanes stay closed until a
        test arms them, so B's receive ring is empty when the stream begins. */
    class EndToEndThroughRelay : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (appBinary.existsAsFile()) << appBinary.getFullPathName();
            ASSERT_TRUE (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()) << "run under xvfb-run";

            a.listenPort = freeUdpPort();
            b.listenPort = freeUdpPort();
            relay.setDestination (UdpRelay::aToB, b.listenPort);
            relay.setDestination (UdpRelay::bToA, a.listenPort);

            for (auto* side : { &a, &b })
            {
                const bool isA = side == &a;
                const auto label = currentTestName() + (isA ? "-A" : "-B");
                ASSERT_TRUE (side->startServer (label));
                side->home = std::make_unique<SeededHome> (SeededHome::Routes {
                    idOut[isA ? 0 : 1], idIn[isA ? 0 : 1], "127.0.0.1",
                    relay.getPort (isA ? UdpRelay::aToB : UdpRelay::bToA), side->listenPort });
                side->app = std::make_unique<AppInstance> (label, side->home->getFolder(), side->server->getName());
            }

            ASSERT_TRUE (a.wire());
            ASSERT_TRUE (b.wire());
            ASSERT_TRUE (waitUntil ([this] { return relay.hasHeardFrom (UdpRelay::aToB) && relay.hasHeardFrom (UdpRelay::bToA); }, 10000))
                << "no datagram from the apps reached the relay";
        }

        // Members go in reverse order: probes and apps before their servers, the relay last.
        UdpRelay relay;
        Side a, b;
    };

    /** `all` without the blocks in `removed`. */
    std::vector<int> without (std::vector<int> all, const std::set<int>& removed)
    {
        all.erase (std::remove_if (all.begin(), all.end(), [&] (int b) { return removed.count (b) > 0; }), all.end());
        return all;
    }

    //==============================================================================
    /** Two network namespaces joined by a veth pair, A at 10.201.0.1 and B at 10.201.0.2, each
        with its loopback up. Both are deleted with the object (which removes the veth pair);
        pairs left by a test process that died are deleted on the next construction.
    */
    class NamespacePair
    {
    public:
        static constexpr const char* addressA = "10.201.0.1";
        static constexpr const char* addressB = "10.201.0.2";

        NamespacePair()
            : prefix ("corvane_e2e_" + juce::String (::getpid()) + "_")
            , nsA (prefix + "a")
            , nsB (prefix + "b")
            , vethA ("cve" + juce::String (::getpid() % 1000000) + "a")
            , vethB ("cve" + juce::String (::getpid() % 1000000) + "b")
        {
            ip = findExecutable ("ip");

            if (ip.isEmpty())
            {
                problem = "the ip command (iproute2) is not installed";
                return;
            }

            removeStalePairs();

            const std::vector<juce::StringArray> steps {
                { ip, "netns", "add", nsA },
                { ip, "netns", "add", nsB },
                { ip, "link", "add", vethA, "type", "veth", "peer", "name", vethB },
                { ip, "link", "set", vethA, "netns", nsA },
                { ip, "link", "set", vethB, "netns", nsB },
                { ip, "-n", nsA, "addr", "add", juce::String (addressA) + "/30", "dev", vethA },
                { ip, "-n", nsB, "addr", "add", juce::String (addressB) + "/30", "dev", vethB },
                { ip, "-n", nsA, "link", "set", vethA, "up" },
                { ip, "-n", nsB, "link", "set", vethB, "up" },
                { ip, "-n", nsA, "link", "set", "lo", "up" },
                { ip, "-n", nsB, "link", "set", "lo", "up" },
            };

            for (const auto& step : steps)
            {
                if (const auto r = run (step); ! r.ok())
                {
                    problem = step.joinIntoString (" ") + ": " + r.output.trim();
                    return;
                }
            }
        }

        ~NamespacePair()
        {
            run ({ ip, "netns", "delete", nsA });
            run ({ ip, "netns", "delete", nsB });
        }

        bool isReady() const { return problem.isEmpty(); }
        const juce::String& whyNot() const { return problem; }
        const juce::String& getA() const { return nsA; }
        const juce::String& getB() const { return nsB; }

        /** Runs tc inside A for A's end of the link, e.g. { "qdisc", "add", "dev", <veth>, ... }. */
        CommandResult tcOnA (const juce::StringArray& arguments) const
        {
            juce::StringArray command { ip, "netns", "exec", nsA, findExecutable ("tc") };
            command.addArray (arguments);
            return run (command);
        }

        const juce::String& getVethA() const { return vethA; }

        /** Whether tc can attach netem here; otherwise why not. */
        juce::String netemProblem() const
        {
            if (findExecutable ("tc").isEmpty())
                return "the tc command (iproute2) is not installed";

            const auto added = tcOnA ({ "qdisc", "add", "dev", vethA, "root", "netem", "delay", "0ms" });

            if (! added.ok())
                return "this kernel has no netem (sch_netem), so a lossy or jittery link cannot be made; tc says: " + added.output.trim();

            tcOnA ({ "qdisc", "del", "dev", vethA, "root" });
            return {};
        }

    private:
        void removeStalePairs() const
        {
            for (const auto& line : juce::StringArray::fromLines (run ({ ip, "netns", "list" }).output))
            {
                const auto name = line.upToFirstOccurrenceOf (" ", false, false).trim();

                if (! name.startsWith ("corvane_e2e_"))
                    continue;

                const auto owner = name.fromFirstOccurrenceOf ("corvane_e2e_", false, false).upToFirstOccurrenceOf ("_", false, false).getIntValue();

                if (owner > 0 && ::kill (owner, 0) != 0 && errno == ESRCH)
                    run ({ ip, "netns", "delete", name });
            }
        }

        juce::String ip, prefix, nsA, nsB, vethA, vethB, problem;
    };

    struct LinkCondition
    {
        const char* name;
        juce::StringArray netem; // empty: the link as it is
    };

    std::ostream& operator<< (std::ostream& out, const LinkCondition& c) { return out << c.name; }

    /** A and B in two network namespaces on their own addresses, talking over the veth pair,
        optionally through netem on A's end (so it acts on A to B only). */
    class EndToEndBetweenNamespaces : public ::testing::TestWithParam<LinkCondition>
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (appBinary.existsAsFile()) << appBinary.getFullPathName();
            ASSERT_TRUE (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()) << "run under xvfb-run";

            if (::geteuid() != 0)
                GTEST_SKIP() << "network namespaces need root; this test runs only where it may create them";

            namespaces = std::make_unique<NamespacePair>();

            if (! namespaces->isReady())
                GTEST_SKIP() << "this machine refuses network namespaces or veth pairs: " << namespaces->whyNot();

            if (! GetParam().netem.isEmpty())
                if (const auto why = namespaces->netemProblem(); why.isNotEmpty())
                    GTEST_SKIP() << why;

            a.listenPort = 47001;
            b.listenPort = 47002;

            for (auto* side : { &a, &b })
            {
                const bool isA = side == &a;
                const auto label = currentTestName() + (isA ? "-A" : "-B");
                ASSERT_TRUE (side->startServer (label));
                side->home = std::make_unique<SeededHome> (SeededHome::Routes {
                    idOut[isA ? 0 : 1], idIn[isA ? 0 : 1], isA ? NamespacePair::addressB : NamespacePair::addressA,
                    isA ? b.listenPort : a.listenPort, side->listenPort });
                side->app = std::make_unique<AppInstance> (label, side->home->getFolder(), side->server->getName(),
                                                           isA ? namespaces->getA() : namespaces->getB());
            }

            ASSERT_TRUE (a.wire());
            ASSERT_TRUE (b.wire());
        }

        /** netem's drop count on A's end of the link, or -1. */
        int netemDropped() const
        {
            const auto stats = namespaces->tcOnA ({ "-s", "qdisc", "show", "dev", namespaces->getVethA() }).output;
            const auto at = stats.indexOf ("dropped ");
            return at < 0 ? -1 : stats.substring (at + 8).getIntValue();
        }

        // Members go in reverse order: apps and servers before the namespaces.
        std::unique_ptr<NamespacePair> namespaces;
        Side a, b;
    };
} // namespace

//==============================================================================
TEST_F (EndToEndThroughRelay, ASignalCrossesSampleExactInBothDirections)
{
    relay.arm (UdpRelay::aToB);
    relay.arm (UdpRelay::bToA);
    const auto intoA = makeSignal (1, 750), intoB = makeSignal (2, 750);

    Exchange run (a, b, intoA, intoB);
    run.finish();
    const auto atB = classify (run.atB, intoA), atA = classify (run.atA, intoB);

    for (const auto* p : { &atB, &atA })
    {
        SCOPED_TRACE (p == &atB ? "A's input at B's output" : "B's input at A's output");
        EXPECT_EQ (p->count (garbageBlock), 0) << p->describe();

        // Every block once, in order, sample-exact. A silent block between them is a datagram
        // that came after the receiver's callback; the block after it is then a block later,
        // until that block of delay is skipped.
        EXPECT_TRUE (p->playsInOrderSkippingOnlyStaleDelay (allBlocks (750)));
        RecordProperty (p == &atB ? "underrunBlocksAtB" : "underrunBlocksAtA", p->silentInside());
    }

    quitAndCheckSessions (a, b);
}

TEST_F (EndToEndThroughRelay, DroppedDatagramsLeaveSilenceInTheirPlaceAndNothingElseChanges)
{
    // The lane to B is paced: A's blocks reach B halfway between two of B's callbacks, so B's
    // ring is empty after every callback, and each dropped datagram must leave exactly its own
    // block of silence: single drops, a pair, and a run of twenty (longer than the 40 ms ring,
    // 15 blocks here). Two things can break that, and both are visible: a late block (a
    // receive thread woken late) shows as a silent block where nothing was dropped, and the
    // block of backlog it leaves then covers a drop, until it is skipped as stale; and a cycle
    // of B's server that starts late finds the next block already there, which the server
    // reports as an xrun.
    const std::set<int> dropped { 30, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 130, 160, 161, 200, 230, 260, 290 };
    UdpRelay::Plan plan { dropped, {}, {} };
    plan.paced = true;
    relay.arm (UdpRelay::aToB, plan);
    relay.arm (UdpRelay::bToA);
    ASSERT_TRUE (relay.waitUntilPaced (UdpRelay::aToB)) << "B sent nothing to pace A's stream by";
    const auto intoA = makeSignal (3, 400), intoB = makeSignal (4, 400);

    Exchange run (a, b, intoA, intoB);
    run.finish();
    const auto atB = classify (run.atB, intoA), atA = classify (run.atA, intoB);

    EXPECT_EQ (atB.count (garbageBlock), 0) << atB.describe();
    EXPECT_TRUE (atB.playsInOrderSkippingOnlyStaleDelay (without (allBlocks (400), dropped)));
    EXPECT_TRUE (atA.playsInOrderSkippingOnlyStaleDelay (allBlocks (400))) << "the other direction is untouched";

    // A block that reaches an empty ring plays at the link's own delay, the least any block
    // has; any delay beyond it before a drop is backlog (a block that came early or late). A
    // run of drops at an empty ring leaves one silent block per datagram; a backlog covers as
    // many; a block after the run that comes late adds one more.
    const auto position = atB.positions();
    ASSERT_TRUE (position.count (0) > 0) << atB.describe();
    int ownDelay = std::numeric_limits<int>::max();
    for (const auto& [block, at] : position)
        ownDelay = std::min (ownDelay, at - block);

    int runs = 0, exactRuns = 0;
    std::vector<std::string> unexplained;

    for (auto it = dropped.begin(); it != dropped.end();)
    {
        const int first = *it;
        int last = first;
        while (++it != dropped.end() && *it == last + 1)
            last = *it;

        ASSERT_TRUE (position.count (first - 1) > 0 && position.count (last + 1) > 0) << first << ".." << last << "\n"
                                                                                      << atB.describe();

        const int before = position.at (first - 1);
        const int backlog = before - (first - 1) - ownDelay;
        const int silence = position.at (last + 1) - before - 1;
        const int runLength = last - first + 1;

        // Fewer silent blocks than the backlog explains: something played in a dropped block's place.
        if (silence < std::max (0, runLength - backlog))
            unexplained.push_back ("dropped " + std::to_string (first) + ".." + std::to_string (last) + ": " + std::to_string (silence)
                                   + " silent blocks with a backlog of " + std::to_string (backlog));

        ++runs;
        exactRuns += backlog == 0 && silence == runLength ? 1 : 0;
    }

    // Only a late cycle of B's server (one it skips) may break that, once for each it reported.
    // Early and late blocks are chance: most runs must meet an empty ring and leave exactly
    // their own silence, which a receiver that filled a drop, or waited to refill after one,
    // never would.
    RecordProperty ("dropRunsExact", exactRuns);
    RecordProperty ("xrunsAtB", run.xrunsAtB);
    std::string report;
    for (const auto& u : unexplained)
        report += u + "\n";
    EXPECT_LE (static_cast<int> (unexplained.size()), run.xrunsAtB) << report << atB.describe();
    EXPECT_GE (exactRuns, (runs + 1) / 2) << atB.describe();

    quitAndCheckSessions (a, b);
}

TEST_F (EndToEndThroughRelay, DuplicatedAndSwappedDatagramsArePlayedInArrivalOrder)
{
    relay.arm (UdpRelay::aToB, { {}, { 50, 120 }, { 200, 300 } });
    relay.arm (UdpRelay::bToA);
    const auto intoA = makeSignal (5, 400), intoB = makeSignal (6, 400);

    Exchange run (a, b, intoA, intoB);
    run.finish();
    const auto atB = classify (run.atB, intoA);
    const auto sent = relay.forwarded (UdpRelay::aToB);

    // The relay's own log, e.g. ... 49 50 50 51 ... 199 201 200 202 ...
    std::vector<int> expected;
    for (int block : allBlocks (400))
    {
        if (block == 200 || block == 300)
            continue;
        expected.push_back (block);
        if (block == 50 || block == 120)
            expected.push_back (block);
        if (block == 201 || block == 301)
            expected.push_back (block - 1);
    }

    ASSERT_EQ (sent, expected);
    EXPECT_EQ (atB.count (garbageBlock), 0) << atB.describe();
    EXPECT_TRUE (atB.playsInOrderSkippingOnlyStaleDelay (expected));
    quitAndCheckSessions (a, b);
}

TEST_F (EndToEndThroughRelay, BothKeepRunningThroughABurstOfMalformedDatagrams)
{
    relay.arm (UdpRelay::aToB);
    relay.arm (UdpRelay::bToA);

    {
        // The burst lands while both streams play: nothing of it may be heard, and what the
        // apps play of the real streams stays in order and exact.
        const auto intoA = makeSignal (7, 1125), intoB = makeSignal (8, 1125);
        Exchange run (a, b, intoA, intoB);
        std::thread burstA ([this] { sendMalformedBurst ("127.0.0.1", a.listenPort, 10000, 11); });
        sendMalformedBurst ("127.0.0.1", b.listenPort, 10000, 12);
        burstA.join();
        run.finish();

        ASSERT_TRUE (a.app->isRunning()) << a.app->log();
        ASSERT_TRUE (b.app->isRunning()) << b.app->log();

        for (const auto& [recording, signal, name] : { std::tuple { &run.atB, &intoA, "at B" }, std::tuple { &run.atA, &intoB, "at A" } })
        {
            SCOPED_TRACE (name);
            const auto p = classify (*recording, *signal);
            const auto d = p.delivered();
            EXPECT_EQ (p.count (garbageBlock), 0) << p.describe();
            EXPECT_TRUE (std::adjacent_find (d.begin(), d.end(), std::greater_equal<int>()) == d.end())
                << "blocks repeated or out of order: " << p.describe();
        }
    }

    // And afterwards the link works as before. The receive threads fell behind during the
    // burst, so the rings may hold up to their 40 ms limit: let them run dry first (the relay
    // discards for longer than 40 ms).
    relay.close (UdpRelay::aToB);
    relay.close (UdpRelay::bToA);
    pumpMessages (500);
    relay.arm (UdpRelay::aToB);
    relay.arm (UdpRelay::bToA);

    const auto intoA = makeSignal (9, 400), intoB = makeSignal (10, 400);
    Exchange after (a, b, intoA, intoB);
    after.finish();
    EXPECT_TRUE (classify (after.atB, intoA).playsInOrderSkippingOnlyStaleDelay (allBlocks (400)));
    EXPECT_TRUE (classify (after.atA, intoB).playsInOrderSkippingOnlyStaleDelay (allBlocks (400)));

    quitAndCheckSessions (a, b);
}

TEST_P (EndToEndBetweenNamespaces, TheSignalCrossesAndOnlyWhatTheLinkLostIsMissing)
{
    const auto& condition = GetParam();
    const int blocks = 1500; // 4 s; netem acts on the middle 2 s only, while signal flows
    const auto intoA = makeSignal (21, blocks), intoB = makeSignal (22, blocks);

    Exchange run (a, b, intoA, intoB);
    int dropped = 0;

    if (! condition.netem.isEmpty())
    {
        pumpMessages (intoA.leadInBlocks * period * 1000 / 48000 + 500);
        juce::StringArray add { "qdisc", "add", "dev", namespaces->getVethA(), "root", "netem" };
        add.addArray (condition.netem);
        ASSERT_TRUE (namespaces->tcOnA (add).ok());
        pumpMessages (2000);
        dropped = netemDropped();
        namespaces->tcOnA ({ "qdisc", "del", "dev", namespaces->getVethA(), "root" });
    }

    run.finish();
    const auto atB = classify (run.atB, intoA), atA = classify (run.atA, intoB);
    const auto delivered = atB.delivered();

    EXPECT_EQ (atB.count (garbageBlock), 0) << atB.describe();
    EXPECT_TRUE (atA.playsInOrderSkippingOnlyStaleDelay (allBlocks (blocks))) << "B to A has no netem";

    if (condition.netem.isEmpty())
    {
        EXPECT_TRUE (atB.playsInOrderSkippingOnlyStaleDelay (allBlocks (blocks)));
    }
    else if (condition.netem.contains ("loss"))
    {
        // Nothing repeated or reordered; the app misses what netem dropped and, at most, the
        // stale delay it skipped: once a second, never more than its 40 ms fill limit.
        EXPECT_TRUE (std::adjacent_find (delivered.begin(), delivered.end(), std::greater_equal<int>()) == delivered.end()) << atB.describe();
        const int missing = blocks - static_cast<int> (delivered.size());
        RecordProperty ("netemDropped", dropped);
        RecordProperty ("missingAtB", missing);
        std::cout << "netem dropped " << dropped << " datagrams; B is missing " << missing << " of " << blocks << " blocks" << std::endl;
        EXPECT_GE (missing, dropped) << atB.describe();
        EXPECT_LE (missing, dropped + maxSkippedIn (blocks)) << atB.describe();
    }
    else
    {
        // Jitter reorders datagrams; each is played at most once, in the order it arrived,
        // and only stale delay is ever skipped.
        auto sorted = delivered;
        std::sort (sorted.begin(), sorted.end());
        EXPECT_TRUE (std::adjacent_find (sorted.begin(), sorted.end()) == sorted.end()) << atB.describe();
        EXPECT_LE (blocks - static_cast<int> (delivered.size()), maxSkippedIn (blocks)) << atB.describe();
        int reordered = 0;
        for (size_t i = 1; i < delivered.size(); ++i)
            reordered += delivered[i] < delivered[i - 1] ? 1 : 0;
        RecordProperty ("reorderedAtB", reordered);
        RecordProperty ("underrunBlocksAtB", atB.silentInside());
    }

    quitAndCheckSessions (a, b);
}

INSTANTIATE_TEST_SUITE_P (Links, EndToEndBetweenNamespaces,
                          ::testing::Values (LinkCondition { "Clean", {} },
                                             LinkCondition { "OnePercentLoss", { "loss", "1%" } },
                                             LinkCondition { "TwoMillisecondJitter", { "delay", "2ms", "2ms" } }),
                          [] (const auto& instance) { return std::string (instance.param.name); });
