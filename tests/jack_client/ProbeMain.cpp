// corvane_jack_probe: the JACK test client as a program.
//
// libjack (jackd2) serves one server per process: a second client to another server from the
// same process silently talks to the first one. Tests that drive two servers therefore run one
// probe process per server, and benchmark scripts use it from the shell.
//
//   corvane_jack_probe serve --server NAME [--client NAME] [--wait-ms MS]
//       Waits up to MS for the server to answer, then speaks a line protocol on stdin/stdout for tests; one reply line per command, starting with
//       "ok" or "error". Exits on "quit" or at the end of its input.
//         wire IN_REGEX OUT_REGEX TIMEOUT_MS   wait for one input and one output port of the
//                                              app (active, i.e. already connected), feed the
//                                              input from the probe alone, record the output
//         start SIGNAL_FILE FRAMES             play raw float32 samples, record FRAMES frames
//         wait TIMEOUT_MS                      until the recording is complete
//         save FILE                            stop; write the recording as raw float32
//         stats                                xruns since start-up, DSP load in percent
//         quit
//
//   corvane_jack_probe dc --server NAME --feed PORT --record PORT [--level 0.25] [--expect K]
//                         [--seconds 60] [--warmup 2] [--wait-for PORT]
//       Feeds a constant level into PORT and checks every recorded block against the exact
//       value that K streams of that level sum to after 16-bit coding,
//       K * trunc(level * 32767) / 32768. A block that differs means a stream was missing (lost
//       or late) or damaged in it. Counts xruns and samples the DSP load ten times a second.
//       Prints one line of key=value pairs (stalled=1 when the server stopped running the probe
//       for 30 s past the end); exits 0 when it could measure, 1 when it could not run. The
//       verdict is the caller's.
//
//   corvane_jack_probe thru --server NAME [--client NAME]
//       A client that copies its input port "in" to its output port "out" in the same cycle:
//       the zero-delay loop to measure against where a server cannot loop a client onto itself
//       (PipeWire). Runs until interrupted.
//   corvane_jack_probe tags --server NAME --feed PORT --record PORT --out FILE [--seconds 60]
//                           [--wait-for PORT]
//       Feeds blocks that each carry their own number (in the first three samples, with a
//       pattern in the rest that checks them) and records PORT for as long. FILE gets one
//       line per recorded block: the number of the block it carries exactly, -1 for a silent
//       block or -2 for anything else, then when that cycle ran (jack_get_time(), in
//       microseconds of the machine's monotonic clock). With the feed on one server and the
//       recording on another, the lines tell which block of the far side each block here
//       played and when: delay, skips and gaps, block by block, in wall-clock time even when a
//       server loses cycles. Prints rate, period and xruns as key=value pairs.
#include "JackTestClient.h"
#include "TaggedBlocks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using corvane::test::JackTestClient;
namespace tags = corvane::test::tags;

namespace
{
    volatile std::sig_atomic_t interrupted = 0;

    [[noreturn]] void usage (const std::string& why)
    {
        std::fprintf (stderr, "corvane_jack_probe: %s\n"
                              "usage: corvane_jack_probe serve --server NAME [--client NAME] [--wait-ms MS]\n"
                              "       corvane_jack_probe dc --server NAME --feed PORT --record PORT [--level L] [--expect K]\n"
                              "                             [--seconds S] [--warmup S] [--wait-for PORT]\n"
                              "       corvane_jack_probe thru --server NAME [--client NAME]\n"
                              "       corvane_jack_probe tags --server NAME --feed PORT --record PORT --out FILE [--seconds S]\n"
                              "                               [--wait-for PORT]\n",
                      why.c_str());
        std::exit (1);
    }

    /** --key value pairs after the subcommand. */
    struct Arguments
    {
        Arguments (int argc, char** argv)
        {
            for (int i = 2; i < argc; i += 2)
            {
                const std::string key = argv[i];

                if (key.rfind ("--", 0) != 0 || i + 1 >= argc)
                    usage ("bad argument " + key);

                values.emplace_back (key.substr (2), argv[i + 1]);
            }
        }

        std::string get (const std::string& key, const std::string& fallback = {}) const
        {
            for (auto& [k, v] : values)
                if (k == key)
                    return v;

            return fallback;
        }

        std::vector<std::pair<std::string, std::string>> values;
    };

