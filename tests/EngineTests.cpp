// The engine's tables, receive path and send path, driven through real UDP sockets on
// 127.0.0.1 and direct calls of the audio callback with small channel buffers.
#include "AudioSystems.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace corvane::test;

namespace
{
    // Builds an input route with every other field at its default and the given listen port and
    // playout channel. Port 0 asks the system to pick a free port, so most tests pass 0 and then
    // read the real port back with getInputRouteBoundPort.
    InputRoute inputOn (int port, int channel = 0)
    {
        InputRoute r;
        r.listenPort = port;
        r.destChannel = channel;
        return r;
    }

    OutputRoute outputTo (int port, int channel = 0)
    {
        OutputRoute r;
        r.destPort = port;
        r.sourceChannel = channel;
        return r;
    }

    /** Sends datagrams from a plain socket to an engine's input route and waits until the
        engine has counted them. */
    struct Feeder
    {
        // Held by reference, so the engine must outlive the feeder. Each send reads this engine's
        // received counter.
        AudioEngine& engine;
        juce::DatagramSocket socket;

        // Reads the received count before it writes, so the wait ends only when this datagram has
        // been counted. Returns false if the socket writes fewer bytes than the datagram holds, or
        // if 3000 ms pass with no new count. Tests rely on this to know that the ring already
        // holds the samples before they run a callback.
        bool send (int port, std::uint32_t sequence, const std::vector<std::int16_t>& samples)
        {
            const auto before = engine.getPacketsReceived();
            const auto d = makeDatagram (sequence, samples);
            if (socket.write ("127.0.0.1", port, d.data(), static_cast<int> (d.size())) != static_cast<int> (d.size()))
                return false;
            return waitUntil ([&] { return engine.getPacketsReceived() > before; }, 3000);
        }
    };

    // Waits up to 2000 ms. Tests treat an empty result as nothing having arrived.
    std::vector<std::uint8_t> receiveDatagram (LoopbackSocket& s) { return s.receive (2000); }

    // Reads the header from the first bytes. The size checks elsewhere (12 bytes plus 2 per
    // sample) show the header is 12 bytes long.
    Datagram::Header headerOf (const std::vector<std::uint8_t>& d) { return Datagram::readHeader (d.data()); }
} // namespace

//==============================================================================
TEST (EngineTables, DuplicateIdsAreKeptAndAddressedByTheirFirstEntry)
{
    AudioEngine engine;

    OutputRoute a;
    a.label = "first";
    // A copy carries the same id, so a and b are two table entries with one id. `other` below gets
    // a fresh id of its own.
    OutputRoute b = a;
    b.label = "second";
    engine.addOutputRoute (a);
    engine.addOutputRoute (b);
    OutputRoute other;
    engine.addOutputRoute (other);
    ASSERT_EQ (engine.getOutputRoutes().size(), 3u);

    OutputRoute edit = a;
    edit.label = "edited";
    // The update finds `edit` by its id and changes only the first entry with that id. The second
    // entry keeps the label "second".
    engine.updateOutputRoute (edit);
    EXPECT_EQ (engine.getOutputRoutes()[0].label, "edited");
    EXPECT_EQ (engine.getOutputRoutes()[1].label, "second");

    engine.removeOutputRoute (a.id); // every output with that id goes
    ASSERT_EQ (engine.getOutputRoutes().size(), 1u);
    EXPECT_EQ (engine.getOutputRoutes()[0].id, other.id);

    // Port 0 gives each of these inputs its own port chosen by the system, so the two entries that
    // share an id do not contend for one port. Note that removal works differently for the two
    // tables: it drops every output that has the id, but only the first input.
    InputRoute in1 = inputOn (0);
    in1.label = "first";
    InputRoute in2 = in1;
    in2.label = "second";
    engine.addInputRoute (in1);
    engine.addInputRoute (in2);
    engine.removeInputRoute (in1.id); // only the first input with that id goes
    ASSERT_EQ (engine.getInputRoutes().size(), 1u);
    EXPECT_EQ (engine.getInputRoutes()[0].label, "second");
}

TEST (EngineTables, UnknownIdsChangeNothing)
{
    AudioEngine engine;
    const auto outId = engine.addOutputRoute (outputTo (9));
    const auto inId = engine.addInputRoute (inputOn (0));
    // A freshly made Uuid, which no route in this engine carries.
    const juce::Uuid unknown;

    engine.removeOutputRoute (unknown);
    engine.removeInputRoute (unknown);
    // A default-constructed route has a fresh id of its own, so updating it matches nothing. The
    // label stays "Peer", as checked below.
    OutputRoute o;
    o.label = "ghost";
    engine.updateOutputRoute (o);
    InputRoute i;
    i.label = "ghost";
    engine.updateInputRoute (i);

    ASSERT_EQ (engine.getOutputRoutes().size(), 1u);
    ASSERT_EQ (engine.getInputRoutes().size(), 1u);
    EXPECT_EQ (engine.getOutputRoutes()[0].id, outId);
    EXPECT_EQ (engine.getInputRoutes()[0].id, inId);
    // "Peer" is the default label, which shows that the ghost update did not land on the real
    // route.
    EXPECT_EQ (engine.getOutputRoutes()[0].label, "Peer");
    EXPECT_EQ (engine.getOutputRoutePeak (unknown), 0.0f);
    EXPECT_EQ (engine.getInputRoutePeak (unknown), 0.0f);
    // An unknown id reads as zero peak and not bound; no exception is thrown.
    EXPECT_FALSE (engine.isInputRouteBound (unknown));
}

TEST (EngineTables, RoutesHaveTheirDefaultsAndFreshIds)
{
    OutputRoute o1, o2;
    // Each default-constructed route gets a distinct, non-null id. The tables rely on this to
    // address routes.
    EXPECT_NE (o1.id, o2.id);
    EXPECT_FALSE (o1.id.isNull());
    EXPECT_EQ (o1.label, "Peer");
    EXPECT_EQ (o1.sourceChannel, 0);
    EXPECT_EQ (o1.destHost, "127.0.0.1");
    EXPECT_EQ (o1.destPort, 57001);
    EXPECT_TRUE (o1.enabled);

    InputRoute i1;
    EXPECT_EQ (i1.label, "Peer");
    EXPECT_EQ (i1.listenPort, 57001);
    EXPECT_EQ (i1.destChannel, 0);
    EXPECT_TRUE (i1.enabled);
}

