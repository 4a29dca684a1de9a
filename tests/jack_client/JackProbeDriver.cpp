/*
 * Drives the JACK probe program in a child process over its line protocol. The constructor starts
 * it with pipes and keeps its first reply line as the greeting. call() writes one command line and
 * readLine() returns one reply line; bytes that arrive past that line wait in `pending` for the
 * next call. wire, start, getXruns and takeRecording build commands and check that replies begin
 * with "ok". The signal and the recording travel as raw float files in a temporary folder of this
 * probe's own.
 */
#include "JackProbeDriver.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace corvane::test
{
    JackProbe::JackProbe (const juce::File& binary, const std::string& server, const juce::File& log)
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("corvane-e2e-probe", "", false))
    {
        folder.createDirectory();
        log.getParentDirectory().createDirectory();

        // A probe that died must fail the test, not kill it with SIGPIPE on the next command.
        ::signal (SIGPIPE, SIG_IGN);

        Child::Options options;
        options.pipes = true;
        options.logPath = log.getFullPathName().toStdString();
        // The probe itself waits up to 10 s for the server; its greeting is "ok NAME RATE PERIOD"
        // or an "error" line.
        child = Child ({ binary.getFullPathName().toStdString(), "serve", "--server", server, "--client", "e2e_probe", "--wait-ms", "10000" }, options);
        // An empty greeting, when no line came within 10 s, leaves isOpen() false.
        greeting = readLine (10000);
    }

    JackProbe::~JackProbe()
    {
        // "quit" is sent only while the child's input descriptor is non-negative.
        if (child.getInput() >= 0)
        {
            call ("quit", 2000);
            child.closeInput();
        }

        // It leaves its server on "quit" or at the end of its input; a JACK client killed
        // outright would keep its server's entry in JACK's registry, so it gets time first.
        child.waitForExit (10000);
        child = Child();
        folder.deleteRecursively();
    }

    std::string JackProbe::call (const std::string& command, int timeoutMs)
    {
        // The probe reads commands with getline, so the newline ends each one.
        const auto line = command + "\n";

        // A short or failed write returns "" without reading, the same answer as a probe that did
        // not reply; with SIGPIPE ignored a dead probe makes write fail instead of ending the
        // process.
        if (::write (child.getInput(), line.data(), line.size()) != static_cast<ssize_t> (line.size()))
            return {};

        return readLine (timeoutMs);
    }

    ::testing::AssertionResult JackProbe::wire (int timeoutMs)
    {
        // The local read waits 5 s beyond the probe's own timeout, so the probe's "error" reply
        // arrives rather than an empty local timeout; with the default 30000 the probe waits 30000
        // ms and this side up to 35000 ms.
        const auto reply = call ("wire ^Corvane[^:]*:in_1$ ^Corvane[^:]*:out_1$ " + std::to_string (timeoutMs), timeoutMs + 5000);

        if (reply.rfind ("ok", 0) == 0)
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "wiring the JACK probe: " << reply;
    }

    bool JackProbe::start (const std::vector<float>& signal, std::size_t frames)
    {
        const auto file = folder.getChildFile ("signal.raw");
        // Native float32 bytes, which the probe reads back until end of file.
        file.replaceWithData (signal.data(), signal.size() * sizeof (float));
        // The probe answers "start" with exactly "ok", so the whole line is compared.
        return call ("start " + file.getFullPathName().toStdString() + " " + std::to_string (frames)) == "ok";
    }

    int JackProbe::getXruns()
    {
        const auto reply = call ("stats");
        const auto at = reply.find ("xruns=");
        // Offset 6 skips "xruns="; atoi stops at the following space, so "ok xruns=3 load=1.2"
        // gives 3.
        return reply.rfind ("ok", 0) == 0 && at != std::string::npos ? std::atoi (reply.c_str() + at + 6) : -1;
    }

    std::vector<float> JackProbe::takeRecording()
    {
        const auto file = folder.getChildFile ("recording.raw");

        // Saving stops the recording and writes the file before replying "ok N", hence the longer
        // timeout.
        if (call ("save " + file.getFullPathName().toStdString(), 20000).rfind ("ok", 0) != 0)
            return {};

        juce::MemoryBlock data;
        file.loadFileAsData (data);
        // Integer division drops any trailing bytes that do not make a whole float.
        std::vector<float> recording (data.getSize() / sizeof (float));
        std::memcpy (recording.data(), data.getData(), recording.size() * sizeof (float));
        return recording;
    }

    std::string JackProbe::readLine (int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            // A single read can bring several lines, so the buffered ones are returned first
            // without polling.
            if (const auto newline = pending.find ('\n'); newline != std::string::npos)
            {
                auto line = pending.substr (0, newline);
                pending.erase (0, newline + 1);
                return line;
            }

            // Recomputed on every pass, so all polls together stay within timeoutMs.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
            pollfd p { child.getOutput(), POLLIN, 0 };

            // poll returns 0 on timeout and -1 on error; both give "".
            if (left <= 0 || ::poll (&p, 1, static_cast<int> (left)) <= 0)
                return {};

            char buffer[4096];
            const auto n = ::read (child.getOutput(), buffer, sizeof (buffer));

            // Zero means end of file, as when the probe has exited.
            if (n <= 0)
                return {};

            pending.append (buffer, static_cast<std::size_t> (n));
        }
    }

    ::testing::AssertionResult startServerWithProbe (const juce::File& probeBinary, const juce::File& artifacts,
                                                     const juce::String& label, int period,
                                                     std::unique_ptr<JackServer>& server, std::unique_ptr<JackProbe>& probe)
    {
        artifacts.createDirectory();
        JackServer::Options options;
        options.realtime = true;
        options.synchronous = true;
        options.period = period;
        options.logFile = artifacts.getChildFile (label + "-jackd.log").getFullPathName().toStdString();
        // The test process never opens a JACK client: its probes do, one server each.
        options.answerWithClient = false;
        server = std::make_unique<JackServer> (options);

        // The jackd log goes into the failure message.
        if (! server->isRunning())
            return ::testing::AssertionFailure() << "jackd did not start: " << juce::File (options.logFile).loadFileAsString();

        probe = std::make_unique<JackProbe> (probeBinary, server->getName(), artifacts.getChildFile (label + "-probe.log"));

        if (! probe->isOpen())
            return ::testing::AssertionFailure() << "JACK server " << server->getName() << " never answered: " << probe->getGreeting();

        return ::testing::AssertionSuccess();
    }
} // namespace corvane::test