    bool waitFor (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! condition())
        {
            if (interrupted || std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        return true;
    }

    //==============================================================================
    int serve (const Arguments& args)
    {
        // A server that is still starting does not answer yet: keep trying for --wait-ms.
        std::unique_ptr<JackTestClient> client;
        const int waitMs = std::atoi (args.get ("wait-ms", "0").c_str());
        waitFor ([&] {
            client = std::make_unique<JackTestClient> (args.get ("server"), args.get ("client", "corvane_probe"));
            return client->isOpen();
        },
                 waitMs);
        auto& probe = *client;

        if (! probe.isOpen())
        {
            std::cout << "error cannot open a client on server " << args.get ("server") << std::endl;
            return 1;
        }

        std::cout << "ok " << probe.getName() << " " << probe.getSampleRate() << " " << probe.getBufferSize() << std::endl;
        std::string line;

        while (std::getline (std::cin, line))
        {
            std::istringstream in (line);
            std::string command;
            in >> command;

            if (command == "wire")
            {
                std::string inPattern, outPattern;
                int timeoutMs = 0;
                in >> inPattern >> outPattern >> timeoutMs;
                std::vector<std::string> inPorts, outPorts;

                // An app's ports exist before its client is active, and only an active client's
                // ports can be connected: wait for the connections the app makes itself.
                const bool found = waitFor ([&] {
                    inPorts = probe.findPorts (inPattern);
                    outPorts = probe.findPorts (outPattern);
                    return inPorts.size() == 1 && outPorts.size() == 1 && ! probe.getConnections (inPorts[0]).empty()
                           && ! probe.getConnections (outPorts[0]).empty();
                },
                                            timeoutMs);

                if (! found)
                    std::cout << "error no single active port pair matches " << inPattern << " / " << outPattern << std::endl;
                else if (! probe.feedExclusively (inPorts[0]) || ! probe.connect (outPorts[0], probe.getInputPort()))
                    std::cout << "error cannot connect " << inPorts[0] << " / " << outPorts[0] << std::endl;
                else
                    std::cout << "ok " << inPorts[0] << " " << outPorts[0] << std::endl;
            }
            else if (command == "start")
            {
                std::string path;
                std::size_t frames = 0;
                in >> path >> frames;
                std::ifstream file (path, std::ios::binary);
                std::vector<float> signal;
                float v = 0.0f;

                while (file.read (reinterpret_cast<char*> (&v), sizeof (v)))
                    signal.push_back (v);

                probe.start (std::move (signal), frames);
                std::cout << "ok" << std::endl;
            }
            else if (command == "wait")
            {
                int timeoutMs = 0;
                in >> timeoutMs;

                if (waitFor ([&] { return probe.isRecordingComplete(); }, timeoutMs))
                    std::cout << "ok" << std::endl;
                else
                    std::cout << "error timeout after " << probe.getFramesRecorded() << " frames" << std::endl;
            }
            else if (command == "save")
            {
                std::string path;
                in >> path;
                const auto recording = probe.takeRecording();
                std::ofstream file (path, std::ios::binary | std::ios::trunc);
                file.write (reinterpret_cast<const char*> (recording.data()), static_cast<std::streamsize> (recording.size() * sizeof (float)));
                std::cout << (file ? "ok " : "error cannot write ") << recording.size() << std::endl;
            }
            else if (command == "stats")
            {
                std::cout << "ok xruns=" << probe.getXrunCount() << " load=" << probe.getCpuLoad() << std::endl;
            }
            else if (command == "quit")
            {
                std::cout << "ok" << std::endl;
                return 0;
            }
            else
            {
                std::cout << "error unknown command " << command << std::endl;
            }
        }

        return 0;
    }

    //==============================================================================
    /** A client on `server` (retried while a server busy adding another client refuses it),
        once `waitForPort` (when given) is active, feeding `feed` alone and recording `record`;
        nothing, after saying why, when any of that fails. */
    std::unique_ptr<JackTestClient> openWired (const std::string& server, const std::string& feed, const std::string& record,
                                               const std::string& waitForPort)
    {
        std::unique_ptr<JackTestClient> client;
        waitFor ([&] {
            client = std::make_unique<JackTestClient> (server);
            return client->isOpen();
        },
                 15000);
        auto& probe = *client;

        if (! probe.isOpen())
        {
            std::fprintf (stderr, "corvane_jack_probe: cannot open a client on server '%s'\n", server.c_str());
            return nullptr;
        }

        if (! waitForPort.empty() && ! waitFor ([&] { return ! probe.findPorts ("^" + waitForPort + "$").empty() && ! probe.getConnections (waitForPort).empty(); }, 30000))
        {
            std::fprintf (stderr, "corvane_jack_probe: port %s never became active\n", waitForPort.c_str());
            return nullptr;
        }

        if (! probe.feedExclusively (feed) || ! probe.connect (record, probe.getInputPort()))
        {
            std::fprintf (stderr, "corvane_jack_probe: cannot connect %s / %s\n", feed.c_str(), record.c_str());
            return nullptr;
        }

        return client;
    }

    //==============================================================================
    int constantLevelCheck (const Arguments& args)
    {
        const auto server = args.get ("server"), feed = args.get ("feed"), record = args.get ("record"), waitForPort = args.get ("wait-for");
        const float level = std::strtof (args.get ("level", "0.25").c_str(), nullptr);
        const int expect = std::atoi (args.get ("expect", "1").c_str());
        const double seconds = std::strtod (args.get ("seconds", "60").c_str(), nullptr);
        const double warmup = std::strtod (args.get ("warmup", "2").c_str(), nullptr);

        if (server.empty() || feed.empty() || record.empty())
            usage ("dc needs --server, --feed and --record");

        const auto client = openWired (server, feed, record, waitForPort);

        if (client == nullptr)
            return 1;

        auto& probe = *client;

        const int rate = probe.getSampleRate();
        const int block = probe.getBufferSize();
        const auto frames = static_cast<std::size_t> ((warmup + seconds) * rate);
        const int xrunsBefore = probe.getXrunCount();
        probe.start (std::vector<float> (static_cast<std::size_t> (block), level), frames, true);

        const auto warmupEnd = std::chrono::steady_clock::now() + std::chrono::duration<double> (warmup);
        // A server that stops running its clients (overloaded past recovery) must not hold the
        // caller forever.
        const auto deadline = warmupEnd + std::chrono::duration<double> (seconds + 30.0);
        double loadSum = 0.0, loadMax = 0.0;
        int loadSamples = 0;
        bool stalled = false;

        while (! interrupted && ! probe.isRecordingComplete())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                stalled = true;
                break;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (100));

            if (std::chrono::steady_clock::now() < warmupEnd)
                continue;

            const double load = probe.getCpuLoad();
            loadSum += load;
            loadMax = std::max (loadMax, load);
            ++loadSamples;
        }

