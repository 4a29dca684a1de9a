/*
 * A plain libjack client that plays a signal from its output port and records its input port in
 * the same cycles. The caller's thread and the process callback hand the buffers over through
 * `state`: start() moves it from idle to armed, the first cycle then notes the start frame and
 * moves it to running, and stop() asks for stopRequested and waits until the callback answers with
 * idle. Recorded frames are published through a release store of `recorded`, so a reader that sees
 * the count also sees those samples. The xrun callback counts xruns and notes how many frames had
 * been recorded at each one.
 */
#include "JackTestClient.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace corvane::test
{
    JackTestClient::JackTestClient (const std::string& serverName, const std::string& clientName)
    {
        jack_status_t status {};
        // JackNoStartServer makes the open fail instead of launching a server; JackServerName
        // makes JACK use the fourth argument.
        const auto options = static_cast<jack_options_t> (JackNoStartServer | JackServerName);
        client = jack_client_open (clientName.c_str(), options, &status, serverName.c_str());

        // When the open fails, client stays null: isOpen() is false and the getters return 0 or
        // empty results.
        if (client == nullptr)
            return;

        // Copied from JACK, because JACK may have renamed the client.
        name = jack_get_client_name (client);
        outputPort = jack_port_register (client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        inputPort = jack_port_register (client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        // Callbacks are installed before jack_activate, since JACK takes them only from an
        // inactive client.
        jack_set_process_callback (client, processCallback, this);
        jack_set_xrun_callback (client, xrunCallback, this);

        if (outputPort == nullptr || inputPort == nullptr || jack_activate (client) != 0)
        {
            // Nulled after closing so the destructor does not close the client a second time.
            jack_client_close (client);
            client = nullptr;
        }
    }

    JackTestClient::~JackTestClient()
    {
        if (client != nullptr)
        {
            // Deactivating first stops the process callback before the members it uses are
            // destroyed.
            jack_deactivate (client);
            jack_client_close (client);
        }
    }

    int JackTestClient::getSampleRate() const noexcept
    {
        return client != nullptr ? static_cast<int> (jack_get_sample_rate (client)) : 0;
    }

    int JackTestClient::getBufferSize() const noexcept
    {
        return client != nullptr ? static_cast<int> (jack_get_buffer_size (client)) : 0;
    }

    float JackTestClient::getCpuLoad() const noexcept
    {
        return client != nullptr ? jack_cpu_load (client) : 0.0f;
    }

    std::vector<std::string> JackTestClient::findPorts (const std::string& pattern, unsigned long flags) const
    {
        std::vector<std::string> result;

        if (client == nullptr)
            return result;

        // JACK returns a null-terminated array, or null when nothing matches; the array belongs to
        // the caller and goes back through jack_free.
        if (const char** ports = jack_get_ports (client, pattern.c_str(), nullptr, flags))
        {
            for (int i = 0; ports[i] != nullptr; ++i)
                result.emplace_back (ports[i]);

            jack_free (ports);
        }

        return result;
    }

    std::vector<std::string> JackTestClient::getConnections (const std::string& port) const
    {
        std::vector<std::string> result;
        // An unknown port name gives an empty result.
        jack_port_t* p = client != nullptr ? jack_port_by_name (client, port.c_str()) : nullptr;

        if (p == nullptr)
            return result;

        if (const char** ports = jack_port_get_all_connections (client, p))
        {
            for (int i = 0; ports[i] != nullptr; ++i)
                result.emplace_back (ports[i]);

            jack_free (ports);
        }

        return result;
    }

    bool JackTestClient::connect (const std::string& source, const std::string& destination)
    {
        if (client == nullptr)
            return false;

        const int rc = jack_connect (client, source.c_str(), destination.c_str());
        // EEXIST means the ports were already connected, so wiring twice still succeeds.
        return rc == 0 || rc == EEXIST;
    }

    bool JackTestClient::disconnect (const std::string& source, const std::string& destination)
    {
        return client != nullptr && jack_disconnect (client, source.c_str(), destination.c_str()) == 0;
    }

    bool JackTestClient::feedExclusively (const std::string& port)
    {
        if (! connect (getOutputPort(), port))
            return false;

        bool ok = true;

        for (const auto& other : getConnections (port))
            if (other != getOutputPort())
                ok = disconnect (other, port) && ok;

        return ok;
    }

    void JackTestClient::start (std::vector<float> newSignal, std::size_t recordFrames, bool loopSignal)
    {
        // Stopping first means no cycle touches the buffers while they are replaced.
        stop();
        signal = std::move (newSignal);
        // Sized here so the callback never allocates.
        recording.assign (recordFrames, 0.0f);
        // A cycle records at least one frame, so this is enough however small the periods.
        cycleTimes.assign (recordFrames + 1, 0);
        cyclesRecorded = 0;
        // An empty signal never loops and plays silence.
        loop = loopSignal && ! signal.empty();
        playPosition = 0;
        recorded.store (0, std::memory_order_release);
        xrunsNoted.store (0, std::memory_order_release);
        // Stored last with release: a callback that acquires `armed` sees every field written
        // above.
        state.store (armed, std::memory_order_release);
    }

    void JackTestClient::stop()
    {
        // No cycle has taken an armed state yet, so returning it to idle hands the buffers
        // straight back.
        int expected = armed;

        // Never armed into a cycle: take it back directly.
        if (state.compare_exchange_strong (expected, idle, std::memory_order_acq_rel))
            return;

        expected = running;

        // Any state other than running, here idle, needs no acknowledgement.
        if (! state.compare_exchange_strong (expected, stopRequested, std::memory_order_acq_rel))
            return; // already idle

        // The process callback acknowledges within a cycle; a dead server never will, and then
        // nothing touches the buffers any more either.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (2);

        while (state.load (std::memory_order_acquire) != idle && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        // Forced after the 2 s deadline, when a dead server will never run the callback again.
        state.store (idle, std::memory_order_release);
    }

    bool JackTestClient::isRecordingComplete() const noexcept
    {
        const int s = state.load (std::memory_order_acquire);
        // Requiring running means a recording that was stopped or taken is not reported complete;
        // with recordFrames 0 it is complete as soon as the first cycle runs.
        return s == running && getFramesRecorded() >= recording.size();
    }

    std::vector<float> JackTestClient::takeRecording()
    {
        stop();
        // Trimmed to what was recorded: 48000 frames requested and 12000 recorded give 12000
        // samples.
        recording.resize (getFramesRecorded());
        return std::move (recording);
    }

    std::vector<jack_time_t> JackTestClient::takeCycleTimes()
    {
        stop();
        // Only the entries of cycles that recorded frames are kept.
        cycleTimes.resize (cyclesRecorded);
        return std::move (cycleTimes);
    }

    int JackTestClient::processCallback (jack_nframes_t frames, void* arg)
    {
        static_cast<JackTestClient*> (arg)->process (frames);
        // Returning 0 keeps JACK running this client.
        return 0;
    }

    int JackTestClient::xrunCallback (void* arg)
    {
        auto& self = *static_cast<JackTestClient*> (arg);
        self.xruns.fetch_add (1, std::memory_order_relaxed);

        // Only this callback advances xrunsNoted while recording, so a plain load and store
        // suffice without compare-exchange.
        const int n = self.xrunsNoted.load (std::memory_order_relaxed);

        if (n < maxNotedXruns)
        {
            // Written before the count is raised with release, so getXrunFrames never reads an
            // entry that is not yet set.
            self.xrunFrames[static_cast<std::size_t> (n)].store (self.getFramesRecorded(), std::memory_order_relaxed);
            self.xrunsNoted.store (n + 1, std::memory_order_release);
        }

        return 0;
    }

    std::vector<std::size_t> JackTestClient::getXrunFrames() const
    {
        // The acquire pairs with the release in the xrun callback and bounds the entries read.
        std::vector<std::size_t> frames (static_cast<std::size_t> (xrunsNoted.load (std::memory_order_acquire)));

        for (std::size_t i = 0; i < frames.size(); ++i)
            frames[i] = xrunFrames[i].load (std::memory_order_relaxed);

        return frames;
    }

    namespace
    {
#if defined(__SANITIZE_THREAD__)
        extern "C" void __tsan_ignore_thread_begin();
        extern "C" void __tsan_ignore_thread_end();
#endif

        /** Port buffers are shared with the other JACK clients of this process (an engine's
            device under test), in an order jackd keeps with futexes in shared memory, which
            ThreadSanitizer cannot see. This client's own reads and writes of them are left out
            of its view while one lives; the engine's accesses stay in it. */
        struct PortBufferAccess
        {
#if defined(__SANITIZE_THREAD__)
            PortBufferAccess()
            {
                __tsan_ignore_thread_begin();
            }
            ~PortBufferAccess() { __tsan_ignore_thread_end(); }
#else
            PortBufferAccess()
            {
            }
            ~PortBufferAccess() {}
#endif
        };
    } // namespace

    void JackTestClient::process (jack_nframes_t frames)
    {
        // Port buffers are fetched every cycle; JACK gives no promise that they stay the same.
        auto* out = static_cast<float*> (jack_port_get_buffer (outputPort, frames));
        const auto* in = static_cast<const float*> (jack_port_get_buffer (inputPort, frames));
        const auto n = static_cast<std::size_t> (frames);

        int s = state.load (std::memory_order_acquire);

        // Storing idle acknowledges stop(): from here on the caller owns the buffers, and this
        // cycle writes silence and records nothing.
        if (s == stopRequested)
        {
            state.store (idle, std::memory_order_release);
            s = idle;
        }

        if (s == armed)
        {
            // The frame time of this cycle, the one whose first frame carries signal[0] and
            // recording[0].
            startFrame.store (jack_last_frame_time (client), std::memory_order_release);
            state.store (running, std::memory_order_release);
            s = running;
        }

        // An idle client writes zeros, so the output never repeats an earlier buffer.
        if (s != running)
        {
            const PortBufferAccess access;
            std::fill (out, out + n, 0.0f);
            return;
        }

        for (std::size_t i = 0; i < n; ++i)
        {
            // The wrap is checked before each sample: a 256-sample looping signal with 512-frame
            // periods plays twice per cycle.
            if (playPosition >= signal.size() && loop)
                playPosition = 0;

            const float x = playPosition < signal.size() ? signal[playPosition++] : 0.0f;
            const PortBufferAccess access;
            out[i] = x;
        }

        const auto done = recorded.load (std::memory_order_relaxed);
        // `done` never exceeds recording.size(), so the subtraction cannot wrap; once the
        // recording is full, `take` is 0 while playback continues.
        const auto take = std::min (n, recording.size() - done);

        if (take > 0)
        {
            // There are recordFrames + 1 slots, and every recording cycle takes at least one
            // frame, so this bound is only a guard.
            if (cyclesRecorded < cycleTimes.size())
                cycleTimes[cyclesRecorded++] = jack_get_time();

            {
                const PortBufferAccess access;
                std::memcpy (recording.data() + done, in, take * sizeof (float));
            }

            // Released after the copy, so a reader that sees the new count also sees these
            // samples.
            recorded.store (done + take, std::memory_order_release);
        }
    }
} // namespace corvane::test
