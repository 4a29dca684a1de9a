#pragma once

// The audio systems Corvane runs on besides jackd: a private PipeWire daemon (for JUCE's JACK
// device through PipeWire's libjack, and for JUCE's ALSA device on PipeWire's PCM), and what
// the kernel says about how this process's threads are scheduled.

#include <juce_audio_devices/juce_audio_devices.h>

#include "ChildProcess.h"

#include <atomic>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::test
{
    /** A private PipeWire daemon: its own XDG_RUNTIME_DIR (exported for the fixture's life,
        so this process's clients find it), its own config, whose driver is a null sink named
        "system" (48 kHz) with a source "capture" in the same group, so a capture stream is
        driven too. With `sessionManager`, WirePlumber runs beside it on a D-Bus session bus of
        its own, to link ALSA clients. Everything it started is stopped by PID (WirePlumber with
        its bus, by process group) in the destructor.

        When something cannot start, isRunning() is false and getError() says why.
    */
    class PipeWireServer
    {
    public:
        struct Options
        {
            int quantum = 128;
            bool sessionManager = false;
        };

        PipeWireServer();
        explicit PipeWireServer (Options options);
        ~PipeWireServer();

        PipeWireServer (const PipeWireServer&) = delete;
        PipeWireServer& operator= (const PipeWireServer&) = delete;

        bool isRunning() const noexcept { return running; }
        const std::string& getError() const noexcept { return error; }
        const std::string& getRuntimeDir() const noexcept { return runtimeDir; }
        pid_t getPid() const noexcept { return daemon.getPid(); }

        /** Output of a command run against this daemon (with its environment), or "" on failure. */
        std::string run (const std::string& command) const;

    private:
        bool start();
        bool startSessionManager();
        void stopAll();
        std::string logTail (const std::string& file) const;

        Options options;
        std::string runtimeDir, error;
        Child daemon, session;
        bool running = false;
        std::vector<std::pair<std::string, std::string>> savedEnvironment;
    };

    /** Whether the libjack this process uses is PipeWire's (the tests on PipeWire-JACK run with
        its folder first on LD_LIBRARY_PATH, as pw-jack does). Empty when it is; otherwise what
        was found instead. */
    std::string pipeWireJackProblem();

    //==============================================================================
    /** How the kernel schedules one thread of this process (/proc/self/task/TID/stat). */
    struct ThreadScheduling
    {
        pid_t tid = -1;
        std::string name;
        int policy = -1;    // SCHED_OTHER, SCHED_FIFO, SCHED_RR, ...
        int rtPriority = 0; // 1..99 under FIFO/RR, 0 otherwise
        int processor = -1; // where it last ran

        bool isRealtime() const noexcept;
        std::string describe() const;
    };

    ThreadScheduling readThreadScheduling (pid_t tid);

    /** Every thread of this process whose name starts with `prefix`. */
    std::vector<ThreadScheduling> threadsNamed (const std::string& prefix);

    /** Rule 1 for one receive thread: real-time strictly below a real-time audio thread, and
        ordinary beside an ordinary one. Empty when it holds, otherwise why not. When
        `expectRealtime` is set (the process may use real-time scheduling), a receive thread
        beside a real-time audio thread must be real-time itself. */
    std::string receiveThreadProblem (const ThreadScheduling& audio, const ThreadScheduling& receiver, bool expectRealtime);

    /** Whether this process may use real-time scheduling (asked on a short-lived thread). */
    bool processMayUseRealtime();

    //==============================================================================
    /** An extra audio callback beside the engine: it notes the id of the thread that calls
        the device's callbacks (the engine's callback runs on the same one). */
    class AudioThreadSpy final : public juce::AudioIODeviceCallback
    {
    public:
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                               const juce::AudioIODeviceCallbackContext&) override;
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}

        pid_t getTid() const noexcept { return tid.load(); }
        int getCallbacks() const noexcept { return callbacks.load(); }

    private:
        std::atomic<pid_t> tid { -1 };
        std::atomic<int> callbacks { 0 };
    };
} // namespace corvane::test