//==============================================================================
TEST (EnginePorts, OutOfRangePortsStayUnboundAndPortZeroLetsTheSystemPick)
{
    AudioEngine engine;
    // 70000 and -1 fall outside 0..65535, so these can never bind. The routes still stay in the
    // table, as the size check shows.
    const auto high = engine.addInputRoute (inputOn (70000));
    const auto negative = engine.addInputRoute (inputOn (-1));
    const auto any = engine.addInputRoute (inputOn (0));

    EXPECT_FALSE (engine.isInputRouteBound (high));
    EXPECT_FALSE (engine.isInputRouteBound (negative));
    EXPECT_TRUE (engine.isInputRouteBound (any));
    EXPECT_GT (engine.getInputRouteBoundPort (any), 0);
    EXPECT_EQ (engine.getInputRoutes().size(), 3u);
}

// A receiver listens on every local interface, not on loopback alone: a datagram to any of
// this machine's addresses (127.0.0.2 is one, as is each non-loopback address) is received.
TEST (EnginePorts, ABoundReceiverHearsEveryLocalAddress)
{
    AudioEngine engine;
    const auto id = engine.addInputRoute (inputOn (0));
    const int port = engine.getInputRouteBoundPort (id);
    ASSERT_GT (port, 0);

    std::vector<juce::String> addresses { "127.0.0.1", "127.0.0.2" };
    // Passing false leaves out IPv6, so only IPv4 addresses are added. Loopback ones are skipped
    // because the list already has them.
    for (auto& a : juce::IPAddress::getAllAddresses (false))
        if (! a.isNull() && ! a.toString().startsWith ("127."))
            addresses.push_back (a.toString());

    // A plain socket lets each datagram be sent to a chosen destination address, which shows which
    // local addresses the receiver accepts.
    const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE (fd, 0);
    std::uint32_t seq = 0;
    for (const auto& address : addresses)
    {
        SCOPED_TRACE (address);
        const auto before = engine.getPacketsReceived();
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons (static_cast<std::uint16_t> (port));
        ASSERT_EQ (::inet_pton (AF_INET, address.toRawUTF8(), &to.sin_addr), 1);
        const auto d = makeDatagram (seq++, std::vector<std::int16_t> (16, 1));
        ASSERT_GT (::sendto (fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*> (&to), sizeof (to)), 0);
        // Exactly one more, never two, so each datagram is counted once however it was addressed.
        EXPECT_TRUE (waitUntil ([&] { return engine.getPacketsReceived() == before + 1; }, 3000));
    }
    ::close (fd);

    // And the kernel's table agrees: local address 0.0.0.0 on that port.
    const auto table = juce::File ("/proc/net/udp").loadFileAsString();
    // /proc/net/udp lists local_address as hex IP:hex port, and an IP of 00000000 means 0.0.0.0.
    // For example, port 57001 appears as 00000000:DEA9 and port 80 as 00000000:0050, hence the
    // upper-casing and the padding to four digits.
    EXPECT_TRUE (table.contains ("00000000:" + juce::String::toHexString (port).toUpperCase().paddedLeft ('0', 4)))
        << table;
}

TEST (EnginePorts, UnboundReceiversIdleWithoutSpinning)
{
    AudioEngine engine;
    // All four ports are out of range, so every receiver stays unbound and its thread has no
    // socket to wait on.
    for (int port : { 70000, -1, 65536, -70000 })
    {
        InputRoute r;
        r.listenPort = port;
        engine.addInputRoute (r);
    }

    // Four receive threads with nothing to wait on must still sleep in their 100 ms waits.
    rusage before {}, after {};
    ::getrusage (RUSAGE_SELF, &before);
    // One second of wall time. Any CPU used in this window is charged to the process in the rusage
    // totals.
    std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    ::getrusage (RUSAGE_SELF, &after);
    auto seconds = [] (const timeval& t) { return static_cast<double> (t.tv_sec) + static_cast<double> (t.tv_usec) / 1e6; };
    // User time plus system time of the whole process over the second. The limit of 0.25 s means
    // less than a quarter of one processor, which a spinning thread would exceed by far.
    const double cpu = seconds (after.ru_utime) - seconds (before.ru_utime) + seconds (after.ru_stime) - seconds (before.ru_stime);
    EXPECT_LT (cpu, 0.25) << "receive threads are busy-waiting";
}

namespace
{
    /** Whether this process can start a child without the right to real-time scheduling. */
    bool canDropRealtimeRight()
    {
        // This needs an effective uid of root, and it needs setpriv to succeed in running `true`
        // with sys_nice dropped from its bounding set. That run is a probe, and its output is
        // thrown away.
        return ::geteuid() == 0 && std::system ("setpriv --bounding-set -sys_nice true >/dev/null 2>&1") == 0;
    }

    // Set only in the child run below. Its presence makes `allowed` false, so the test expects a
    // receiver that is never real-time.
    constexpr const char* realtimeRefusedVariable = "CORVANE_TEST_REALTIME_REFUSED";

    /** A stand-in for a device's audio thread: scheduled as asked (where the system allows),
        held to one processor, it runs a few callbacks and stays alive until released, so the
        kernel can be asked about it. */
    class AudioThread
    {
    public:
        // The body pins itself to `cpu` and asks for the policy and priority. The results of both
        // calls are ignored, so the test reads back what the kernel actually gave. It records its
        // kernel thread id, then runs four 64-sample callbacks so that the engine sees this thread
        // as its audio thread. The constructor blocks for up to 5 s until those callbacks are
        // done.
        AudioThread (AudioEngine& engine, int policy, int priority, int cpu)
            : thread ([this, &engine, policy, priority, cpu] {
                cpu_set_t one;
                CPU_ZERO (&one);
                CPU_SET (cpu, &one);
                ::sched_setaffinity (0, sizeof (one), &one);
                // For SCHED_OTHER the priority must be 0, which the cases below pass.
                const sched_param param { priority };
                ::pthread_setschedparam (::pthread_self(), policy, &param);
                // gettid gives the kernel thread id, not the pthread handle. sched_getaffinity and
                // readThreadScheduling take this id.
                tid = static_cast<pid_t> (::gettid());

                Block block (1, 1, 64);
                for (int i = 0; i < 4; ++i)
                    block.run (engine);

                ready = true;
                // The thread stays alive so the kernel still has its scheduling to report. If it
                // exited, its tid would be stale.
                while (! released)
                    std::this_thread::sleep_for (std::chrono::milliseconds (5));
            })
        {
            waitUntil ([this] { return ready.load(); }, 5000);
        }

