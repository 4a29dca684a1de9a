/*
 * Runs a private PipeWire daemon, and optionally WirePlumber, from a fresh temporary runtime
 * folder. For the fixture's lifetime it points this process's environment at that folder, then
 * restores the saved variables. The constructor saves the environment, start() writes the config
 * and launches the daemon, and startSessionManager() runs WirePlumber; any failure stops both and
 * leaves the reason in error. The free functions read /proc/self to report which libjack is
 * mapped, each thread's policy, priority and processor, and whether a receive thread ranks
 * correctly beside the audio thread. AudioThreadSpy is a device callback that outputs silence and
 * records the audio thread's id and how often it ran.
 */
#include "AudioSystems.h"

#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvane::test
{
    namespace
    {
        // These are the variables start() replaces: the constructor saves them, start() clears
        // them before the daemon starts, and the destructor restores them.
        const char* const environmentKeys[] = { "XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE", "JACK_DEFAULT_SERVER" };

        Child spawn (const std::vector<std::string>& args, const std::string& logFile, bool ownGroup,
                     const std::vector<std::string>& extraEnvironment = {})
        {
            Child::Options options;
            options.logPath = logFile;
            options.ownProcessGroup = ownGroup;
            options.environment = extraEnvironment;
            return Child (args, options);
        }
    } // namespace

    PipeWireServer::PipeWireServer()
        : PipeWireServer (Options {})
    {
    }

    PipeWireServer::PipeWireServer (Options o)
        : options (o)
    {
        // They are saved before start() changes them; a key that is unset here stays unset after
        // the destructor.
        for (auto* key : environmentKeys)
            if (const char* value = std::getenv (key))
                savedEnvironment.emplace_back (key, value);

        // The session manager starts only once the daemon is up, and a failure at either step
        // stops whatever had started.
        running = start() && (! options.sessionManager || startSessionManager());

        if (! running)
            stopAll();
    }

    PipeWireServer::~PipeWireServer()
    {
        stopAll();

        // Clearing every key first also removes values start() set for keys that had none before.
        for (auto* key : environmentKeys)
            ::unsetenv (key);

        for (auto& [key, value] : savedEnvironment)
            ::setenv (key.c_str(), value.c_str(), 1);

        if (! runtimeDir.empty())
            juce::File (runtimeDir).deleteRecursively();
    }

    bool PipeWireServer::start()
    {
        char pattern[] = "/tmp/corvane-pipewire-XXXXXX";

        // mkdtemp rewrites the XXXXXX in place, so pattern then holds the folder's path; mode 0700
        // keeps the folder to this user.
        if (::mkdtemp (pattern) == nullptr)
        {
            error = std::string ("cannot make a runtime folder: ") + std::strerror (errno);
            return false;
        }

        runtimeDir = pattern;
        ::chmod (runtimeDir.c_str(), 0700);

        // The config the benchmark scripts use too, at this fixture's quantum.
        std::stringstream text;
        text << std::ifstream (CORVANE_PIPEWIRE_CONFIG).rdbuf();
        auto config = text.str();

        if (config.empty())
        {
            error = std::string ("cannot read the PipeWire config ") + CORVANE_PIPEWIRE_CONFIG;
            return false;
        }

        // Each search restarts from the beginning after a replacement, and the loop ends because
        // the inserted numbers contain no '@'. For example, quantum 256 turns "@QUANTUM@" into
        // "256". "@QUANTUM@" is not a substring of the other two placeholders, so the order of
        // replacement does not matter.
        for (const auto& [key, value] : { std::pair<std::string, int> { "@QUANTUM@", options.quantum }, { "@MIN_QUANTUM@", 16 }, { "@MAX_QUANTUM@", 2048 } })
            for (auto at = config.find (key); at != std::string::npos; at = config.find (key))
                config.replace (at, key.size(), std::to_string (value));

        const auto configFile = runtimeDir + "/corvane-test.conf";
        std::ofstream (configFile) << config;

        for (auto* key : environmentKeys)
            ::unsetenv (key);

        ::setenv ("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        // PipeWire's libjack ignores this; jackd's libjack (an ALSA case, or a JACK client that
        // is not PipeWire's) must find no server rather than a default jackd on the machine.
        ::setenv ("JACK_DEFAULT_SERVER", noJackServerName().c_str(), 1);

        // Unlike WirePlumber, the daemon is not given its own process group; its output goes to
        // the runtime folder, where logTail reads it on failure.
        daemon = spawn ({ "pipewire", "-c", configFile }, runtimeDir + "/pipewire.log", false);

        if (! daemon.started())
        {
            error = "cannot fork for pipewire";
            return false;
        }

        // The wait ends early if the daemon dies, which is why the check after it tests isRunning
        // again to tell a crash from readiness.
        const bool up = waitUntil ([this] {
            return ! daemon.isRunning() || run ("pw-cli ls Node").find ("node.name = \"system\"") != std::string::npos;
        },
                                   10000);

        if (! up || ! daemon.isRunning())
        {
            error = "pipewire did not start (is scripts/setup.sh's pipewire installed?): " + logTail ("pipewire.log");
            return false;
        }

        return true;
    }

    bool PipeWireServer::startSessionManager()
    {
        // WirePlumber now and then starts without ever choosing the default sink when the
        // machine is busy (seen once in a full run); a second start has always taken charge.
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            // The first WirePlumber is stopped before the second is spawned, so two never run
            // against the same graph at once.
            if (attempt > 0)
                session.stop (SIGTERM, 3000);

            // WirePlumber keeps state (stream volumes, default nodes) under XDG_STATE_HOME; keep
            // it in the runtime folder so no run inherits another's.
            session = spawn ({ "dbus-run-session", "--", "wireplumber" }, runtimeDir + "/wireplumber.log", true,
                             { "XDG_STATE_HOME=" + runtimeDir + "/state", "XDG_CONFIG_HOME=" + runtimeDir + "/config" });

            if (! session.started())
            {
                error = "cannot fork for dbus-run-session";
                return false;
            }

            // Ready once it has chosen the default sink (its policy is then linking streams).
            const bool up = waitUntil ([this] {
                // This also ends early if the session exits, and the loop then makes its second
                // attempt.
                return ! session.isRunning() || run ("pw-metadata 0 default.audio.sink").find ("system") != std::string::npos;
            },
                                       15000);

            if (up && session.isRunning())
                return true;
        }

        error = "WirePlumber under dbus-run-session did not take charge of the graph in two starts: " + logTail ("wireplumber.log");
        return false;
    }

    void PipeWireServer::stopAll()
    {
        // The session manager is stopped before the daemon it talks to; each gets SIGTERM and up
        // to 3000 ms.
        session.stop (SIGTERM, 3000);
        daemon.stop (SIGTERM, 3000);
        running = false;
    }

    std::string PipeWireServer::run (const std::string& command) const
    {
        // The command is split on whitespace without quote handling, so no argument may contain
        // spaces; the command is given 5000 ms.
        return runCommand (juce::StringArray::fromTokens (juce::String (command), false), 5000, false).output.toStdString();
    }

    std::string PipeWireServer::logTail (const std::string& file) const
    {
        std::ifstream in (runtimeDir + "/" + file);
        std::stringstream text;
        text << in.rdbuf();
        auto s = text.str();
        return s.size() > 1500 ? s.substr (s.size() - 1500) : s;
    }

    std::string pipeWireJackProblem()
    {
        std::ifstream maps ("/proc/self/maps");
        std::string line, found;

        while (std::getline (maps, line))
        {
            if (line.find ("libjack.so") == std::string::npos)
                continue;

            // A PipeWire libjack anywhere in the maps returns at once; otherwise the path of the
            // last other libjack is reported.
            if (line.find ("pipewire") != std::string::npos)
                return {};

            // The path begins at the first '/' of the maps line, after the address, permission,
            // offset, device and inode columns.
            found = line.substr (line.find ('/') == std::string::npos ? 0 : line.find ('/'));
        }

        return found.empty() ? "no libjack is loaded" : "the libjack loaded is " + found + ", not PipeWire's (run with pw-jack)";
    }

    //==============================================================================
    bool ThreadScheduling::isRealtime() const noexcept
    {
        return policy == SCHED_FIFO || policy == SCHED_RR;
    }

    std::string ThreadScheduling::describe() const
    {
        const char* policyName = policy == SCHED_OTHER   ? "SCHED_OTHER"
                                 : policy == SCHED_FIFO  ? "SCHED_FIFO"
                                 : policy == SCHED_RR    ? "SCHED_RR"
                                 : policy == SCHED_BATCH ? "SCHED_BATCH"
                                 : policy == SCHED_IDLE  ? "SCHED_IDLE"
                                                         : "unknown";
        return "\"" + name + "\" (tid " + std::to_string (tid) + "): " + policyName + " " + std::to_string (rtPriority)
               + " on processor " + std::to_string (processor);
    }

    ThreadScheduling readThreadScheduling (pid_t tid)
    {
        ThreadScheduling t;
        std::ifstream in ("/proc/self/task/" + std::to_string (tid) + "/stat");
        std::string text;
        std::getline (in, text);

        const auto open = text.find ('(');
        // The name lies between the first '(' and the last ')', because a thread name may itself
        // contain spaces or ')'.
        const auto close = text.rfind (')');

        if (open == std::string::npos || close == std::string::npos)
            return t;

        t.tid = tid;
        t.name = text.substr (open + 1, close - open - 1);

        // Fields after the name, numbered as in proc(5): 3 is the state; 39 the processor,
        // 40 rt_priority, 41 policy.
        std::istringstream rest (text.substr (close + 2));
        // Three empty entries make each index equal the field's number in proc(5): the first token
        // after ") " lands at index 3, the state.
        std::vector<std::string> fields { "", "", "" };
        std::string field;

        while (rest >> field)
            fields.push_back (field);

        // A line with fewer than 42 entries leaves processor, priority and policy as
        // ThreadScheduling starts them.
        if (fields.size() > 41)
        {
            t.processor = std::atoi (fields[39].c_str());
            t.rtPriority = std::atoi (fields[40].c_str());
            t.policy = std::atoi (fields[41].c_str());
        }

        return t;
    }

    std::vector<ThreadScheduling> threadsNamed (const std::string& prefix)
    {
        std::vector<ThreadScheduling> found;

        if (auto* dir = ::opendir ("/proc/self/task"))
        {
            while (auto* entry = ::readdir (dir))
            {
                const auto tid = static_cast<pid_t> (std::atoi (entry->d_name));

                // The entries "." and ".." give 0 from atoi and are skipped. A thread that ends in
                // the meantime has no stat line, so readThreadScheduling returns before setting
                // tid.
                if (tid <= 0)
                    continue;

                auto t = readThreadScheduling (tid);

                // rfind starting at position 0 is a prefix test: the prefix "ab" matches a thread
                // named "abc".
                if (t.tid > 0 && t.name.rfind (prefix, 0) == 0)
                    found.push_back (t);
            }

            ::closedir (dir);
        }

        return found;
    }

    std::string receiveThreadProblem (const ThreadScheduling& audio, const ThreadScheduling& receiver, bool expectRealtime)
    {
        const auto both = "audio thread " + audio.describe() + ", receive thread " + receiver.describe();

        if (audio.isRealtime())
        {
            // Equal priority is reported as well as higher priority.
            if (receiver.isRealtime() && receiver.rtPriority >= audio.rtPriority)
                return "a receive thread outranks or equals the audio thread: " + both;

            // At audio priority 1 there is no lower real-time priority to give the receiver, so
            // the receiver may then stay ordinary.
            if (expectRealtime && audio.rtPriority > 1 && ! receiver.isRealtime())
                return "beside a real-time audio thread the receive thread should be real-time below it: " + both;

            return {};
        }

        if (receiver.isRealtime())
            return "a real-time receive thread beside an ordinary audio thread: " + both;

        // Beside an ordinary audio thread, the receive thread must be plain SCHED_OTHER;
        // SCHED_BATCH and SCHED_IDLE are reported.
        if (receiver.policy != SCHED_OTHER)
            return "a receive thread not at JUCE's Priority::high (SCHED_OTHER): " + both;

        return {};
    }

    bool processMayUseRealtime()
    {
        bool allowed = false;
        // The attempt runs on a throwaway thread so the caller's own scheduling never changes;
        // success means this process may put threads on SCHED_RR.
        std::thread ([&] {
            const sched_param lowest { 1 };
            allowed = ::pthread_setschedparam (::pthread_self(), SCHED_RR, &lowest) == 0;
        }).join();
        return allowed;
    }

    //==============================================================================
    void AudioThreadSpy::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                                           const juce::AudioIODeviceCallbackContext&)
    {
        // With several callbacks the device manager hands the second its own scratch outputs
        // and adds them to the device's: silence, or whatever the scratch last held is played.
        for (int ch = 0; ch < numOutputs; ++ch)
            if (outputs != nullptr && outputs[ch] != nullptr)
                juce::FloatVectorOperations::clear (outputs[ch], numSamples);

        // Only the thread id from the first callback is stored, read with gettid on the device's
        // own thread.
        if (tid.load (std::memory_order_relaxed) < 0)
            tid.store (static_cast<pid_t> (::syscall (SYS_gettid)));

        // Relaxed ordering is enough here, since the count is read only as a number and orders no
        // other data.
        callbacks.fetch_add (1, std::memory_order_relaxed);
    }
} // namespace corvane::test