        const int xruns = probe.getXrunCount() - xrunsBefore;
        const auto recording = probe.takeRecording();

        // Exact in float: a few hundred times a 15-bit code stays far inside the 24-bit
        // mantissa, and the app sums the same values.
        const float unit = static_cast<float> (std::trunc (static_cast<double> (std::clamp (level, -1.0f, 1.0f)) * 32767.0) / 32768.0);
        const float expected = unit * static_cast<float> (expect);
        const auto blockSize = static_cast<std::size_t> (block);
        const auto skip = static_cast<std::size_t> (warmup * rate) / blockSize * blockSize;
        std::size_t blocks = 0, badBlocks = 0;
        double firstBadSecond = -1.0;
        float worstMissing = 0.0f;

        for (std::size_t start = skip; start + blockSize <= recording.size(); start += blockSize)
        {
            ++blocks;
            bool bad = false;

            for (std::size_t i = 0; i < blockSize; ++i)
            {
                const float v = recording[start + i];

                if (v != expected)
                {
                    bad = true;
                    worstMissing = std::max (worstMissing, (expected - v) / unit);
                }
            }

            if (bad && badBlocks++ == 0)
                firstBadSecond = static_cast<double> (start - skip) / rate;
        }

        std::printf ("rate=%d period=%d seconds=%.1f blocks=%zu bad_blocks=%zu first_bad_s=%.3f worst_missing_streams=%.1f "
                     "xruns=%d dsp_load_mean=%.2f dsp_load_max=%.2f interrupted=%d stalled=%d\n",
                     rate, block, static_cast<double> (blocks * blockSize) / rate, blocks, badBlocks, firstBadSecond,
                     static_cast<double> (worstMissing), xruns, loadSamples > 0 ? loadSum / loadSamples : 0.0, loadMax,
                     static_cast<int> (interrupted), stalled ? 1 : 0);
        std::fflush (stdout);