        // Releases the loop, then joins, so the thread never outlives the members it reads.
        ~AudioThread()
        {
            released = true;
            thread.join();
        }

        pid_t getTid() const { return tid.load(); }

    private:
        std::atomic<pid_t> tid { -1 };
        std::atomic<bool> ready { false }, released { false };
        // Declared after the atomics on purpose: members are built in declaration order, so tid,
        // ready and released exist before the thread body starts to touch them.
        std::thread thread;
    };

    bool sameProcessors (pid_t tid, const cpu_set_t& expected)
    {
        cpu_set_t actual;
        // False when the query fails, for example for a thread that has gone, so a vanished thread
        // never counts as a match.
        return ::sched_getaffinity (tid, sizeof (actual), &actual) == 0 && CPU_EQUAL (&actual, &expected);
    }
} // namespace

TEST (EngineReceiveThreads, FollowTheAudioThreadsSchedulingAndNeverOutrankIt)
{
    // When false, either the child run set the variable or the process has no right to real-time
    // scheduling. Either way the test only checks that the receiver stays ordinary.
    const bool allowed = std::getenv (realtimeRefusedVariable) == nullptr && processMayUseRealtime();

    AudioEngine engine;
    setEngineRate (engine, 48000.0);
    const auto id = engine.addInputRoute (inputOn (0));
    const int port = engine.getInputRouteBoundPort (id);
    Feeder feeder { engine };
    std::uint32_t sequence = 0;

    cpu_set_t everywhere;
    // The process's full processor set, which an ordinary receive thread is expected to have.
    ASSERT_EQ (::sched_getaffinity (0, sizeof (everywhere), &everywhere), 0);
    // The processor this test thread is on right now. Each audio thread is pinned to it, and a
    // real-time receiver is expected to follow it there.
    const int cpu = ::sched_getcpu();
    cpu_set_t audioCpu;
    CPU_ZERO (&audioCpu);
    CPU_SET (cpu, &audioCpu);

    // Each case is a device start: the callback learns its thread's scheduling once, then the
    // receive thread follows. The order makes every change happen at least once: up to
    // real-time, back down to ordinary, and a real-time thread with no room below it.
    struct Case
    {
        const char* name;
        int policy, priority;
    };

    const Case cases[] = {
        { "ordinary audio thread (JUCE's ALSA device)", SCHED_OTHER, 0 },
        { "SCHED_FIFO 10 (jackd -R)", SCHED_FIFO, 10 },
        { "ordinary again after a real-time device", SCHED_OTHER, 0 },
        { "SCHED_FIFO 88 (PipeWire)", SCHED_FIFO, 88 },
        { "SCHED_RR 1: no real-time priority below it", SCHED_RR, 1 },
        { "SCHED_RR 5", SCHED_RR, 5 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Restarting the device before each case makes the engine learn the new audio thread's
        // scheduling from the callbacks that follow.
        setEngineRate (engine, 48000.0); // the device (re)starts
        // Built here and destroyed at the end of each iteration, so only one audio thread exists
        // at a time.
        AudioThread audio (engine, c.policy, c.priority, cpu);
        // The receive must succeed before scheduling is read, which shows that the receive thread
        // is up and serving the port.
        ASSERT_TRUE (feeder.send (port, sequence++, { 1, 2, 3 })) << "the receive thread did not receive";

        const auto audioState = readThreadScheduling (audio.getTid());
        std::string problem;
        ThreadScheduling receiver;
        // Polls for up to 2000 ms because the receive thread changes its own scheduling some time
        // after the callback. Exactly one "Corvane Rx" thread must exist, and `problem` keeps the
        // last reason for the failure message.
        const bool follows = waitUntil ([&] {
            const auto receivers = threadsNamed ("Corvane Rx");
            if (receivers.size() != 1)
            {
                problem = std::to_string (receivers.size()) + " receive threads";
                return false;
            }
            receiver = receivers[0];
            problem = receiveThreadProblem (audioState, receiver, allowed);
            return problem.empty();
        },
                                        2000);
        EXPECT_TRUE (follows) << problem;

        // Without the right to real-time scheduling, the affinity check is skipped: only the rule
        // that the receiver is never real-time is tested.
        if (! allowed)
        {
            EXPECT_FALSE (receiver.isRealtime()) << receiver.describe();
            continue;
        }

        // This shows the kernel granted what AudioThread asked for, so the case really tests the
        // intended audio thread.
        EXPECT_EQ (audioState.isRealtime(), c.policy != SCHED_OTHER) << audioState.describe();

        // Beside a real-time callback, on its processor (it runs the moment the callback is
        // done); beside an ordinary one, free to run anywhere.
        const bool besideRealtime = receiver.isRealtime();
        EXPECT_TRUE (waitUntil ([&] { return sameProcessors (receiver.tid, besideRealtime ? audioCpu : everywhere); }, 2000))
            << (besideRealtime ? "a real-time receive thread stays beside the audio callback" : "an ordinary receive thread is not held to one processor");
    }

    // A process that may not use real-time scheduling: as root, drop the capability that
    // allows it, with no real-time limit to fall back on. The receive path works the same.
    if (! allowed || ! canDropRealtimeRight())
        return;

    // The child process is this same test binary.
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    // prlimit sets the real-time priority limit to 0 (soft and hard). setpriv drops sys_nice from
    // the bounding and inheritable sets. env marks the run. The filter limits the child to this
    // suite, and the timeout is 120000 ms.
    const auto run = runCommand (juce::StringArray { "prlimit", "--rtprio=0:0", "setpriv", "--bounding-set", "-sys_nice", "--inh-caps", "-sys_nice",
                                                     "env", juce::String (realtimeRefusedVariable) + "=1", self,
                                                     "--gtest_filter=EngineReceiveThreads.*" },
                                 120000);
    const auto& output = run.output;
    EXPECT_EQ (run.exitCode, 0) << output;
    // This suite has a single test, so "1 test" passing means the child ran it and it passed.
    EXPECT_TRUE (output.contains ("[  PASSED  ] 1 test")) << output;
}

TEST (EngineReceiveBuffer, HoldsFortyMillisecondsOfTheSmallestBlocksWhileTheReceiveThreadCannotRun)
{
    // The receive thread is held off its processor by a real-time busy thread while a burst
    // arrives: everything the socket's buffer cannot hold is lost. At 384 kHz the ring's 40 ms
    // are 960 datagrams of 16 samples, about twice what the buffer JUCE gives a socket holds
    // on loopback (where the kernel charges a small datagram least).
    ASSERT_GE (std::thread::hardware_concurrency(), 2u) << "needs two processors: one to hold, one to send from";
    // Holding the receive thread off its processor depends on a SCHED_FIFO hog outranking it.
    ASSERT_TRUE (processMayUseRealtime()) << "needs the right to real-time scheduling, to hold the receive thread off its processor";

    AudioEngine engine;
    setEngineRate (engine, 384000.0);
    const auto id = engine.addInputRoute (inputOn (0));
    const int port = engine.getInputRouteBoundPort (id);
    std::vector<ThreadScheduling> receivers;
    // This waits until the thread exists under its name, because the affinity calls below need its
    // tid.
    ASSERT_TRUE (waitUntil ([&] { return (receivers = threadsNamed ("Corvane Rx")).size() == 1; }, 2000)); // named once it runs

    cpu_set_t everywhere, held, sender;
    ASSERT_EQ (::sched_getaffinity (0, sizeof (everywhere), &everywhere), 0);
    int first = -1, second = -1;
    // Takes the first two processors in the allowed set: the first holds the receive thread and
    // the hog, and the second runs this sender.
    for (int c = 0; c < CPU_SETSIZE && second < 0; ++c)
        if (CPU_ISSET (c, &everywhere))
            (first < 0 ? first : second) = c;
    ASSERT_GE (second, 0) << "this process may run on one processor only";
    CPU_ZERO (&held);
    CPU_SET (first, &held);
    CPU_ZERO (&sender);
    CPU_SET (second, &sender);
    ASSERT_EQ (::sched_setaffinity (receivers[0].tid, sizeof (held), &held), 0);
    // Moving this thread off the held processor keeps the sending loop from competing with the
    // hog.
    ASSERT_EQ (::sched_setaffinity (0, sizeof (sender), &sender), 0);

    std::atomic<bool> spinning { false }, release { false };
    // At SCHED_FIFO priority 1 on the held processor, this busy loop outranks the ordinary receive
    // thread, so the receive thread cannot run there. The two-second limit ends the hold even if
    // `release` is never set.
    std::thread hog ([&] {
        ::sched_setaffinity (0, sizeof (held), &held);
        const sched_param param { 1 };
        ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &param);
        spinning = true;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds (2);
        while (! release && std::chrono::steady_clock::now() < limit)
        {
        }
    });
    waitUntil ([&] { return spinning.load(); }, 2000);

    // At 384000 Hz the maximum fill is 40 ms, or 15360 samples. Divided by the 16-sample smallest
    // block, that gives 960 datagrams, matching the comment above.
    const int datagrams = AudioEngine::maxFillFor (384000.0) / AudioEngine::smallestBlock;
    juce::DatagramSocket socket;
    const auto before = engine.getPacketsReceived();
    for (int i = 0; i < datagrams; ++i)
    {
        // Sequence numbers run 0..959 with no gaps, so any datagram dropped by the socket would
        // show up as lost. 3840 is the rate in hundreds of hertz, as 480 stands for 48000.
        const auto d = makeDatagram (static_cast<std::uint32_t> (i), std::vector<std::int16_t> (AudioEngine::smallestBlock, 1), 3840);
        socket.write ("127.0.0.1", port, d.data(), static_cast<int> (d.size()));
    }
    // This count is taken before release, while the hog still holds the processor. It is how many
    // datagrams the receive thread handled during the burst.
    const auto duringHold = engine.getPacketsReceived() - before;

    release = true;
    hog.join();
    ::sched_setaffinity (0, sizeof (everywhere), &everywhere);
    ::sched_setaffinity (receivers[0].tid, sizeof (everywhere), &everywhere);

    // Fewer than a quarter handled during the hold shows that the burst really sat in the socket
    // buffer.
    EXPECT_LT (duringHold, static_cast<std::uint64_t> (datagrams) / 4) << "the receive thread was not held off";
    waitUntil ([&] { return engine.getPacketsReceived() - before >= static_cast<std::uint64_t> (datagrams); }, 3000);
    EXPECT_EQ (engine.getPacketsReceived() - before, static_cast<std::uint64_t> (datagrams));
    // All 960 arrive and none are counted lost, so the socket buffer held the whole 40 ms burst.
    EXPECT_EQ (engine.getPacketsLost(), 0u);
}

