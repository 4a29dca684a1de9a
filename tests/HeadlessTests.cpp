// corvane-headless as a process, on a private JACK server, with no display: a session written
// by the app runs; audio plays sample-exact and every input block goes out as one numbered
// datagram; SIGHUP applies route edits without touching the routes that did not change; SIGTERM
// stops promptly and leaves the file alone; unusable files are refused at start and at SIGHUP;
// a JACK server that starts late or restarts is picked up; the status lines tell the counters.
#include "Datagram.h"
#include "JackTestClient.h"
#include "RepeatedPeriods.h"
#include "SessionSeed.h"
#include "StackChecks.h"
#include "TaggedBlocks.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace corvane::test;

namespace
{
    // Path of the built corvane-headless binary, fixed when the tests are compiled; every Headless
    // instance runs it.
    const juce::File runnerBinary { CORVANE_HEADLESS_PATH };

    /** corvane-headless started with `args`, no DISPLAY, its standard output and error in a log. */
    class Headless
    {
    public:
        // The command line is built as prefix, then the binary, then args, so a prefix such as the
        // setpriv call from asNobody wraps the runner. The child gets a HOME inside the test
        // folder, so anything the runner would write under HOME lands where the SIGTERM test
        // counts files. DISPLAY, WAYLAND_DISPLAY and XAUTHORITY are removed from its environment.
        Headless (const juce::File& folder, std::vector<std::string> args, std::vector<std::string> environment = {},
                  std::vector<std::string> prefix = {})
            : log (folder.getNonexistentChildFile ("headless", ".log"))
        {
            // The prefix is moved in first because it must come before the binary path on the
            // command line.
            std::vector<std::string> command = std::move (prefix);
            command.push_back (runnerBinary.getFullPathName().toStdString());
            command.insert (command.end(), args.begin(), args.end());

            Child::Options options;
            options.logPath = log.getFullPathName().toStdString();
            options.unset = { "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY" };
            options.environment = std::move (environment);
            // HOME is appended after any caller-given environment entries.
            options.environment.push_back ("HOME=" + folder.getFullPathName().toStdString());
            child = Child (command, options);
        }

        pid_t pid() const { return child.getPid(); }
        bool running() { return child.isRunning(); }
        // Output is re-read from the log file on every call, so each query sees everything the
        // child has written up to that moment.
        juce::String output() const { return log.loadFileAsString(); }
        juce::StringArray lines() const { return juce::StringArray::fromLines (output().trimEnd()); }

        /** Waits for a line containing `text` (at least `count` of them). */
        bool waitFor (const juce::String& text, int timeoutMs, int count = 1)
        {
            // The wait ends early if the child exits. The count is then checked again, so an exit
            // before enough matching lines appear yields false rather than success.
            return waitUntil ([&] { return linesWith (text).size() >= count || ! running(); }, timeoutMs) && linesWith (text).size() >= count;
        }

        // Matching is a plain substring test on each whole line, so a line that contains the text
        // twice still counts once.
        juce::StringArray linesWith (const juce::String& text) const
        {
            juce::StringArray found;
            for (auto& l : lines())
                if (l.contains (text))
                    found.add (l);
            return found;
        }

        /** The JSON objects printed so far of one type ("status", "event"). */
        std::vector<juce::var> objects (const juce::String& type) const
        {
            std::vector<juce::var> found;
            // A line that is not JSON parses to a void var whose "type" is empty, so plain text
            // lines are skipped. Only lines whose "type" equals the requested type are kept, in
            // the order they were printed.
            for (auto& l : lines())
                if (auto v = juce::JSON::parse (l); v["type"].toString() == type)
                    found.push_back (v);
            return found;
        }

        bool signal (int s) { return child.signal (s); }

        /** Signals and waits for the exit; the exit code and the milliseconds it took. */
        std::pair<std::optional<int>, double> stopWith (int s, int timeoutMs)
        {
            // Timing starts before the signal is sent, so the milliseconds returned cover both
            // delivery and shutdown.
            const auto start = std::chrono::steady_clock::now();
            child.signal (s);
            child.waitForExit (timeoutMs);
            const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
            // The exit code is whatever Child reports after at most timeoutMs of waiting. Tests
            // compare it against std::optional<int>(0), so a child still running at the deadline
            // fails that comparison.
            return { child.getExitCode(), ms };
        }

        std::optional<int> waitForExit (int timeoutMs)
        {
            child.waitForExit (timeoutMs);
            return child.getExitCode();
        }

        // Public so a test can reach the process handle directly. The wrapper methods above cover
        // every use in this file.
        Child child;

    private:
        juce::File log;
    };

    // A temporary directory that lives exactly as long as the test scope. It is removed
    // recursively on destruction, together with the session file and the log.
    struct Folder
    {
        // createTempFile only picks an unused name. The constructor then creates the directory at
        // that path.
        Folder()
            : dir (juce::File::createTempFile ("corvane-headless"))
        {
            dir.createDirectory();
            // The mode is set to 0755 so users other than the test's own, such as the one asNobody
            // switches to, can enter the folder and reach the session file.
            dir.setExecutePermission (true);
            ::chmod (dir.getFullPathName().toRawUTF8(), 0755);
        }
        ~Folder() { dir.deleteRecursively(); }
        juce::File dir;
    };

    // The number n sets both the route id and its display name, so different n give different
    // routes. Every route built here is enabled.
    SessionSeed::Input inputRoute (int n, int port, int channel) { return { routeId (n), "Room " + juce::String (n), port, channel, true }; }
    // Output routes always send to loopback at the given port, from the given device channel.
    SessionSeed::Output outputRoute (int n, int port, int channel) { return { routeId (n), "Peer " + juce::String (n), channel, "127.0.0.1", port, true }; }

    /** The session file as the app writes it, at `file`. */
    void writeSession (const SessionSeed& seed, const juce::File& file) { ASSERT_TRUE (file.replaceWithText (seed.toJson())); }

    // A session with a default Device and empty input and output lists. Tests push their routes
    // into it before writing it.
    SessionSeed jackSession() { return SessionSeed { SessionSeed::Device {}, {}, {} }; }

