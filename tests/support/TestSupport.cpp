#include "TestSupport.h"

#include "SessionSeed.h"

#include <jack/jack.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvane::test
{
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        const bool onMessageThread = mm != nullptr && mm->isThisTheMessageThread();

        while (! condition())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return condition();

            if (onMessageThread)
                mm->runDispatchLoopUntil (5);
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        return true;
    }

    void pumpMessages (int ms)
    {
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();

        if (mm != nullptr && mm->isThisTheMessageThread())
            mm->runDispatchLoopUntil (ms);
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (ms));
    }

    //==============================================================================
    namespace
    {
        bool serverAnswers (const std::string& name)
        {
            jack_status_t status {};
            auto options = static_cast<jack_options_t> (JackNoStartServer | JackServerName);
            auto* client = jack_client_open ("corvane_probe", options, &status, name.c_str());

            if (client == nullptr)
                return false;

            jack_client_close (client);
            return true;
        }

        void silenceJackErrors()
        {
            // libjack prints every failed connection attempt while we poll a starting server.
            jack_set_error_function ([] (const char*) {});
            jack_set_info_function ([] (const char*) {});
        }
    } // namespace

    //==============================================================================
    std::string noJackServerName()
    {
        return "corvane_none_" + std::to_string (::getpid());
    }

    PrivateAudioEnvironment::PrivateAudioEnvironment()
    {
        char runtimePattern[] = "/tmp/corvane-test-runtime-XXXXXX";
        char homePattern[] = "/tmp/corvane-test-home-XXXXXX";

        if (::mkdtemp (runtimePattern) != nullptr)
            runtimeDir = runtimePattern;

        if (::mkdtemp (homePattern) != nullptr)
            home = homePattern;

        // An empty folder of mode 700, as a runtime folder must be; /tmp if none could be made
        // (nothing listens there either).
        const auto runtime = runtimeDir.empty() ? std::string ("/tmp") : runtimeDir;
        ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv ("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv ("PIPEWIRE_REMOTE", "pipewire-0", 1);
        ::unsetenv ("PULSE_SERVER");
        ::setenv ("JACK_DEFAULT_SERVER", noJackServerName().c_str(), 1);
        ::setenv ("JACK_NO_START_SERVER", "1", 1);

        if (! home.empty())
            ::setenv ("HOME", home.c_str(), 1);
    }

    PrivateAudioEnvironment::~PrivateAudioEnvironment()
    {
        for (const auto& folder : { runtimeDir, home })
            if (! folder.empty())
                juce::File (folder).deleteRecursively();
    }

    //==============================================================================
    JackServer::JackServer()
        : JackServer (Options {})
    {
    }

    JackServer::JackServer (Options o)
        : options (std::move (o))
    {
        if (const char* prev = std::getenv ("JACK_DEFAULT_SERVER"))
        {
            hadPreviousServerEnv = true;
            previousServerEnv = prev;
        }

        running = start();

        if (running)
            ::setenv ("JACK_DEFAULT_SERVER", name.c_str(), 1);
    }

    JackServer::~JackServer()
    {
        stop();
        releaseSlot();

        if (hadPreviousServerEnv)
            ::setenv ("JACK_DEFAULT_SERVER", previousServerEnv.c_str(), 1);
        else
            ::unsetenv ("JACK_DEFAULT_SERVER");
    }

    bool JackServer::claimSlot()
    {
        // JACK keeps at most 8 servers in its registry and only reclaims the entry of a server
        // that died without cleaning up when a new server takes the same name. So names come
        // from a small pool of slots, each held through a lock file for the server's life
        // (the lock goes with the process, however it ends). Slots and names belong to this
        // build folder: another checkout's suite has its own, and neither touches the other's
        // servers. (scripts/test.sh runs the suite with a /dev/shm of its own where it can, so
        // that each suite has JACK's registry to itself too.)
        const juce::File slots (CORVANE_TEST_SLOT_DIR);
        slots.createDirectory();

        std::uint32_t key = 2166136261u; // FNV-1a of the folder: a short name of its own
        for (const char c : slots.getFullPathName().toStdString())
            key = (key ^ static_cast<unsigned char> (c)) * 16777619u;

        char keyText[9];
        std::snprintf (keyText, sizeof (keyText), "%08x", key);

        for (int slot = 0; slot < 8; ++slot)
        {
            const auto lockPath = slots.getChildFile ("slot-" + juce::String (slot) + ".lock").getFullPathName().toStdString();
            const int fd = ::open (lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);

            if (fd < 0)
                continue;

            if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
            {
                slotLockFd = fd;
                name = "corvane_test_" + std::string (keyText) + "_" + std::to_string (slot);
                return true;
            }

            ::close (fd);
        }

        return false;
    }

    void JackServer::recordPidInSlot()
    {
        if (slotLockFd < 0)
            return;

        // "PID NAME": what scripts/test.sh checks before it stops a server a test left behind.
        const auto line = std::to_string (child.getPid()) + " " + name + "\n";
        [[maybe_unused]] const int truncated = ::ftruncate (slotLockFd, 0);
        [[maybe_unused]] const auto written = ::pwrite (slotLockFd, line.data(), line.size(), 0);
    }

    bool JackServer::start()
    {
        silenceJackErrors();

        if (name.empty())
        {
            if (! options.name.empty())
                name = options.name;
            else if (! claimSlot())
                return false;
        }

        std::vector<std::string> args { "jackd", options.realtime ? "--realtime" : "--no-realtime", "-n", name };

        if (options.synchronous)
            args.push_back ("-S");

        for (const auto& a : { "-d", "dummy", "-r" })
            args.push_back (a);

        args.insert (args.end(), { std::to_string (options.sampleRate), "-p", std::to_string (options.period), "-C",
                                   std::to_string (options.captureChannels), "-P", std::to_string (options.playbackChannels) });

        Child::Options spawn;
        spawn.logPath = options.logFile;
        const juce::File socket ("/dev/shm/jack_" + name + "_" + std::to_string (::getuid()) + "_0");

        // JACK refuses a ninth server on the machine; other test runs may hold the registry's
        // entries for a while, so a server that exits at once is tried again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);

        while (std::chrono::steady_clock::now() < deadline)
        {
            child = Child (args, spawn);

            if (! child.started())
                return false;

            recordPidInSlot();

            const bool up = waitUntil ([&] {
                return ! child.isRunning() || (socket.exists() && (! options.answerWithClient || serverAnswers (name)));
            },
                                       10000);

            // Up once it has answered; no second open to make sure, which this jackd may refuse
            // while it is still busy with the first.
            if (up && child.isRunning())
                return true;

            if (child.isRunning())
                return false; // neither up nor gone in 10 s: the destructor kills it

            pumpMessages (500);
        }

        return false;
    }

    bool JackServer::restart()
    {
        stop();
        running = start();
        return running;
    }

    void JackServer::stop()
    {
        running = false;
        child.stop (SIGTERM, 15000);
    }

    void JackServer::releaseSlot()
    {
        if (slotLockFd >= 0)
        {
            ::close (slotLockFd);
            slotLockFd = -1;
        }
    }

    std::vector<std::string> JackServer::openClients (const std::string& prefix) const
    {
        const juce::String semaphores = "jack_sem." + juce::String ((int) ::getuid()) + "_" + juce::String (name) + "_";
        std::vector<std::string> clients;

        // JUCE's wildcards ignore case, and "Corvane*" must not match the test client
        // "corvane_recorder" (or a semaphore another run's crashed client left behind).
        for (const auto& f : juce::File ("/dev/shm").findChildFiles (juce::File::findFiles, false, semaphores + juce::String (prefix) + "*"))
            if (f.getFileName().startsWith (semaphores + juce::String (prefix)))
                clients.push_back (f.getFileName().substring (semaphores.length()).toStdString());

        std::sort (clients.begin(), clients.end());
        return clients;
    }

    std::vector<std::string> JackServer::listPorts() const
    {
        std::vector<std::string> result;
        jack_status_t status {};
        auto opts = static_cast<jack_options_t> (JackNoStartServer | JackServerName);
        auto* client = jack_client_open ("corvane_lsp", opts, &status, name.c_str());

        if (client == nullptr)
            return result;

        if (const char** ports = jack_get_ports (client, nullptr, nullptr, 0))
        {
            for (int i = 0; ports[i] != nullptr; ++i)
                result.emplace_back (ports[i]);

            jack_free (ports);
        }

        jack_client_close (client);
        return result;
    }

    //==============================================================================
    TempHome::TempHome()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("corvane-home", "", false))
    {
        folder.createDirectory();

        if (const char* prev = std::getenv ("HOME"))
            previousHome = prev;

        ::setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
    }

    TempHome::~TempHome()
    {
        ::setenv ("HOME", previousHome.c_str(), 1);
        folder.deleteRecursively();
    }

    juce::File TempHome::getSessionFile() const
    {
        return sessionFileIn (getHome());
    }

    //==============================================================================
    UnwritableFolder::UnwritableFolder (const juce::File& f)
        : folder (f)
        , pathName (f.getFullPathName().toStdString())
    {
        ::chmod (pathName.c_str(), 0555);

        if (::geteuid() == 0)
            setImmutable (true);
    }

    UnwritableFolder::~UnwritableFolder()
    {
        if (immutable)
            setImmutable (false);

        ::chmod (pathName.c_str(), 0755);
    }

    bool UnwritableFolder::refusesNewFiles() const
    {
        const auto probe = folder.getChildFile ("probe");
        const bool created = probe.create().wasOk();
        probe.deleteFile();
        return ! created;
    }

    void UnwritableFolder::setImmutable (bool on)
    {
        const int fd = ::open (pathName.c_str(), O_RDONLY | O_DIRECTORY);

        if (fd < 0)
            return;

        int attributes = 0;

        if (::ioctl (fd, FS_IOC_GETFLAGS, &attributes) == 0)
        {
            attributes = on ? (attributes | FS_IMMUTABLE_FL) : (attributes & ~FS_IMMUTABLE_FL);
            immutable = ::ioctl (fd, FS_IOC_SETFLAGS, &attributes) == 0 && on;
        }

        ::close (fd);
    }

    //==============================================================================
    LoopbackSocket::LoopbackSocket()
        : socket (std::make_unique<juce::DatagramSocket>())
    {
        // JUCE makes every datagram socket SO_REUSEADDR, and Linux then hands out a port that
        // another such socket (another test's, another process's) already holds, or lets one
        // bind it later: the newer or more specific socket takes the datagrams. Without the
        // option this socket gets a port of its own and keeps it.
        socket->setEnablePortReuse (false);

        if (socket->bindToPort (0, "127.0.0.1"))
            port = socket->getBoundPort();
    }

    std::vector<std::uint8_t> LoopbackSocket::receive (int timeoutMs)
    {
        std::vector<std::uint8_t> buffer (70000);

        if (socket->waitUntilReady (true, timeoutMs) != 1)
            return {};

        const int n = socket->read (buffer.data(), static_cast<int> (buffer.size()), false);

        if (n <= 0)
            return {};

        buffer.resize (static_cast<size_t> (n));
        return buffer;
    }

    bool LoopbackSocket::send (int destPort, const void* data, int size)
    {
        return socket->write ("127.0.0.1", destPort, data, size) == size;
    }

    bool hasSanitizerReport (const juce::String& log)
    {
        return log.contains ("ERROR: AddressSanitizer") || log.contains ("ERROR: LeakSanitizer")
               || log.contains ("runtime error:") || log.contains ("Leaked objects detected");
    }

    int freeUdpPort()
    {
        juce::DatagramSocket s;
        s.setEnablePortReuse (false); // a port no socket holds now (see LoopbackSocket)

        if (! s.bindToPort (0, "127.0.0.1"))
            return -1;

        return s.getBoundPort();
    }

    std::vector<std::uint8_t> makeDatagram (std::uint32_t sequence, const std::vector<std::int16_t>& samples,
                                            std::uint16_t rateHundreds)
    {
        std::vector<std::uint8_t> d;
        auto put32 = [&d] (std::uint32_t v) { for (int i = 0; i < 4; ++i) d.push_back (static_cast<std::uint8_t> (v >> (8 * i))); };
        auto put16 = [&d] (std::uint16_t v) { d.push_back (static_cast<std::uint8_t> (v)); d.push_back (static_cast<std::uint8_t> (v >> 8)); };
        put32 (0x43525631);
        put32 (sequence);
        put16 (static_cast<std::uint16_t> (samples.size()));
        put16 (rateHundreds);

        for (auto s : samples)
            put16 (static_cast<std::uint16_t> (s));

        return d;
    }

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
} // namespace corvane::test