TEST (EnginePorts, TwoRoutesOnOnePortBindAsTheOperatingSystemAllows)
{
    // Reads a free port number without binding it, for the sockets below to bind.
    const int port = freeUdpPort();
    ASSERT_GT (port, 0);

    // What the OS says about two sockets of the kind the receivers use, on one port.
    bool secondBindAllowed = false;
    {
        // The block scope closes both probe sockets before the engine binds the same port.
        juce::DatagramSocket a, b;
        ASSERT_TRUE (a.bindToPort (port));
        // Whatever the OS answers here is what the second route is expected to get.
        secondBindAllowed = b.bindToPort (port);
    }

    AudioEngine engine;
    const auto first = engine.addInputRoute (inputOn (port));
    const auto second = engine.addInputRoute (inputOn (port));
    EXPECT_TRUE (engine.isInputRouteBound (first));
    EXPECT_EQ (engine.isInputRouteBound (second), secondBindAllowed);

    // A port held by a socket that does not share stays unavailable.
    const int taken = freeUdpPort();
    int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons (static_cast<std::uint16_t> (taken));
    ASSERT_EQ (::bind (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)), 0);
    const auto blocked = engine.addInputRoute (inputOn (taken));
    EXPECT_FALSE (engine.isInputRouteBound (blocked));
    ::close (fd);
}