    /** Whether a plain socket (no address reuse) can bind `port`: false while anyone holds it. */
    bool portFree (int port)
    {
        // No SO_REUSEADDR is set, so the bind fails while any other socket holds the port. If
        // socket() itself fails, bind on -1 fails and the port is reported as held.
        const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
        // Zero-initialised, so the address is INADDR_ANY and the check covers the wildcard address
        // the runner's routes may bind.
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons (static_cast<std::uint16_t> (port));
        const bool ok = ::bind (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0;
        ::close (fd);
        return ok;
    }

    /** Sends `blocks` datagrams of `block` samples of the stream to `port`, a few blocks ahead of
        what `recorder` has recorded and then one per block it records, so the ring stays well
        inside its 40 ms and no block arrives late. `during` runs once after `at` blocks. */
    void sendPacedStream (JackTestClient& recorder, int port, int block, int blocks, int at = -1, const std::function<void()>& during = {})
    {
        // The thread captures everything by reference. That is only valid because sender.join() at
        // the end runs before this function returns.
        std::thread sender ([&] {
            // The thread asks for SCHED_FIFO priority 1 so sending keeps pace on a loaded machine.
            // The result is ignored, so without the privilege the thread simply stays at normal
            // policy.
            const sched_param param { 1 };
            ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &param);
            juce::DatagramSocket socket;
            // Up to 6 blocks are sent ahead of playback. For example, with 128-sample blocks,
            // block 20 is held back until the recorder has taken at least 14 × 128 = 1792 frames
            // since the sender started.
            constexpr int cushion = 6;
            // Progress is measured from the recorder's frame count when sending starts, not from
            // zero, so frames recorded earlier do not release blocks early.
            const auto startFrames = static_cast<long> (recorder.getFramesRecorded());

            for (int b = 0; b < blocks; ++b)
            {
                // The first `cushion` blocks go out at once. Each later block waits until playback
                // is within 6 blocks of it, which keeps the runner's ring buffer from filling.
                while (b >= cushion && (static_cast<long> (recorder.getFramesRecorded()) - startFrames) / block < b - cushion)
                    std::this_thread::sleep_for (std::chrono::microseconds (200));

                std::vector<std::int16_t> samples (static_cast<size_t> (block));
                for (int i = 0; i < block; ++i)
                    samples[static_cast<size_t> (i)] = streamSample (b * block + i);

                // The datagram sequence number is the block index, starting at 0.
                const auto d = makeDatagram (static_cast<std::uint32_t> (b), samples);
                socket.write ("127.0.0.1", port, d.data(), static_cast<int> (d.size()));
            }
        });

        // The `during` callback runs on the calling thread while the sender keeps going. `at` is
        // compared with the recorder's total frame count, not the count since the start.
        if (during)
        {
            while (recorder.getFramesRecorded() < static_cast<size_t> (at * block))
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            during();
        }

        // The function returns only after every block has been written, whether or not `during`
        // was given.
        sender.join();
    }

    int jsonInt (const juce::var& v) { return static_cast<int> (v); }

    /** Name, policy and real-time priority of every thread of a process (/proc/PID/task). */
    struct ThreadInfo
    {
        juce::String name;
        int policy = 0, priority = 0;
    };

    std::vector<ThreadInfo> threadsOf (pid_t pid)
    {
        std::vector<ThreadInfo> threads;
        for (const auto& task : juce::File ("/proc/" + juce::String (pid) + "/task").findChildFiles (juce::File::findDirectories, false))
        {
            const auto stat = task.getChildFile ("stat").loadFileAsString();
            ThreadInfo t;
            // The name is cut between the first "(" and the last ")", because a thread name may
            // itself contain spaces or parentheses.
            t.name = stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false);
            juce::StringArray fields;
            // Tokens are taken after the last ")" so a name with spaces cannot shift the numbered
            // fields.
            fields.addTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
            fields.removeEmptyStrings();
            // After the name: field 3 is fields[0]; rt_priority is field 40, policy field 41.
            if (fields.size() < 39)
                continue;
            // The stat field number minus 3 gives the index, so rt_priority (field 40) is
            // fields[37] and policy (field 41) is fields[38]. At least 39 tokens are needed to
            // read both, and shorter lines are skipped.
            t.priority = fields[37].getIntValue();
            t.policy = fields[38].getIntValue();
            threads.push_back (t);
        }
        return threads;
    }
} // namespace

