#pragma once

// Helpers shared by Corvane's tests: deadline waits that pump the message loop, a private
// JACK server on the dummy backend, a private HOME, and loopback sockets. Child processes are
// in ChildProcess.h, the app as a process in AppProcess.h, seeded sessions in SessionSeed.h.

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::test
{
    /** Waits until `condition` holds or `timeoutMs` passes, pumping the message loop in short
        slices when called on the message thread. Returns the condition's last value.
    */
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 5000);

    /** Runs the message loop for `ms` (for code that must see timers fire). */
    void pumpMessages (int ms);

    //==============================================================================
    /** Hides what a musician's machine may run beside the tests (a default jackd, the user's
        PipeWire or PulseAudio, a ~/.jackdrc or ~/.asoundrc) from this process and every process
        it starts, for the object's life (each test binary's main() holds one): JACK clients look
        for a server nobody runs and never start one (JACK_DEFAULT_SERVER, JACK_NO_START_SERVER),
        PipeWire clients, ALSA's PipeWire plugin and PulseAudio clients look in an empty runtime
        folder of this process's own (XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR, PIPEWIRE_REMOTE,
        PULSE_SERVER), and HOME is an empty folder. A test that needs a server starts its own
        (JackServer, PipeWireServer), which points the environment at it while it lives.
    */
    class PrivateAudioEnvironment
    {
    public:
        PrivateAudioEnvironment();
        ~PrivateAudioEnvironment();

    private:
        std::string runtimeDir, home;
        JUCE_DECLARE_NON_COPYABLE (PrivateAudioEnvironment)
    };

    /** A JACK server name that no server of this process uses ("no JACK server"). */
    std::string noJackServerName();

    //==============================================================================
    /** A private jackd with the dummy backend. Starts in the constructor and waits until the
        server answers; exports its name through JACK_DEFAULT_SERVER; stops exactly that
        process (by PID) in the destructor, also when a test fails. Names come from a small
        pool of slots of this build folder, each held through a lock file for the server's life
        that also records the server's PID, so parallel tests never share one, a name is reused,
        and scripts/test.sh can stop a server a crashed test left by its PID (see claimSlot()).
    */
    class JackServer
    {
    public:
        struct Options
        {
            int sampleRate = 48000;
            int period = 128;
            int captureChannels = 2;
            int playbackChannels = 2;
            /** Real-time scheduling for the server and its clients' process threads, as on a
                musician's machine. A dummy server without it skips or repeats its clients'
                cycles on a loaded machine; jackd carries on without it where the system refuses. */
            bool realtime = false;
            /** JACK's synchronous mode (-S): a late client delays the cycle. */
            bool synchronous = false;
            /** The server's name; "" takes one from the pool of slots. */
            std::string name;
            /** Where jackd's output goes; "" discards it. */
            std::string logFile;
            /** Whether this process may open a JACK client to see that the server answers. A
                process that talks to two servers must not (libjack serves one server per
                process): the server is then up once its socket exists, and the first client
                to open waits for it to answer. */
            bool answerWithClient = true;
        };

        JackServer();
        explicit JackServer (Options options);
        ~JackServer();

        bool isRunning() const noexcept { return running; }
        const std::string& getName() const noexcept { return name; }
        pid_t getPid() const noexcept { return child.getPid(); }
        const Options& getOptions() const noexcept { return options; }

        /** Stops the server now (for fault tests). */
        void stop();

        /** Starts the server again under the same name (after stop()). */
        bool restart();

        /** The clients open on the server whose names start with `prefix` (Corvane, Corvane-01
            ...). Read from the semaphores jackd keeps in /dev/shm for each open client, not by
            opening a client of our own: this jackd can leave a client hanging in its open call
            when another opens at the same moment, and polling with a client of our own while
            an app opens is exactly that. */
        std::vector<std::string> openClients (const std::string& prefix) const;

        /** Ports of the server as jack_lsp lists them (opens a JACK client). */
        std::vector<std::string> listPorts() const;

    private:
        bool start();
        bool claimSlot();
        void recordPidInSlot();
        void releaseSlot();

        Options options;
        std::string name;
        Child child;
        bool running = false;
        int slotLockFd = -1;
        std::string previousServerEnv;
        bool hadPreviousServerEnv = false;
    };

    //==============================================================================
    /** Points HOME at a fresh temporary folder for the fixture's life. */
    class TempHome
    {
    public:
        TempHome();
        ~TempHome();

        juce::File getHome() const { return folder; }
        juce::File getSessionFile() const;

    private:
        juce::File folder;
        std::string previousHome;
    };

    //==============================================================================
    /** Makes a folder refuse new files for the fixture's life: no write permission and, since
        root ignores permissions, the immutable attribute where the file system has one. Check
        refusesNewFiles() and skip where the machine cannot do it.
    */
    class UnwritableFolder
    {
    public:
        explicit UnwritableFolder (const juce::File& folder);
        ~UnwritableFolder();

        bool refusesNewFiles() const;

    private:
        void setImmutable (bool on);

        juce::File folder;
        std::string pathName;
        bool immutable = false;
    };

    //==============================================================================
    /** A UDP socket bound on 127.0.0.1 to a port the OS picked, which no other socket shares. */
    class LoopbackSocket
    {
    public:
        LoopbackSocket();
        int getPort() const noexcept { return port; }
        juce::DatagramSocket& get() noexcept { return *socket; }

        /** Reads one datagram, waiting at most `timeoutMs`; empty when none came. */
        std::vector<std::uint8_t> receive (int timeoutMs = 1000);

        bool send (int destPort, const void* data, int size);

    private:
        std::unique_ptr<juce::DatagramSocket> socket;
        int port = -1;
    };

    /** Whether a child process's log holds a report of AddressSanitizer, UBSan, LeakSanitizer
        or JUCE's leak detector. */
    bool hasSanitizerReport (const juce::String& log);

    /** A free UDP port on this machine (bound and released; good enough for tests). */
    int freeUdpPort();

    /** Builds one audio datagram byte by byte. */
    std::vector<std::uint8_t> makeDatagram (std::uint32_t sequence, const std::vector<std::int16_t>& samples,
                                            std::uint16_t rateHundreds = 480);

    /** Sends `count` malformed datagrams to 127.0.0.1:port (or `host`): random bytes, valid
        headers cut short, sample counts of 0 or above 4096, and oversized ones up to 65,507
        bytes. None of them may be played. */
    void sendMalformedBurst (const char* host, int port, int count, unsigned seed);
} // namespace corvane::test