TEST (EnginePorts, ChangingThePortRebindsAndKeepsRingAndLossState)
{
    AudioEngine engine;
    setEngineRate (engine, 48000.0);
    auto route = inputOn (0);
    engine.addInputRoute (route);
    // `route` is a local copy that shares its id with the table entry, so the later updates
    // through it address that entry.
    const int firstPort = engine.getInputRouteBoundPort (route.id);
    ASSERT_GT (firstPort, 0);

    Feeder feeder { engine };
    // Sequence 10 starts the count. Two samples of 1000 go into the ring.
    ASSERT_TRUE (feeder.send (firstPort, 10, { 1000, 1000 }));

    // Same port, other fields changed: the very same receiver stays (it keeps its OS port).
    route.label = "renamed";
    route.destChannel = 1;
    route.enabled = false;
    // listenPort is still 0 here, so the port is unchanged. The engine keeps the receiver and its
    // system-chosen port rather than binding again.
    engine.updateInputRoute (route);
    EXPECT_EQ (engine.getInputRouteBoundPort (route.id), firstPort);

    // A new port: a new receiver, but the buffered audio and the numbering carry over.
    const int secondPort = freeUdpPort();
    route.listenPort = secondPort;
    route.enabled = true;
    route.destChannel = 0;
    engine.updateInputRoute (route);
    EXPECT_TRUE (engine.isInputRouteBound (route.id));
    EXPECT_EQ (engine.getInputRouteBoundPort (route.id), secondPort);

    // Sequence 13 after 10 leaves 11 and 12 unseen, so the loss count becomes 2.
    ASSERT_TRUE (feeder.send (secondPort, 13, { 2000, 2000 })); // 11 and 12 missing
    EXPECT_EQ (engine.getPacketsLost(), 2u);

    // The four samples are 1000, 1000 from before the rebind and 2000, 2000 after it, played in
    // order. This shows the ring survived the new receiver.
    Block block (2, 2, 4);
    block.run (engine);
    // Incoming int16 samples are divided by 32768, so 1000 becomes about 0.0305.
    const float a = 1000.0f / 32768.0f, b = 2000.0f / 32768.0f;
    EXPECT_EQ (block.outputs[0], (std::vector<float> { a, a, b, b }));
}

//==============================================================================
TEST (EnginePlayout, OutputsAreClearedAndAnEmptyRingPlaysSilenceWithPeakZero)
{
    AudioEngine engine;
    const auto id = engine.addInputRoute (inputOn (0));

    // No sample rate has been set. Outputs start at 7, so an all-zero result shows that the
    // callback clears every channel.
    Block block (2, 2, 64);
    block.run (engine);

    for (auto& channel : block.outputs)
        for (float v : channel)
            ASSERT_EQ (v, 0.0f);

    EXPECT_EQ (engine.getInputRoutePeak (id), 0.0f);
}

TEST (EnginePlayout, RoutesOnOneChannelAreSummedWithoutLimiting)
{
    AudioEngine engine;
    const auto a = engine.addInputRoute (inputOn (0, 1));
    const auto b = engine.addInputRoute (inputOn (0, 1));
    Feeder feeder { engine };
    // 16384/32768 = 0.5 on each of the first three samples.
    ASSERT_TRUE (feeder.send (engine.getInputRouteBoundPort (a), 0, { 16384, 16384, 16384 }));
    // 16384 and -8192 become 0.5 and -0.25.
    ASSERT_TRUE (feeder.send (engine.getInputRouteBoundPort (b), 0, { 16384, -8192 }));

    Block block (2, 2, 4);
    block.run (engine);

    EXPECT_EQ (block.outputs[0], (std::vector<float> (4, 0.0f)));
    // The routes are summed sample by sample: 0.5+0.5=1.0, 0.5-0.25=0.25, 0.5+0=0.5, then nothing.
    // The 1.0 is left as it is, not limited.
    EXPECT_EQ (block.outputs[1], (std::vector<float> { 1.0f, 0.25f, 0.5f, 0.0f }));
    EXPECT_EQ (engine.getInputRoutePeak (a), 0.5f);
    // The peak is the largest magnitude per route, so b's -0.25 does not lower its 0.5.
    EXPECT_EQ (engine.getInputRoutePeak (b), 0.5f);
}