//==============================================================================
TEST (Headless, RunsAnAppSessionWithoutADisplayPlayingSampleExactAndSendingEveryBlockNumbered)
{
    // A real-time server is used so libjack's process thread gets a real-time priority. The
    // receive-thread priority check below compares against it.
    JackServer::Options so;
    so.realtime = true;
    JackServer server (so);
    ASSERT_TRUE (server.isRunning());

    Folder folder;
    LoopbackSocket peer;
    const int listenPort = freeUdpPort();
    auto seed = jackSession();
    seed.outputs.push_back (outputRoute (1, peer.getPort(), 0));
    seed.inputs.push_back (inputRoute (2, listenPort, 0));
    const auto sessionFile = folder.dir.getChildFile ("rack.json");
    writeSession (seed, sessionFile);

    // "--interval 1" asks for status output at a one-second interval, which keeps the runner
    // printing while the test waits.
    Headless runner (folder.dir, { sessionFile.getFullPathName().toStdString(), "--interval", "1" });
    ASSERT_TRUE (runner.waitFor ("device open: JACK", 15000)) << runner.output();
    ASSERT_TRUE (runner.waitFor ("routes: ", 15000)) << runner.output();

    // No display, and nothing of X in the process.
    const auto maps = juce::File ("/proc/" + juce::String (runner.pid()) + "/maps").loadFileAsString();
    // The runner's memory map is read from /proc. No X client library may be loaded, even when no
    // display is available.
    EXPECT_FALSE (maps.contains ("libX11")) << "libX11 is mapped";
    EXPECT_FALSE (maps.contains ("libxcb")) << "libxcb is mapped";
    // environ holds the variables the process started with. The runner was started without
    // DISPLAY, so this checks the unset actually reached it.
    EXPECT_FALSE (juce::File ("/proc/" + juce::String (runner.pid()) + "/environ").loadFileAsString().contains ("DISPLAY="));

    JackTestClient client (server.getName(), "corvane_feeder");
    ASSERT_TRUE (client.isOpen());
    // The feeder plays alone into the runner's input 1, so only tagged blocks reach the route's
    // capture side.
    ASSERT_TRUE (client.feedExclusively ("Corvane:in_1"));
    ASSERT_TRUE (client.connect ("Corvane:out_1", client.getInputPort()));
    // Pumping gives the JACK connections time to settle before playback starts.
    pumpMessages (300);

    // Tagged blocks of one period each into the device's input 1; the stream into the route.
    const int period = client.getBufferSize();
    // 300 tagged blocks of one period each are fed. Each block's samples carry its index k, so a
    // datagram can be named by its contents.
    constexpr int blocks = 300;
    // The buffer holds the blocks back to back: block k starts at k·period.
    std::vector<float> tagged (static_cast<size_t> (blocks * period));
    for (int k = 0; k < blocks; ++k)
        for (int i = 0; i < period; ++i)
            tagged[static_cast<size_t> (k * period + i)] = tags::sample (static_cast<size_t> (k), i);

    // Only the collector thread writes this vector. The test reads it after collector.join(), so
    // no lock is needed.
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::atomic<bool> collecting { true };
    std::thread collector ([&] {
        while (collecting.load())
            if (auto d = peer.receive (100); ! d.empty())
                datagrams.push_back (std::move (d));
    });

    // The recording length is the fed length plus one second of frames, which leaves time for the
    // stream and the tail to arrive.
    client.start (tagged, static_cast<size_t> (blocks * period + client.getSampleRate()));
    ASSERT_TRUE (waitUntil ([&] { return client.getFramesRecorded() > 0; }, 5000));
    constexpr int streamBlocks = 250;
    // The stream's 250 blocks go to the route while the tagged feed plays. Both directions run at
    // the same time.
    sendPacedStream (client, listenPort, period, streamBlocks);
    // Collection stops only after the recording is complete, so every datagram sent during the
    // feed has had time to arrive.
    ASSERT_TRUE (waitUntil ([&] { return client.isRecordingComplete(); }, 15000));
    collecting = false;
    collector.join();
    const auto xrunFrames = client.getXrunFrames();
    const auto recording = client.takeRecording();

    // The device's input: one datagram per block, numbered without a gap, carrying exactly the
    // tagged blocks in order.
    size_t firstTagged = datagrams.size();
    // The search stops at the first datagram with samples whose first sample equals 12345.
    // Datagrams before it carried input from before the feed started and are not judged.
    for (size_t n = 0; n < datagrams.size() && firstTagged == datagrams.size(); ++n)
        if (Datagram::readHeader (datagrams[n].data()).sampleCount > 0 && Datagram::readSample (datagrams[n].data() + Datagram::headerSize) == 12345)
            firstTagged = n;

    // If no such datagram was found, firstTagged is still datagrams.size() and the test stops
    // here.
    ASSERT_LT (firstTagged, datagrams.size()) << "no tagged block was sent";
    // -1 means no block seen yet. Block 0 is then the first one that counts as progress.
    long expectedBlock = -1;
    // Blocks the device's callback saw twice or never, at the frame the feeder played them:
    // jackd's doing only where it missed a cycle, judged against its xruns below.
    std::vector<size_t> repeatedByServer, lostByServer;

    // Sequence numbers must rise by exactly 1 across every received datagram, including those
    // before the tagged ones.
    for (size_t n = 1; n < datagrams.size(); ++n)
        ASSERT_EQ (Datagram::readHeader (datagrams[n].data()).sequence, Datagram::readHeader (datagrams[n - 1].data()).sequence + 1u)
            << "datagram numbering has a gap after datagram " << n - 1;

    // The loop stops once the last tagged block (index blocks − 1) has been seen. Datagrams after
    // it carry the silence following the feed.
    for (size_t n = firstTagged; n < datagrams.size() && expectedBlock < blocks - 1; ++n)
    {
        const auto header = Datagram::readHeader (datagrams[n].data());
        // Every datagram must carry exactly one device period of samples.
        ASSERT_EQ (header.sampleCount, period) << "a datagram is not one block";
        std::vector<float> played (static_cast<size_t> (period));
        for (int i = 0; i < period; ++i)
            played[static_cast<size_t> (i)] = Datagram::decodeSample (Datagram::readSample (datagrams[n].data() + Datagram::headerSize + 2 * i));

        // tags::name identifies which of the `blocks` tagged blocks these samples are.
        const long k = tags::name (played.data(), played.size(), blocks);

        // A block equal to the previous one was delivered twice by the device. Its feeder frame is
        // k·period, for example block 7 with period 128 is frame 896.
        if (k == expectedBlock)
        {
            repeatedByServer.push_back (static_cast<size_t> (k * period));
            continue;
        }

        // A block index that falls backwards is out of order, which no xrun can explain.
        ASSERT_GT (k, expectedBlock) << "datagram " << n << " (sequence " << header.sequence << ") carries block " << k << " after block "
                                     << expectedBlock;
        // Every index skipped between the previous block and k was never sent. Each is recorded at
        // its feeder frame.
        for (long lost = expectedBlock + 1; lost < k; ++lost)
            lostByServer.push_back (static_cast<size_t> (lost * period));
        expectedBlock = k;
    }

    EXPECT_EQ (expectedBlock, blocks - 1) << "not every block of the input went out";
    auto irregular = repeatedByServer;
    irregular.insert (irregular.end(), lostByServer.begin(), lostByServer.end());
    // Repeats and losses are judged together against the server's xrun frames. Only those that no
    // xrun explains fail the test.
    const auto unexplained = unexplainedRepeats (irregular, xrunFrames, static_cast<size_t> (period));
    EXPECT_TRUE (unexplained.empty()) << unexplained.size() << " blocks of the input sent twice or never are explained by no xrun (the first at feeder frame "
                                      << (unexplained.empty() ? 0 : unexplained.front()) << "; " << xrunFrames.size() << " xruns)";
    std::printf ("sent: %d tagged blocks, numbered without a gap; %zu sent twice and %zu never, where jackd missed a cycle; %zu xruns\n", blocks,
                 repeatedByServer.size(), lostByServer.size(), xrunFrames.size());

    // Receive threads never above the audio thread: the runner's highest real-time thread (on
    // a real-time jackd, libjack's process thread) outranks every one of them.
    int audioPriority = 0;
    // Threads whose names start with "Corvane Rx" are the receive threads. Among all other
    // threads, the highest FIFO or RR priority is taken as the audio priority.
    std::vector<ThreadInfo> receivers;
    for (auto& t : threadsOf (runner.pid()))
    {
        if (t.name.startsWith ("Corvane Rx"))
            receivers.push_back (t);
        else if (t.policy == SCHED_FIFO || t.policy == SCHED_RR)
            audioPriority = std::max (audioPriority, t.priority);
    }
    // The session has exactly one input route, so exactly one receive thread is expected.
    ASSERT_EQ (receivers.size(), 1u);
    // A receive thread passes if it ranks below the audio thread. If neither has a real-time
    // priority, both zero also passes.
    for (auto& r : receivers)
        EXPECT_TRUE (r.priority < audioPriority || (r.priority == 0 && audioPriority == 0))
            << r.name << " runs at real-time priority " << r.priority << ", the audio thread at " << audioPriority;
    std::printf ("threads: audio at real-time priority %d, receive thread at policy %d priority %d\n", audioPriority, receivers[0].policy,
                 receivers[0].priority);

    // The route's stream: played sample-exact into output 1.
    // Silence between samples may be a busy machine's late datagram; nothing may be skipped or
    // played twice but whole periods an xrun of jackd's explains.
    const auto problem = judgeStreamRecording (recording, static_cast<size_t> (streamBlocks * period), static_cast<size_t> (period), xrunFrames, true);
    EXPECT_TRUE (problem.empty()) << problem;

    // SIGINT must end the runner with exit code 0 within 5 seconds.
    const auto [code, ms] = runner.stopWith (SIGINT, 5000);
    EXPECT_EQ (code, std::optional<int> (0)) << runner.output();
}