        // Closing a client on a server in that state can block too; the caller stops the server.
        if (stalled)
            std::_Exit (0);

        return 0;
    }
    //==============================================================================
    int taggedBlocks (const Arguments& args)
    {
        const auto server = args.get ("server"), feed = args.get ("feed"), record = args.get ("record"), out = args.get ("out");
        const auto waitForPort = args.get ("wait-for");
        const double seconds = std::strtod (args.get ("seconds", "60").c_str(), nullptr);

        if (server.empty() || feed.empty() || record.empty() || out.empty() || ! (seconds > 0.0))
            usage ("tags needs --server, --feed, --record and --out");

        const auto client = openWired (server, feed, record, waitForPort);

        if (client == nullptr)
            return 1;

        auto& probe = *client;

        const int rate = probe.getSampleRate();
        const auto block = static_cast<std::size_t> (probe.getBufferSize());
        const auto blocks = static_cast<std::size_t> (seconds * rate) / block + 1;
        std::vector<float> signal (blocks * block);

        for (std::size_t k = 0; k < blocks; ++k)
            for (std::size_t i = 0; i < block; ++i)
                signal[k * block + i] = tags::sample (k, static_cast<int> (i));

        const int xrunsBefore = probe.getXrunCount();
        probe.start (signal, blocks * block);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds + 30.0);
        while (! interrupted && ! probe.isRecordingComplete() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));

        const int xruns = probe.getXrunCount() - xrunsBefore;
        const auto cycleTimes = probe.takeCycleTimes();
        const auto recording = probe.takeRecording();
        std::ofstream file (out);

        for (std::size_t start = 0; start + block <= recording.size(); start += block)
        {
            const long name = tags::name (recording.data() + start, block, blocks);

            const auto cycle = start / block;
            file << name << " " << (cycle < cycleTimes.size() ? cycleTimes[cycle] : 0) << "\n";
        }

        std::printf ("rate=%d period=%zu blocks=%zu xruns=%d\n", rate, block, recording.size() / block, xruns);
        return file ? 0 : 1;
    }
} // namespace

namespace
{
    struct Thru
    {
        jack_port_t* in = nullptr;
        jack_port_t* out = nullptr;

        static int process (jack_nframes_t frames, void* arg)
        {
            auto* self = static_cast<Thru*> (arg);
            const auto* source = static_cast<const float*> (jack_port_get_buffer (self->in, frames));
            auto* dest = static_cast<float*> (jack_port_get_buffer (self->out, frames));
            std::copy (source, source + frames, dest);
            return 0;
        }
    };

    int passThrough (const Arguments& args)
    {
        jack_status_t status {};
        const auto server = args.get ("server", "default");
        auto* client = jack_client_open (args.get ("client", "corvane_thru").c_str(),
                                         static_cast<jack_options_t> (JackNoStartServer | JackServerName), &status, server.c_str());

        if (client == nullptr)
        {
            std::fprintf (stderr, "corvane_jack_probe: cannot open a client on %s\n", server.c_str());
            return 1;
        }

        Thru thru;
        thru.in = jack_port_register (client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        thru.out = jack_port_register (client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback (client, Thru::process, &thru);

        if (thru.in == nullptr || thru.out == nullptr || jack_activate (client) != 0)
        {
            jack_client_close (client);
            return 1;
        }

        std::printf ("ok %s\n", jack_get_client_name (client));
        std::fflush (stdout);

        while (! interrupted)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));

        jack_deactivate (client);
        jack_client_close (client);
        return 0;
    }
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        usage ("missing subcommand");

    std::signal (SIGINT, [] (int) { interrupted = 1; });
    std::signal (SIGTERM, [] (int) { interrupted = 1; });
    std::signal (SIGPIPE, SIG_IGN);

    const std::string command = argv[1];
    const Arguments args (argc, argv);

    if (command == "serve")
        return serve (args);

    if (command == "dc")
        return constantLevelCheck (args);

    if (command == "thru")
        return passThrough (args);
    if (command == "tags")
        return taggedBlocks (args);

    usage ("unknown subcommand " + command);
}