TEST (EnginePlayout, SkippedRoutesKeepTheirRingAndPeakUntilTheyCanPlay)
{
    struct Case
    {
        const char* name;
        bool enabled;
        int channel;
    };
    const Case cases[] = { { "disabled", false, 0 }, { "channel beyond the device", true, 5 }, { "negative channel", true, -1 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AudioEngine engine;
        auto route = inputOn (0);
        engine.addInputRoute (route);
        Feeder feeder { engine };

        // A first block sets a peak of 0.5.
        ASSERT_TRUE (feeder.send (engine.getInputRouteBoundPort (route.id), 0, { 16384, 16384 }));
        // Two samples per callback, so each datagram of two samples fills exactly one block.
        Block block (2, 2, 2);
        block.run (engine);
        ASSERT_EQ (engine.getInputRoutePeak (route.id), 0.5f);

        // 8192 becomes 0.25. This block is buffered while the route is skipped.
        ASSERT_TRUE (feeder.send (engine.getInputRouteBoundPort (route.id), 1, { 8192, 8192 }));
        route.enabled = c.enabled;
        route.destChannel = c.channel;
        engine.updateInputRoute (route);
        block.run (engine);
        EXPECT_EQ (block.outputs[0], (std::vector<float> (2, 0.0f)));
        EXPECT_EQ (block.outputs[1], (std::vector<float> (2, 0.0f)));
        // A skipped route plays nothing and leaves its peak from the last block it played.
        EXPECT_EQ (engine.getInputRoutePeak (route.id), 0.5f);

        route.enabled = true;
        route.destChannel = 0;
        engine.updateInputRoute (route);
        block.run (engine);
        // The held 0.25 block plays once the route is usable again.
        EXPECT_EQ (block.outputs[0], (std::vector<float> (2, 0.25f)));
        // The peak falls from 0.5 to 0.25, so it holds only the last block played, not a running
        // maximum.
        EXPECT_EQ (engine.getInputRoutePeak (route.id), 0.25f);
    }
}

TEST (EnginePlayout, NullChannelPointersAreTreatedAsMissing)
{
    AudioEngine engine;
    const auto in = engine.addInputRoute (inputOn (0, 0));
    LoopbackSocket peer;
    engine.addOutputRoute (outputTo (peer.getPort(), 0));

    float out1[4] = { 7, 7, 7, 7 };
    // Output channel 0 and input channel 0 are null. Both routes use channel 0, and channel 1 has
    // a real buffer.
    float* outputs[] = { nullptr, out1 };
    const float* inputs[] = { nullptr };
    // An empty context gives no host time.
    engine.audioDeviceIOCallbackWithContext (inputs, 1, outputs, 2, 4, {});

    // The real channel is still cleared even though the other channel is null.
    EXPECT_EQ (out1[0], 0.0f);
    // The send route reads from the null input, and nothing goes out.
    EXPECT_EQ (engine.getPacketsSent(), 0u);
    EXPECT_EQ (engine.getInputRoutePeak (in), 0.0f);
}

TEST (EnginePlayout, UnderrunPlaysWhatThereIsThenSilence)
{
    AudioEngine engine;
    const auto id = engine.addInputRoute (inputOn (0));
    Feeder feeder { engine };
    ASSERT_TRUE (feeder.send (engine.getInputRouteBoundPort (id), 0, { 3277, -3277 }));

    Block block (1, 1, 4);
    block.run (engine);
    // 3277/32768 is about 0.1.
    const float v = 3277.0f / 32768.0f;
    // The two buffered samples play first, and the rest of the four-sample block is silence.
    EXPECT_EQ (block.outputs[0], (std::vector<float> { v, -v, 0.0f, 0.0f }));

    block.run (engine);
    // The ring is empty now, so the whole block is silence.
    EXPECT_EQ (block.outputs[0], (std::vector<float> (4, 0.0f)));
}

//==============================================================================
namespace
{
    /** A numbered stream of whole blocks into one input route, and a reading of which block
        each callback played. At 8000 Hz the fill limit is 320 samples and the window one second
        (125 blocks of 64). */
    struct BlockStream
    {
        static constexpr int blockSize = 64;

        AudioEngine& engine;
        juce::Uuid id;
        // Initialised from `engine`, which is declared first. Members are built in declaration
        // order, so moving `engine` below this would hand the feeder an unbuilt reference.
        Feeder feeder { engine };
        std::uint32_t nextBlock = 0;
        Block block { 1, 1, blockSize };

        // Every sample sent, in order, so later tests can check what was played against it.
        std::vector<std::int16_t> sent;

        // Never 0, so that silence stands out.
        static std::int16_t sampleOf (std::uint32_t blockIndex, int i)
        {
            // Block 2, sample 5 gives 2*64+5 = 133, then 133 % 32000 + 1 = 134. Values stay in
            // 1..32000, which fits int16. Because 32000 is 500 blocks of 64, block 500 starts at 1
            // again; the tests send fewer than 500 blocks.
            return static_cast<std::int16_t> ((blockIndex * blockSize + static_cast<std::uint32_t> (i)) % 32000u + 1);
        }

        bool send (int samples = blockSize)
        {
            std::vector<std::int16_t> data;
            for (int i = 0; i < samples; ++i)
                data.push_back (sampleOf (nextBlock, i));
            sent.insert (sent.end(), data.begin(), data.end());
            return feeder.send (engine.getInputRouteBoundPort (id), nextBlock++, data);
        }

        /** Runs one callback; the index of the whole block it played, or -1 for anything else. */
        int play()
        {
            block.run (engine);
            std::vector<int> values;
            for (float v : block.outputs[0])
                values.push_back (static_cast<int> (v * 32768.0f));
            // A whole block k starts at 64*k+1. For example, 193 passes because (193-1) % 64 == 0,
            // and then 192/64 gives block 3.
            if ((values[0] - 1) % blockSize != 0)
                return -1;
            for (int i = 1; i < blockSize; ++i)
                if (values[static_cast<size_t> (i)] != values[0] + i)
                    return -1;
            return (values[0] - 1) / blockSize;
        }
    };
} // namespace

TEST (EnginePlayout, ABacklogNoBlockNeedsForASecondIsSkipped)
{
    struct Case
    {
        const char* name;
        int blocksWhileDisabled; // sent before playout starts; each arrival keeps the newest 320 samples
        std::uint32_t firstPlayed;
    };
    // One block too early: what a late receive thread or a device catching up leaves behind.
    // Ten blocks while disabled: the route comes back 40 ms late.
    const Case cases[] = { { "one block ahead", 1, 0 }, { "filled while disabled", 10, 6 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AudioEngine engine;
        setEngineRate (engine, 8000.0);
        auto route = inputOn (0);
        route.enabled = false;
        engine.addInputRoute (route);
        BlockStream stream { engine, route.id };

        for (int i = 0; i < c.blocksWhileDisabled; ++i)
        {
            ASSERT_TRUE (stream.send());
        }
        route.enabled = true;
        engine.updateInputRoute (route);
        // How many blocks are still waiting when playout begins: 1-0 = 1 in the first case and
        // 10-6 = 4 in the second.
        const auto backlog = static_cast<std::uint32_t> (c.blocksWhileDisabled) - c.firstPlayed;

        // For one second the backlog is played in order, then it is skipped at once, and from
        // then on each callback plays the block that arrived just before it.
        for (std::uint32_t j = 0; j < 375; ++j)
        {
            ASSERT_TRUE (stream.send());
            // Each callback sends one block and plays one, so the backlog stays the same size.
            // After 125 callbacks (one second of 64-sample blocks at 8000 Hz) it is dropped. In
            // the second case, callback 125 sends block 10+125 = 135 and expects 6+125+4 = 135.
            const auto expected = j < 125 ? c.firstPlayed + j : c.firstPlayed + j + backlog;
            ASSERT_EQ (stream.play(), static_cast<int> (expected)) << "callback " << j;
        }
    }
}

TEST (EnginePlayout, AnotherStaleWindowCanBeSetForMeasurements)
{
    // 5 fill limits of 40 ms at 8000 Hz are 25 blocks of 64: a block of backlog goes after 25
    // callbacks; out-of-range lengths are held to 1 and 250 fill limits.
    struct Case
    {
        int fills, skipAfter;
    };
    // 0 and -3 are held to 1 fill limit, which is 320 samples or 5 blocks, so the skip comes after
    // 5 callbacks.
    const Case cases[] = { { 5, 25 }, { 0, 5 }, { -3, 5 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fills);
        AudioEngine engine;
        engine.setBacklogWindowFills (c.fills);
        setEngineRate (engine, 8000.0);
        const auto route = inputOn (0);
        engine.addInputRoute (route);
        BlockStream stream { engine, route.id };
        // One block sent before the loop keeps the ring one block ahead of playout.
        ASSERT_TRUE (stream.send());

        for (std::uint32_t j = 0; j < 75; ++j)
        {
            ASSERT_TRUE (stream.send());
            // Before the window ends, callback j plays block j. After that it plays j+1, the block
            // sent just before it.
            ASSERT_EQ (stream.play(), static_cast<int> (j < static_cast<std::uint32_t> (c.skipAfter) ? j : j + 1)) << "callback " << j;
        }
    }
}

TEST (EnginePlayout, ABacklogThatBlocksUseIsNeverSkipped)
{
    struct Case
    {
        const char* name;
        std::vector<int> arrivals; // blocks arriving before each callback, repeated
        int leadSamples;           // sent once before the first callback
    };
    // Each pattern delivers one block per callback on average: 2+0, 0+0+3+1, and 1. Any backlog is
    // therefore used up again, and none of it should be skipped.
    const Case cases[] = {
        { "jitter: two blocks, then none", { 2, 0 }, 0 },
        { "a burst every few blocks", { 0, 0, 3, 1 }, 0 },
        { "less than a block ahead", { 1 }, 32 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AudioEngine engine;
        setEngineRate (engine, 8000.0);
        const auto id = engine.addInputRoute (inputOn (0));
        BlockStream stream { engine, id };
        std::vector<std::int16_t> played;

        if (c.leadSamples > 0)
        {
            ASSERT_TRUE (stream.send (c.leadSamples));
        }

        for (int j = 0; j < 375; ++j)
        {
            // The pattern repeats: callback j takes entry j modulo the pattern's length.
            for (int n = 0; n < c.arrivals[static_cast<size_t> (j) % c.arrivals.size()]; ++n)
            {
                ASSERT_TRUE (stream.send());
            }
            stream.block.run (engine);
            for (float v : stream.block.outputs[0])
                played.push_back (static_cast<std::int16_t> (v * 32768.0f));
        }

        // Everything sent is played, in order, with silence only where the ring ran dry.
        std::vector<std::int16_t> nonSilent;
        // Dropping zeros removes only underrun silence, because sampleOf never yields 0.
        for (auto v : played)
            if (v != 0)
                nonSilent.push_back (v);
        // At least 300 of the 375 blocks' worth must have played.
        ASSERT_GT (nonSilent.size(), 300u * BlockStream::blockSize);
        // This compares against the start of `sent`, so samples still in the ring at the end do
        // not count against the test.
        EXPECT_TRUE (std::equal (nonSilent.begin(), nonSilent.end(), stream.sent.begin()));
    }
}

//==============================================================================
TEST (EngineSend, TwoEnginesStreamSampleExactOverLoopback)
{
    AudioEngine sender, receiver;
    setEngineRate (sender, 48000.0);
    setEngineRate (receiver, 48000.0);
    const auto in = receiver.addInputRoute (inputOn (0, 1));
    const int port = receiver.getInputRouteBoundPort (in);
    const auto out = sender.addOutputRoute (outputTo (port, 1));

    Block capture (2, 2, 8);
    // ±1.5 lie outside the range and are limited to ±1 before sending.
    capture.inputs[1] = { 0.0f, 0.25f, -0.25f, 1.5f, -1.5f, 0.5f, 0.123456f, -0.999f };
    capture.run (sender);

    EXPECT_EQ (sender.getPacketsSent(), 1u);
    // The peak is 1.0, not 1.5, so the out-of-range samples count as 1.0.
    EXPECT_EQ (sender.getOutputRoutePeak (out), 1.0f);
    ASSERT_TRUE (waitUntil ([&] { return receiver.getPacketsReceived() == 1; }));

    Block play (2, 2, 8);
    play.run (receiver);
    for (size_t i = 0; i < 8; ++i)
    {
        SCOPED_TRACE (i);
        const float x = juce::jlimit (-1.0f, 1.0f, capture.inputs[1][i]);
        // Each sample is limited to ±1, scaled by 32767 as a double, truncated toward zero to
        // int16, and divided by 32768 on playout. For example, -0.999 gives -32734.2, then -32734.
        const float expected = static_cast<float> (static_cast<std::int16_t> (static_cast<double> (x) * 32767.0)) / 32768.0f;
        EXPECT_EQ (play.outputs[1][i], expected);
    }
    // 1.5 is limited to 1.0, scaled to 32767, and played as 32767/32768. Full scale therefore
    // comes back slightly below 1.
    EXPECT_EQ (play.outputs[1][3], 32767.0f / 32768.0f);
    // 0.5*32767 = 16383.5, truncated to 16383.
    EXPECT_EQ (play.outputs[1][5], 16383.0f / 32768.0f);
    // Only channel 1 is routed, and channel 0 is cleared.
    EXPECT_EQ (play.outputs[0], (std::vector<float> (8, 0.0f)));
}

TEST (EngineSend, BlocksBecomeNumberedDatagrams)
{
    LoopbackSocket peer;
    AudioEngine engine;
    setEngineRate (engine, 48000.0);
    auto route = outputTo (peer.getPort());
    engine.addOutputRoute (route);

    // A 5000-sample block: one datagram of the first 4096 samples.
    Block big (1, 1, 5000);
    for (int i = 0; i < 5000; ++i)
        big.inputs[0][static_cast<size_t> (i)] = i < 4096 ? 0.25f : 1.0f;
    big.run (engine);
    auto d = receiveDatagram (peer);
    // A 12-byte header plus 2 bytes for each of the 4096 samples gives 8204 bytes. The last 904
    // samples of the block are not sent.
    ASSERT_EQ (d.size(), 12u + 2 * 4096);
    EXPECT_EQ (headerOf (d).sequence, 0u);
    EXPECT_EQ (headerOf (d).sampleCount, 4096);
    EXPECT_EQ (headerOf (d).sampleRateHundreds, 480);
    // Sample 4095 is 0.25, and 0.25*32767 = 8191.75 truncates to 8191.
    EXPECT_EQ (Datagram::readSample (d.data() + 12 + 2 * 4095), 8191);
    // The 1.0 samples beyond 4096 were not sent and do not reach the peak.
    EXPECT_EQ (engine.getOutputRoutePeak (route.id), 0.25f);

    // A zero-sample block: a bare header, and the numbering advances.
    Block empty (1, 1, 0);
    // The Block's vectors are one sample long, but the callback is told 0 samples.
    empty.run (engine);
    d = receiveDatagram (peer);
    ASSERT_EQ (d.size(), 12u);
    EXPECT_EQ (headerOf (d).sequence, 1u);
    EXPECT_EQ (headerOf (d).sampleCount, 0);
    // A block with no samples leaves a peak of 0.
    EXPECT_EQ (engine.getOutputRoutePeak (route.id), 0.0f);

    // Disabled: nothing is sent and the number stands still.
    route.enabled = false;
    engine.updateOutputRoute (route);
    Block small (1, 1, 4);
    small.run (engine);
    // Nothing arrives within 100 ms.
    EXPECT_TRUE (peer.receive (100).empty());

    route.enabled = true;
    engine.updateOutputRoute (route);
    small.run (engine);
    d = receiveDatagram (peer);
    ASSERT_EQ (d.size(), 12u + 8);
    // The disabled callback took no number, so numbering resumes at 2.
    EXPECT_EQ (headerOf (d).sequence, 2u);
    // The 4096-sample datagram, the bare header and this one make three.
    EXPECT_EQ (engine.getPacketsSent(), 3u);
}

TEST (EngineSend, RoutesOnOneChannelKeepSeparateNumbering)
{
    LoopbackSocket peerA, peerB;
    AudioEngine engine;
    engine.addOutputRoute (outputTo (peerA.getPort()));
    engine.addOutputRoute (outputTo (peerB.getPort()));
    Block block (1, 1, 4);
    for (int i = 0; i < 3; ++i)
        block.run (engine);

    for (std::uint32_t i = 0; i < 3; ++i)
    {
        // Both routes read channel 0, yet each counts 0, 1, 2 on its own.
        EXPECT_EQ (headerOf (receiveDatagram (peerA)).sequence, i);
        EXPECT_EQ (headerOf (receiveDatagram (peerB)).sequence, i);
    }
}

TEST (EngineSend, RateFieldFollowsTheDevice)
{
    const std::pair<double, int> rates[] = { { 44100.0, 441 }, { 48000.0, 480 }, { 96000.0, 960 } };
    // The field is the rate divided by 100, for example 44100 to 441.
    for (auto [rate, field] : rates)
    {
        SCOPED_TRACE (rate);
        LoopbackSocket peer;
        AudioEngine engine;
        setEngineRate (engine, rate);
        engine.addOutputRoute (outputTo (peer.getPort()));
        Block block (1, 1, 4);
        block.run (engine);
        EXPECT_EQ (headerOf (receiveDatagram (peer)).sampleRateHundreds, field);
    }
}

TEST (EngineSend, FailedSendsAreNotCountedButStillNumbered)
{
    LoopbackSocket peer;
    struct Case
    {
        const char* host;
        int port;
    };
    // Hosts made of digits and dots only: what the host field can hold, and no DNS query.
    const Case cases[] = { { "1.2.3.4.5", peer.getPort() }, { "", peer.getPort() }, { "300.1.1.1", peer.getPort() }, { "127.0.0.1", 0 }, { "127.0.0.1", 65536 }, { "127.0.0.1", 65536 + peer.getPort() }, { "127.0.0.1", -5 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.host) + ":" + juce::String (c.port));
        AudioEngine engine;
        auto route = outputTo (c.port);
        route.destHost = c.host;
        engine.addOutputRoute (route);
        Block block (1, 1, 4);
        block.run (engine);
        EXPECT_EQ (engine.getPacketsSent(), 0u);
        // Waits only 50 ms for any stray datagram.
        EXPECT_TRUE (peer.receive (50).empty());

        // Fixing the route resumes with the next number: the peer would count the gap.
        route.destHost = "127.0.0.1";
        route.destPort = peer.getPort();
        engine.updateOutputRoute (route);
        block.run (engine);
        EXPECT_EQ (engine.getPacketsSent(), 1u);
        // The failed callback still used number 0, so the first datagram to arrive is number 1.
        EXPECT_EQ (headerOf (receiveDatagram (peer)).sequence, 1u);
    }
}

TEST (EngineSend, OutOfRangeSourceChannelsSendNothingAndKeepTheirPeak)
{
    LoopbackSocket peer;
    AudioEngine engine;
    auto route = outputTo (peer.getPort(), 0);
    engine.addOutputRoute (route);
    Block block (1, 1, 4);
    block.inputs[0] = { 0.5f, 0.0f, 0.0f, 0.0f };
    block.run (engine);
    ASSERT_EQ (engine.getOutputRoutePeak (route.id), 0.5f);
    // Drains the first datagram, so the empty receive below sees only what the second callback
    // sent.
    receiveDatagram (peer);

    // The block has one input channel, so channel 1 is out of range.
    route.sourceChannel = 1;
    engine.updateOutputRoute (route);
    block.run (engine);
    EXPECT_TRUE (peer.receive (100).empty());
    // The route skipped the callback, so the peak stays 0.5 and the sent count stays 1.
    EXPECT_EQ (engine.getOutputRoutePeak (route.id), 0.5f);
    EXPECT_EQ (engine.getPacketsSent(), 1u);
}

TEST (EngineSend, AZeroSampleDatagramIsRefusedAndCountedLostAtTheNextOne)
{
    AudioEngine sender, receiver;
    const auto in = receiver.addInputRoute (inputOn (0));
    sender.addOutputRoute (outputTo (receiver.getInputRouteBoundPort (in)));

    Block normal (1, 1, 4), empty (1, 1, 0);
    normal.run (sender);
    ASSERT_TRUE (waitUntil ([&] { return receiver.getPacketsReceived() == 1; }));
    // This datagram is sequence 1 with no samples.
    empty.run (sender);
    normal.run (sender);
    ASSERT_TRUE (waitUntil ([&] { return receiver.getPacketsReceived() == 2; }));
    // The receiver refused sequence 1, so when sequence 2 follows 0, one datagram is counted lost.
    // The sender counted all three as sent.
    EXPECT_EQ (receiver.getPacketsLost(), 1u);
    EXPECT_EQ (sender.getPacketsSent(), 3u);
}

//==============================================================================
TEST (EngineLifetime, RemovingAFloodedRouteJoinsItsThreadBeforeFreeingTheRing)
{
    AudioEngine engine;
    std::atomic<bool> stop { false };
    const int port = freeUdpPort();
    // Writes 256-sample datagrams to one port as fast as it can, so every receiver bound there
    // below is busy when it is removed.
    std::thread flood ([&] {
        juce::DatagramSocket s;
        const auto d = makeDatagram (0, std::vector<std::int16_t> (256, 1));
        while (! stop)
            s.write ("127.0.0.1", port, d.data(), static_cast<int> (d.size()));
    });

    for (int i = 0; i < 20; ++i)
    {
        const auto id = engine.addInputRoute (inputOn (port));
        // The result is ignored: up to 200 ms for the receiver to start counting before the route
        // is removed.
        waitUntil ([&] { return engine.getPacketsReceived() > 0; }, 200);
        engine.removeInputRoute (id);
    }

    // The last routes go with the engine itself, while datagrams still arrive.
    engine.addInputRoute (inputOn (port));
    // Both routes ask for the same port; only the first one is certain to bind.
    engine.addInputRoute (inputOn (port));
    // The flood stops only after these routes exist. The thread is joined before `stop` and `port`
    // go out of scope, since the lambda captures them by reference.
    stop = true;
    flood.join();
    EXPECT_GT (engine.getPacketsReceived(), 0u);
}