//==============================================================================
TEST (Headless, SighupChangesOnePortAndLeavesTheUntouchedRoutePlayingWithoutAGap)
{
    JackServer::Options so;
    so.realtime = true;
    JackServer server (so);
    ASSERT_TRUE (server.isRunning());

    Folder folder;
    // Route 1 listens on portA and plays into device channel 0. Route 2 listens on portB and plays
    // into channel 1.
    const int portA = freeUdpPort(), portB = freeUdpPort();
    auto seed = jackSession();
    seed.inputs.push_back (inputRoute (1, portA, 0));
    seed.inputs.push_back (inputRoute (2, portB, 1));
    const auto sessionFile = folder.dir.getChildFile ("rack.json");
    writeSession (seed, sessionFile);

    // "--json" makes the runner print JSON objects, which waitFor and objects then match by their
    // quoted type strings.
    Headless runner (folder.dir, { sessionFile.getFullPathName().toStdString(), "--json", "--interval", "1" });
    ASSERT_TRUE (runner.waitFor ("\"device-open\"", 15000)) << runner.output();
    ASSERT_TRUE (runner.waitFor ("\"routes\"", 15000)) << runner.output();

    JackTestClient recorder (server.getName(), "corvane_recorder");
    ASSERT_TRUE (recorder.isOpen());
    // The recorder hears only out_1, which is the untouched route 1, so any gap caused by the
    // reload shows up in its recording.
    ASSERT_TRUE (recorder.connect ("Corvane:out_1", recorder.getInputPort()));
    pumpMessages (300);

    // freeUdpPort may return a port already given out to this test, so it is retried until it
    // differs from both portA and portB.
    int portC = freeUdpPort();
    while (portC == portA || portC == portB)
        portC = freeUdpPort();

    // Under a second of stream (a backlog standing a whole second would be skipped by design),
    // the edit made while it plays.
    const int period = recorder.getBufferSize();
    // 340 blocks stay under one second of stream. The existing comment above explains why that
    // limit matters.
    constexpr int blocks = 340;
    recorder.start ({}, static_cast<size_t> (blocks * period + recorder.getSampleRate()));
    ASSERT_TRUE (waitUntil ([&] { return recorder.getFramesRecorded() > 0; }, 5000));

    juce::uint32 appliedAtFrame = 0;
    // Once 40 blocks have played, the session is rewritten with route 2 moved to portC and the
    // runner gets SIGHUP. The stream to portA keeps playing meanwhile.
    sendPacedStream (recorder, portA, period, blocks, 40, [&] {
        auto edited = seed;
        // Only the listen port of the second input route changes. Route 1 stays byte-for-byte the
        // same.
        edited.inputs[1].listenPort = portC;
        writeSession (edited, sessionFile);
        runner.signal (SIGHUP);
        // Seen while the stream still plays.
        for (int i = 0; i < 3000; ++i)
        {
            if (! runner.linesWith ("\"reloaded\"").isEmpty())
            {
                appliedAtFrame = static_cast<juce::uint32> (recorder.getFramesRecorded());
                break;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    ASSERT_TRUE (waitUntil ([&] { return recorder.isRecordingComplete(); }, 15000));
    const auto xrunFrames = recorder.getXrunFrames();
    const auto recording = recorder.takeRecording();
    // Zero means the event never appeared during the poll.
    ASSERT_GT (appliedAtFrame, 0u) << "the edit was not applied while the stream played:\n"
                                   << runner.output();
    // An edit applied after blocks × period frames would fall outside the stream, and the no-gap
    // check would prove nothing.
    EXPECT_LT (appliedAtFrame, static_cast<juce::uint32> (blocks * period)) << "the edit was applied after the stream ended";

    const auto problem = judgeStreamRecording (recording, static_cast<size_t> (blocks * period), static_cast<size_t> (period), xrunFrames, true, false);
    EXPECT_TRUE (problem.empty()) << problem;

    // The reload must report exactly one route kept, one updated, none removed and none added.
    bool sawReload = false;
    for (auto& e : runner.objects ("event"))
        if (e["event"].toString() == "reloaded")
        {
            sawReload = true;
            EXPECT_EQ (jsonInt (e["kept"]), 1);
            EXPECT_EQ (jsonInt (e["updated"]), 1);
            EXPECT_EQ (jsonInt (e["removed"]), 0);
            EXPECT_EQ (jsonInt (e["added"]), 0);
        }
    EXPECT_TRUE (sawReload);

    // The changed route listens on its new port, and its old one is free.
    EXPECT_FALSE (portFree (portC)) << "nothing holds the new port";
    EXPECT_TRUE (portFree (portB)) << "the old port is still held";
    LoopbackSocket sender;
    // 64 samples of value 1000, numbered 0, sent five times to the moved route.
    const auto d = makeDatagram (0, std::vector<std::int16_t> (64, 1000));
    const auto statusesBefore = runner.objects ("status").size();
    for (int i = 0; i < 5; ++i)
        sender.send (portC, d.data(), static_cast<int> (d.size()));
    // Two more status objects are awaited after the sends. The last one is then printed at least a
    // full interval after the first new one, so all five datagrams have been counted.
    ASSERT_TRUE (waitUntil ([&] { return runner.objects ("status").size() > statusesBefore + 1; }, 5000));
    const auto status = runner.objects ("status").back();
    // The expected total is 340 stream datagrams to portA plus 5 to portC, 345 in all. Lost must
    // still be zero.
    EXPECT_EQ (jsonInt (status["received"]), blocks + 5);
    EXPECT_EQ (jsonInt (status["lost"]), 0);
    ASSERT_EQ (status["inputs"].size(), 2);
    // inputs[1] is the edited route, now listening on portC and bound.
    EXPECT_EQ (jsonInt (status["inputs"][1]["port"]), portC);
    EXPECT_TRUE (static_cast<bool> (status["inputs"][1]["bound"]));

    EXPECT_EQ (runner.stopWith (SIGTERM, 5000).first, std::optional<int> (0));
}

//==============================================================================
TEST (Headless, SigtermAndSigintStopWithinASecondLeavingNothingAndTheFileUntouched)
{
    JackServer server;
    ASSERT_TRUE (server.isRunning());

    // The same checks run once per signal, each with a fresh folder, session, peer and runner.
    for (const int signalNumber : { SIGTERM, SIGINT })
    {
        SCOPED_TRACE (signalNumber == SIGTERM ? "SIGTERM" : "SIGINT");
        Folder folder;
        LoopbackSocket peer;
        auto seed = jackSession();
        seed.outputs.push_back (outputRoute (1, peer.getPort(), 0));
        // Sixteen input routes on separate ports, alternating between channels 0 and 1 through n %
        // 2. Many listening sockets must all be released on exit.
        std::vector<int> ports;
        for (int n = 0; n < 16; ++n)
        {
            ports.push_back (freeUdpPort());
            seed.inputs.push_back (inputRoute (10 + n, ports.back(), n % 2));
        }
        const auto sessionFile = folder.dir.getChildFile ("rack.json");
        writeSession (seed, sessionFile);
        // The file's bytes and modification time are saved before the run, so any write by the
        // runner can be detected afterwards.
        juce::MemoryBlock before;
        ASSERT_TRUE (sessionFile.loadFileAsData (before));
        const auto modified = sessionFile.getLastModificationTime();

        Headless runner (folder.dir, { sessionFile.getFullPathName().toStdString() });
        ASSERT_TRUE (runner.waitFor ("device open: JACK", 15000)) << runner.output();
        ASSERT_TRUE (runner.waitFor ("routes: ", 15000)) << runner.output();
        // The runner has to be sending audio before it is stopped, so the stop interrupts a live
        // engine.
        ASSERT_TRUE (waitUntil ([&] { return ! peer.receive (200).empty(); }, 5000)) << "no audio was sent";
        for (int p : ports)
            ASSERT_FALSE (portFree (p));

        const auto [code, ms] = runner.stopWith (signalNumber, 5000);
        std::printf ("stopped in %.0f ms\n", ms);
        EXPECT_EQ (code, std::optional<int> (0)) << runner.output();
        EXPECT_LT (ms, 1000.0) << "it took " << ms << " ms to stop";

        // Nothing left: no process, no JACK client, no port held, no datagram sent.
        EXPECT_FALSE (runner.running());
        // openClients lists the server's clients whose names match "Corvane". None may remain
        // after exit.
        EXPECT_TRUE (server.openClients ("Corvane").empty());
        for (int p : ports)
            EXPECT_TRUE (portFree (p)) << "port " << p << " is still held";
        // Datagrams already in flight are drained first. Then 300 ms of silence shows nothing is
        // still sending.
        while (! peer.receive (50).empty())
        {
        }
        EXPECT_TRUE (peer.receive (300).empty()) << "datagrams still arrive";

        juce::MemoryBlock after;
        ASSERT_TRUE (sessionFile.loadFileAsData (after));
        EXPECT_TRUE (before == after) << "the session file changed";
        EXPECT_EQ (sessionFile.getLastModificationTime(), modified);
        // Exactly two entries may exist: the session file and the log the Headless wrapper writes.
        EXPECT_EQ (folder.dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 2)
            << "something besides the session and the log was written";
        EXPECT_FALSE (folder.dir.getChildFile (".config").exists()) << "the runner wrote a settings folder";
    }
}

//==============================================================================
namespace
{
    // One way to spoil a session file: a label for the trace, the action that spoils it, the exit
    // code expected and a phrase the runner's message must contain.
    struct BadFile
    {
        const char* name;
        std::function<void (const juce::File&)> make; // makes the file unusable
        int exitCode;
        const char* says;
    };

    // The effective user id decides whether file permissions can block reading. Root reads
    // regardless of mode.
    bool runningAsRoot() { return ::geteuid() == 0; }

    /** Files a runner cannot run, and what it says about each. An unreadable file is one the
        runner's user may not read: as root the runner runs as nobody (root reads anything). */
    std::vector<BadFile> badFiles()
    {
        // Content problems (garbled, empty, an array, a preset) expect exit code 65. Missing or
        // unreadable files expect 66.
        return {
            { "garbled", [] (const juce::File& f) { f.replaceWithText ("{ \"routing\": { \"inputs\": [ "); }, 65, "not JSON" },
            { "empty", [] (const juce::File& f) { f.replaceWithText (""); }, 65, "is empty" },
            { "an array", [] (const juce::File& f) { f.replaceWithText ("[ 1, 2 ]"); }, 65, "not a JSON object" },
            { "a preset", [] (const juce::File& f) { f.replaceWithText ("{ \"outputs\": [], \"inputs\": [] }"); }, 65, "no \"routing\" object" },
            { "missing", [] (const juce::File& f) { f.deleteFile(); }, 66, "no such file" },
            { "unreadable", [] (const juce::File& f) { ::chmod (f.getFullPathName().toRawUTF8(), runningAsRoot() ? 0600 : 0000); }, 66,
              "cannot be read" },
        };
    }

    // Empty when not root. As root, the runner is wrapped in setpriv so it runs under another uid
    // and gid with no supplementary groups, and mode 0600 then keeps it from reading the file.
    std::vector<std::string> asNobody()
    {
        if (! runningAsRoot())
            return {};
        return { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--" };
    }
} // namespace

TEST (Headless, AnUnusableFileAtStartIsRefusedWithItsReasonAndStartsNothing)
{
    JackServer server;
    ASSERT_TRUE (server.isRunning());

    // Each case starts from a valid session that is then spoiled, so only the spoiling differs
    // between runs.
    for (const auto& bad : badFiles())
    {
        SCOPED_TRACE (bad.name);
        Folder folder;
        const int port = freeUdpPort();
        auto seed = jackSession();
        seed.inputs.push_back (inputRoute (1, port, 0));
        const auto file = folder.dir.getChildFile ("rack.json");
        writeSession (seed, file);
        bad.make (file);

        Headless runner (folder.dir, { file.getFullPathName().toStdString() }, {}, asNobody());
        const auto code = runner.waitForExit (10000);
        EXPECT_EQ (code, std::optional<int> (bad.exitCode)) << runner.output();
        // The message must name the file by its full path and give the case's reason.
        EXPECT_TRUE (runner.output().contains (file.getFullPathName())) << runner.output();
        EXPECT_TRUE (runner.output().contains (bad.says)) << runner.output();
        // A refused file yields exactly one output line and nothing else.
        EXPECT_EQ (runner.lines().size(), 1) << "more than the one message:\n"
                                             << runner.output();
        // The runner must not open a JACK client before refusing the file.
        EXPECT_TRUE (server.openClients ("Corvane").empty()) << "a JACK client was opened";
    }

    // Options it does not understand.
    Folder folder;
    // An unknown option must exit with 64.
    Headless usage (folder.dir, { "--bogus", "x.json" });
    EXPECT_EQ (usage.waitForExit (10000), std::optional<int> (64));
    // Device options without --preset are also refused with 64.
    Headless deviceWithoutPreset (folder.dir, { "--type", "JACK", "x.json" });
    EXPECT_EQ (deviceWithoutPreset.waitForExit (10000), std::optional<int> (64));
    Headless help (folder.dir, { "--help" });
    EXPECT_EQ (help.waitForExit (10000), std::optional<int> (0));
    EXPECT_TRUE (help.output().contains ("--preset"));
    Headless version (folder.dir, { "--version" });
    EXPECT_EQ (version.waitForExit (10000), std::optional<int> (0));
    // --version prints only the program name and the application version string the binary was
    // built with.
    EXPECT_EQ (version.output().trim(), "corvane-headless " JUCE_APPLICATION_VERSION_STRING);
}

TEST (Headless, AnUnusableFileAtSighupKeepsTheRunningRoutesAndSaysWhy)
{
    // No JACK server at all: the routes' receivers run without a device.
    Folder folder;
    const int port = freeUdpPort();
    auto seed = jackSession();
    seed.inputs.push_back (inputRoute (1, port, 0));
    const auto file = folder.dir.getChildFile ("rack.json");
    writeSession (seed, file);
    ::chmod (file.getFullPathName().toRawUTF8(), 0644);

    Headless runner (folder.dir, { file.getFullPathName().toStdString(), "--json", "--interval", "1" },
                     { "JACK_DEFAULT_SERVER=corvane_headless_absent_" + std::to_string (::getpid()) }, asNobody());
    ASSERT_TRUE (runner.waitFor ("\"device-unavailable\"", 15000)) << runner.output();

    LoopbackSocket sender;
    const auto d = makeDatagram (0, std::vector<std::int16_t> (64, 1000));
    // A running total of datagrams sent. After the six bad files it reaches 18, three per file.
    int sent = 0;

    for (const auto& bad : badFiles())
    {
        SCOPED_TRACE (bad.name);
        // The good session is rewritten and its mode reset before each case. This undoes the
        // previous case's deletion or chmod 0000, so each failure starts from a readable file.
        writeSession (seed, file);
        ::chmod (file.getFullPathName().toRawUTF8(), 0644);
        bad.make (file);

        // A baseline count is taken so the wait looks for one new "reload-failed" line, not one
        // left over from an earlier case.
        const auto failuresBefore = runner.linesWith ("\"reload-failed\"").size();
        ASSERT_TRUE (runner.signal (SIGHUP));
        ASSERT_TRUE (runner.waitFor ("\"reload-failed\"", 5000, failuresBefore + 1)) << runner.output();
        // The newest failure line is parsed. Its message must give the reason and say the running
        // routes continue.
        const auto said = juce::JSON::parse (runner.linesWith ("\"reload-failed\"").strings.getLast());
        EXPECT_TRUE (said["message"].toString().contains (bad.says)) << said["message"].toString();
        EXPECT_TRUE (said["message"].toString().contains ("the running routes go on"));

        // The route still listens, and what arrives is counted.
        for (int i = 0; i < 3; ++i, ++sent)
            sender.send (port, d.data(), static_cast<int> (d.size()));
        // The total is copied so the lambda compares against this case's value. The last status
        // must count exactly that many received datagrams.
        const auto target = sent;
        EXPECT_TRUE (waitUntil ([&] {
            const auto s = runner.objects ("status");
            return ! s.empty() && jsonInt (s.back()["received"]) == target;
        },
                                5000))
            << "the route stopped receiving";
        const auto s = runner.objects ("status").back();
        ASSERT_EQ (s["inputs"].size(), 1);
        EXPECT_TRUE (static_cast<bool> (s["inputs"][0]["bound"]));
    }

    EXPECT_TRUE (runner.running());
    // The missing device is reported once at start and not again on each SIGHUP.
    EXPECT_EQ (runner.linesWith ("\"device-unavailable\"").size(), 1) << "the missing device was reported more than once";
    EXPECT_EQ (runner.stopWith (SIGTERM, 5000).first, std::optional<int> (0));
}

//==============================================================================
TEST (Headless, AJackServerThatStartsLateOrRestartsIsPickedUp)
{
    // A server whose name is known, stopped before the runner starts.
    JackServer server;
    // The server is started once and stopped before the runner starts. Its name is then known, and
    // restart() can bring the same server back.
    ASSERT_TRUE (server.isRunning());
    server.stop();

    Folder folder;
    LoopbackSocket peer;
    auto seed = jackSession();
    seed.outputs.push_back (outputRoute (1, peer.getPort(), 0));
    const auto file = folder.dir.getChildFile ("rack.json");
    writeSession (seed, file);

    Headless runner (folder.dir, { file.getFullPathName().toStdString(), "--interval", "1" });
    // The runner must report the device as unavailable and keep running rather than exit.
    ASSERT_TRUE (runner.waitFor ("is not available", 10000)) << runner.output();
    // Five seconds without a server. No audio can have been sent in that time.
    pumpMessages (5000);
    EXPECT_TRUE (peer.receive (100).empty());

    // The lambda waits up to 10 seconds for the first datagram at the peer, prints how long it
    // took, and returns whether any arrived.
    const auto audioWithin = [&] (const char* what) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = waitUntil ([&] { return ! peer.receive (100).empty(); }, 10000);
        const auto s = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        std::printf ("%s: audio after %.1f s\n", what, s);
        return ok;
    };

    ASSERT_TRUE (server.restart());
    EXPECT_TRUE (audioWithin ("server started 5 s after the runner")) << runner.output();
    // Unavailability is reported only once, however long the server stays absent.
    EXPECT_EQ (runner.linesWith ("is not available").size(), 1) << "reported more than once:\n"
                                                                << runner.output();

    server.stop();
    // Losing the server while running must be reported as a stop.
    ASSERT_TRUE (runner.waitFor ("stopped (the JACK server went away)", 10000)) << runner.output();
    // The queue is drained, then one second of pumping, so datagrams from before the stop cannot
    // count as audio after the restart.
    while (! peer.receive (100).empty())
    {
    }
    pumpMessages (1000);
    ASSERT_TRUE (server.restart());
    EXPECT_TRUE (audioWithin ("server restarted")) << runner.output();
    // Two "device open" lines are expected, one for each time the server came up.
    EXPECT_EQ (runner.linesWith ("device open").size(), 2) << runner.output();
    EXPECT_TRUE (runner.running());
    EXPECT_EQ (runner.stopWith (SIGTERM, 5000).first, std::optional<int> (0));
}

//==============================================================================
TEST (Headless, StatusLinesAndJsonTellTheEngineCountersPortsBindsAndPeaks)
{
    JackServer server;
    ASSERT_TRUE (server.isRunning());

    // The same scenario runs once with text status lines and once with --json, and both must
    // report the same counters.
    for (const bool json : { false, true })
    {
        SCOPED_TRACE (json ? "--json" : "text");
        Folder folder;
        LoopbackSocket peer;
        const int freePort = freeUdpPort();
        // heldPort is bound by the test before the runner starts, so route 3 on it cannot bind.
        const int heldPort = freeUdpPort();

        // A port held by a socket that does not share it: that route cannot bind.
        // Close-on-exec: the runner started below must not inherit it.
        const int holder = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons (static_cast<std::uint16_t> (heldPort));
        // The bind must succeed or the scenario proves nothing.
        ASSERT_EQ (::bind (holder, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)), 0);

        auto seed = jackSession();
        seed.outputs.push_back (outputRoute (1, peer.getPort(), 0));
        seed.inputs.push_back (inputRoute (2, freePort, 0));
        seed.inputs.push_back (inputRoute (3, heldPort, 1));
        const auto file = folder.dir.getChildFile ("rack.json");
        writeSession (seed, file);

        std::vector<std::string> args { file.getFullPathName().toStdString(), "--interval", "1" };
        if (json)
            args.push_back ("--json");
        // Everything the runner sends, read as it comes, so the peer's buffer never overflows.
        std::atomic<long> highestSequence { -1 };
        std::atomic<bool> collecting { true };
        // The collector tracks the highest sequence number the peer has received. Sequences are
        // numbered from 0, so that number plus 1 is the count sent so far.
        std::thread collector ([&] {
            while (collecting.load())
                if (const auto d = peer.receive (100); ! d.empty())
                    highestSequence = std::max (highestSequence.load(), static_cast<long> (Datagram::readHeader (d.data()).sequence));
        });
        // The destructor stops and joins the collector on every exit from this scope, including an
        // early return from a failed ASSERT. Without it, destroying a joinable std::thread would
        // call std::terminate. It is declared after the collector, so it runs first.
        const struct Join
        {
            std::atomic<bool>& flag;
            std::thread& t;
            ~Join()
            {
                flag = false;
                t.join();
            }
        } joinCollector { collecting, collector };

        Headless runner (folder.dir, args);
        ASSERT_TRUE (runner.waitFor ("cannot listen", 15000)) << runner.output();
        // The first "cannot listen" line must name the held port and the reason the bind failed.
        const auto bindReport = runner.linesWith ("cannot listen")[0];
        EXPECT_TRUE (bindReport.contains ("port " + juce::String (heldPort))) << bindReport;
        EXPECT_TRUE (bindReport.contains ("address already in use")) << bindReport;
        EXPECT_TRUE (runner.waitFor ("device open", 15000)) << runner.output();

        // Datagrams with a gap of 2 in their numbering, at half scale, kept coming for a second.
        LoopbackSocket sender;
        int sentToRunner = 0;
        // Sequences 0 to 119, skipping 10 and 11, give 118 datagrams spaced 8 ms apart, about 0.95
        // s in all. The two skipped numbers are what "lost" must report.
        for (std::uint32_t seq = 0; seq < 120; ++seq)
        {
            if (seq == 10 || seq == 11)
                continue;
            // Each sample is 16384, half of int16 full scale.
            const auto d = makeDatagram (seq, std::vector<std::int16_t> (128, 16384));
            sender.send (freePort, d.data(), static_cast<int> (d.size()));
            ++sentToRunner;
            std::this_thread::sleep_for (std::chrono::milliseconds (8));
        }

        // The next status line after all of them arrived, and what the peer had been sent
        // before and after it.
        const auto countBefore = runner.linesWith (json ? "\"status\"" : "Sent ").size();
        const long sentBefore = highestSequence.load() + 1;
        ASSERT_TRUE (runner.waitFor (json ? "\"status\"" : "Sent ", 5000, countBefore + 1));
        // A short pump lets the peer receive what the engine had already sent when the line was
        // printed.
        pumpMessages (200);
        const long sentAfter = highestSequence.load() + 1;
        const auto line = runner.linesWith (json ? "\"status\"" : "Sent ")[countBefore];

        juce::int64 sent = 0, received = 0, lost = 0;
        bool freeBound = false, heldBound = true;
        double freePeak = -1.0;

        if (json)
        {
            const auto v = juce::JSON::parse (line);
            ASSERT_TRUE (v.isObject()) << line;
            sent = static_cast<juce::int64> (v["sent"]);
            received = static_cast<juce::int64> (v["received"]);
            lost = static_cast<juce::int64> (v["lost"]);
            // The JSON "text" field must match the text mode's first three counters, with three
            // spaces between them.
            EXPECT_EQ (v["text"].toString(), "Sent " + juce::String (sent) + "   Received " + juce::String (received) + "   Lost " + juce::String (lost));
            ASSERT_EQ (v["inputs"].size(), 2);
            EXPECT_EQ (jsonInt (v["inputs"][0]["port"]), freePort);
            EXPECT_EQ (jsonInt (v["inputs"][1]["port"]), heldPort);
            freeBound = static_cast<bool> (v["inputs"][0]["bound"]);
            heldBound = static_cast<bool> (v["inputs"][1]["bound"]);
            EXPECT_TRUE (static_cast<bool> (v["device"]["running"]));
            EXPECT_EQ (v["device"]["type"].toString(), "JACK");
            ASSERT_EQ (v["outputs"].size(), 1);
            EXPECT_EQ (jsonInt (v["outputs"][0]["port"]), peer.getPort());
        }
        else
        {
            // Sent N   Received M   Lost K   port P bound peak X dB   port Q not bound peak -inf dB
            juce::StringArray t;
            // Splitting on spaces and dropping empties leaves "Sent", N, "Received", M, "Lost", K
            // as tokens 0 to 5, whatever the spacing.
            t.addTokens (line, " ", "");
            t.removeEmptyStrings();
            ASSERT_GE (t.size(), 6) << line;
            ASSERT_EQ (t[0], "Sent");
            ASSERT_EQ (t[2], "Received");
            ASSERT_EQ (t[4], "Lost");
            // This checks the exact three-space layout that the token split alone would not catch.
            EXPECT_TRUE (line.startsWith ("Sent " + t[1] + "   Received " + t[3] + "   Lost " + t[5])) << line;
            sent = t[1].getLargeIntValue();
            received = t[3].getLargeIntValue();
            lost = t[5].getLargeIntValue();
            const auto freePart = line.fromFirstOccurrenceOf ("port " + juce::String (freePort) + " ", false, false);
            const auto heldPart = line.fromFirstOccurrenceOf ("port " + juce::String (heldPort) + " ", false, false);
            freeBound = freePart.startsWith ("bound");
            // heldBound starts true and becomes false only when the held port's part reads "not
            // bound".
            heldBound = ! heldPart.startsWith ("not bound");
            EXPECT_TRUE (heldPart.startsWith ("not bound peak -inf dB")) << line;
            freePeak = freePart.fromFirstOccurrenceOf ("peak ", false, false).upToFirstOccurrenceOf (" dB", false, false).getDoubleValue();
        }

        // All 118 datagrams must be counted as received, and the two skipped sequences as lost.
        EXPECT_EQ (received, sentToRunner) << line;
        EXPECT_EQ (lost, 2) << line;
        EXPECT_TRUE (freeBound) << line;
        EXPECT_FALSE (heldBound) << line;
        // Sent counts what the engine handed to its socket, numbered from 0: between what the
        // peer had got before the line was printed and what it got by shortly after.
        EXPECT_GE (sent, sentBefore) << line;
        EXPECT_LE (sent, sentAfter) << line;
        EXPECT_GT (sent, 0) << line;

        // The peak over the interval: half scale is -6.0 dB.
        if (json)
        {
            // The highest peak reported for the free port across all status objects must be
            // exactly 0.5, the linear value of half scale.
            const auto withPeak = runner.objects ("status");
            double best = 0.0;
            for (auto& s : withPeak)
                best = std::max (best, static_cast<double> (s["inputs"][0]["peak"]));
            EXPECT_EQ (best, 0.5);
        }
        else
        {
            double best = -1000.0;
            for (auto& l : runner.linesWith ("Sent "))
            {
                // Only parts where the free port is bound with a numeric peak are read. "-inf"
                // intervals are skipped.
                const auto part = l.fromFirstOccurrenceOf ("port " + juce::String (freePort) + " bound peak ", false, false);
                if (part.isNotEmpty() && ! part.startsWith ("-inf"))
                    best = std::max (best, part.upToFirstOccurrenceOf (" dB", false, false).getDoubleValue());
            }
            // 20·log10(0.5) is about −6.02, so the text line's value must parse as exactly −6.0.
            EXPECT_EQ (best, -6.0);
            juce::ignoreUnused (freePeak);
        }

        // The held port freed: the route binds within a few seconds and says so once.
        ::close (holder);
        // Once the holder closes, the route must bind on its own within 8 seconds. "cannot listen"
        // must still appear only once.
        ASSERT_TRUE (runner.waitFor ("is listening now", 8000)) << runner.output();
        EXPECT_EQ (runner.linesWith ("cannot listen").size(), 1) << runner.output();
        EXPECT_FALSE (portFree (heldPort));

        EXPECT_EQ (runner.stopWith (SIGTERM, 5000).first, std::optional<int> (0));
    }
}

//==============================================================================
TEST (Headless, APresetRunsItsRoutesOnTheDeviceItsOptionsName)
{
    JackServer server;
    ASSERT_TRUE (server.isRunning());

    Folder folder;
    LoopbackSocket peer;
    const int listenPort = freeUdpPort();
    // A default SessionSeed. Only its routing part is written, so any device part it holds is left
    // out of the file.
    SessionSeed seed;
    seed.outputs.push_back (outputRoute (1, peer.getPort(), 0));
    seed.inputs.push_back (inputRoute (2, listenPort, 1));
    // A preset is the routing document alone, as the app's Save Preset writes it.
    const auto preset = folder.dir.getChildFile ("two-rooms.json");
    // The preset file is exactly the JSON of seed.routing().
    ASSERT_TRUE (preset.replaceWithText (juce::JSON::toString (seed.routing())));

    // The device type, devices, rate and block size all come from the command-line options. The
    // status must echo them back.
    Headless runner (folder.dir, { "--preset", preset.getFullPathName().toStdString(), "--type", "JACK", "--output", "system", "--input", "system",
                                   "--rate", "48000", "--block", "128", "--json", "--interval", "1" });
    ASSERT_TRUE (runner.waitFor ("\"routes\"", 15000)) << runner.output();
    ASSERT_TRUE (waitUntil ([&] { return ! peer.receive (200).empty(); }, 5000)) << "no audio was sent";
    ASSERT_TRUE (runner.waitFor ("\"status\"", 5000)) << runner.output();
    const auto status = runner.objects ("status").back();
    EXPECT_EQ (status["device"]["type"].toString(), "JACK");
    EXPECT_EQ (status["device"]["output"].toString(), "system");
    EXPECT_EQ (jsonInt (status["device"]["rate"]), 48000);
    EXPECT_EQ (jsonInt (status["device"]["block"]), 128);
    ASSERT_EQ (status["inputs"].size(), 1);
    EXPECT_EQ (jsonInt (status["inputs"][0]["port"]), listenPort);
    EXPECT_TRUE (static_cast<bool> (status["inputs"][0]["bound"]));
    EXPECT_EQ (runner.stopWith (SIGTERM, 5000).first, std::optional<int> (0));

    // A session file given as a preset, and a preset given as a session, are refused.
    auto session = jackSession();
    session.inputs.push_back (inputRoute (3, freeUdpPort(), 0));
    const auto sessionFile = folder.dir.getChildFile ("rack.json");
    writeSession (session, sessionFile);
    // A full session file passed as --preset is refused with 65 and the message below, and no JACK
    // client is opened.
    Headless wrongWay (folder.dir, { "--preset", sessionFile.getFullPathName().toStdString() });
    EXPECT_EQ (wrongWay.waitForExit (10000), std::optional<int> (65));
    EXPECT_TRUE (wrongWay.output().contains ("it is a session file, not a routing preset")) << wrongWay.output();
    EXPECT_TRUE (server.openClients ("Corvane").empty());
}
