#pragma once

// A JACK client of the tests' own, on plain libjack (no JUCE), so end-to-end tests and the
// benchmark probe can feed an application's JACK input and read its JACK output sample by
// sample, with nothing in between that could resample, buffer or mix.

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace corvane::test
{
    /** One client with one output port "out" and one input port "in".

        start() hands a signal and a recording length to the process callback: from the same
        cycle on, the signal goes out of "out" (silence after its end, or repeated when looping)
        and "in" is recorded, so index i of the recording and index i of the signal belong to
        the same frame of the server's clock. Everything the process callback touches is
        allocated before it is armed; it never allocates or locks.

        Threads: construct, start, stop and read results on one ordinary thread; the process
        and xrun callbacks run on JACK's thread.
    */
    class JackTestClient
    {
    public:
        /** Opens `clientName` on the server `serverName` (never starts a server) and activates
            it. JACK may rename the client if the name is taken; getName() tells.
        */
        JackTestClient (const std::string& serverName, const std::string& clientName = "corvane_probe");
        ~JackTestClient();

        JackTestClient (const JackTestClient&) = delete;
        JackTestClient& operator= (const JackTestClient&) = delete;

        bool isOpen() const noexcept { return client != nullptr; }
        const std::string& getName() const noexcept { return name; }
        std::string getOutputPort() const { return name + ":out"; }
        std::string getInputPort() const { return name + ":in"; }

        int getSampleRate() const noexcept;
        int getBufferSize() const noexcept;

        /** Full names of the server's ports matching the extended regular expression `pattern`
            (JACK's own matching), optionally restricted by JackPortFlags.
        */
        std::vector<std::string> findPorts (const std::string& pattern, unsigned long flags = 0) const;

        /** Full names of the ports connected to `port`. */
        std::vector<std::string> getConnections (const std::string& port) const;

        bool connect (const std::string& source, const std::string& destination);
        bool disconnect (const std::string& source, const std::string& destination);

        /** Connects our output to `inputPort` and then removes every other connection into it,
            so the port stays connected throughout (an application that only processes
            connected ports keeps its channel numbering) and hears nothing but us.
        */
        bool feedExclusively (const std::string& inputPort);

        /** Stops anything running, then arms the process callback: from the next cycle it plays
            `signal` and records `recordFrames` frames. */
        void start (std::vector<float> signal, std::size_t recordFrames, bool loopSignal = false);

        /** Stops playing and recording; returns once the process callback has let go. */
        void stop();

        std::size_t getFramesRecorded() const noexcept { return recorded.load (std::memory_order_acquire); }
        bool isRecordingComplete() const noexcept;

        /** Stops and hands over what was recorded so far. */
        std::vector<float> takeRecording();

        /** Stops and hands over when each recorded cycle ran: jack_get_time() (microseconds of
            the system's monotonic clock, the same for every server on the machine) at the
            start of its process callback, one entry per cycle recorded. */
        std::vector<jack_time_t> takeCycleTimes();

        /** Frame time of the cycle that played signal[0] and recorded recording[0]. */
        jack_nframes_t getStartFrame() const noexcept { return startFrame.load (std::memory_order_acquire); }

        /** Xruns the server reported since this client was activated. */
        int getXrunCount() const noexcept { return xruns.load (std::memory_order_relaxed); }

        /** Where each xrun reported since the last start() fell in the recording: the frames
            recorded when its notice reached this client (the first maxNotedXruns of them). The
            notice comes on libjack's notification thread, an ordinary one, so on a busy
            machine it can reach the client some periods after the cycle the server missed. */
        std::vector<std::size_t> getXrunFrames() const;

        /** A jackd without real-time scheduling on a busy machine was seen to report 930 xruns
            in a two-second recording. */
        static constexpr int maxNotedXruns = 8192;

        /** The server's current DSP load, in percent. */
        float getCpuLoad() const noexcept;

    private:
        enum State : int
        {
            idle,
            armed,
            running,
            stopRequested
        };

        static int processCallback (jack_nframes_t frames, void* arg);
        static int xrunCallback (void* arg);
        void process (jack_nframes_t frames);

        jack_client_t* client = nullptr;
        jack_port_t* outputPort = nullptr;
        jack_port_t* inputPort = nullptr;
        std::string name;

        // Owned by the caller's thread while the state is idle, by the process callback otherwise.
        std::vector<float> signal;
        std::vector<float> recording;
        std::vector<jack_time_t> cycleTimes;
        std::size_t cyclesRecorded = 0;
        bool loop = false;
        std::size_t playPosition = 0;

        std::atomic<int> state { idle };
        std::atomic<std::size_t> recorded { 0 };
        std::atomic<jack_nframes_t> startFrame { 0 };
        std::atomic<int> xruns { 0 };
        // Written only by the xrun callback (and by start() before it arms the recording).
        std::array<std::atomic<std::size_t>, maxNotedXruns> xrunFrames {};
        std::atomic<int> xrunsNoted { 0 };
    };
} // namespace corvane::test
