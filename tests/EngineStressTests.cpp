// Everything at once: an audio thread running callbacks, a sender flooding the input ports,
// and the message thread adding, editing (ports included) and removing routes. Meant to be
// run under ThreadSanitizer and AddressSanitizer as well as plainly.
#include "EngineTestSupport.h"
#include "RouteEdits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <thread>

using namespace corvane::test;

TEST (EngineStress, RouteEditsWhileAudioRunsAndDatagramsFloodIn)
{
    AudioEngine engine;
    setEngineRate (engine, 48000.0);

    // A fixed pool of ports that the sender floods and the routes move between.
    std::vector<int> ports;
    for (int i = 0; i < 6; ++i)
        ports.push_back (freeUdpPort());

    LoopbackSocket sink;
    std::atomic<bool> stop { false };

    std::thread audio ([&] {
        Block block (2, 2, 128);
        for (auto& c : block.inputs)
            std::fill (c.begin(), c.end(), 0.1f);
        while (! stop)
        {
            block.run (engine);
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });

    std::thread flood ([&] {
        juce::DatagramSocket s;
        std::mt19937 rng (7);
        std::uint32_t seq = 0;
        std::vector<std::uint8_t> junk (300);
        while (! stop)
        {
            const auto d = makeDatagram (seq, std::vector<std::int16_t> (64 + seq % 200, 500));
            ++seq;
            for (int port : ports)
            {
                s.write ("127.0.0.1", port, d.data(), static_cast<int> (d.size()));
                for (auto& b : junk)
                    b = static_cast<std::uint8_t> (rng());
                s.write ("127.0.0.1", port, junk.data(), static_cast<int> (rng() % junk.size()));
            }
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    RandomRouteEdits::Options editOptions;
    editOptions.ports = ports;
    editOptions.sinkPort = sink.getPort();
    editOptions.channels = 3;
    editOptions.switchInputs = true;
    RandomRouteEdits edits (engine, editOptions, 42);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (3);
    int operations = 0;

    while (std::chrono::steady_clock::now() < end)
    {
        edits.step();

        for (auto& r : engine.getInputRoutes())
        {
            engine.getInputRoutePeak (r.id);
            engine.isInputRouteBound (r.id);
        }

        ++operations;
    }

    stop = true;
    audio.join();
    flood.join();

    EXPECT_GT (operations, 20);
    EXPECT_GT (engine.getPacketsReceived(), 0u);
}

// Route edits create receivers and join their threads. The engine's lock is held only for the
// table work around them, so the audio thread keeps completing callbacks while an edit waits
// for a join. Were the lock held across the join, no callback could start and finish inside
// an edit.
//
// A join is made to take its time: the editing thread outranks the receive threads on the one
// processor they share, so each receive thread can only finish after JUCE's stopThread has
// looked once and gone to sleep (2 ms). The audio thread runs on the other processor.
TEST (EngineStress, CallbacksKeepCompletingWhileEditsCreateAndJoinReceivers)
{
    using Clock = std::chrono::steady_clock;
    const int processors = static_cast<int> (std::thread::hardware_concurrency());
    const auto pinTo = [] (int cpu) {
        cpu_set_t set;
        CPU_ZERO (&set);
        CPU_SET (cpu, &set);
        return pthread_setaffinity_np (pthread_self(), sizeof (set), &set) == 0;
    };
    const auto realtime = [] (int policy, int priority) {
        sched_param param {};
        param.sched_priority = priority;
        return pthread_setschedparam (pthread_self(), policy, &param) == 0;
    };

    int oldPolicy = 0;
    sched_param oldParam {};
    pthread_getschedparam (pthread_self(), &oldPolicy, &oldParam);
    cpu_set_t oldSet;
    pthread_getaffinity_np (pthread_self(), sizeof (oldSet), &oldSet);

    ASSERT_TRUE (pinTo (0));
    ASSERT_TRUE (realtime (SCHED_FIFO, 5)) << "this test needs real-time scheduling (root, or an rtprio limit of 10)";

    AudioEngine engine;
    setEngineRate (engine, 48000.0);

    struct Span
    {
        Clock::time_point start, end;
    };

    std::vector<Span> callbacks;
    callbacks.reserve (200000);
    std::atomic<bool> stop { false }, audioReady { false };

    std::thread audio ([&] {
        // Like an audio device's thread: real-time, above everything else here.
        audioReady = pinTo (processors > 1 ? 1 : 0) && realtime (SCHED_FIFO, 10);
        Block block (2, 2, 128);
        while (! stop && callbacks.size() < callbacks.capacity())
        {
            const auto start = Clock::now();
            block.run (engine);
            callbacks.push_back ({ start, Clock::now() });
            std::this_thread::sleep_for (std::chrono::microseconds (250));
        }
    });

    std::vector<Span> joiningEdits;
    for (int i = 0; i < 40; ++i)
    {
        InputRoute r;
        r.listenPort = 0;
        engine.addInputRoute (r);

        r.listenPort = freeUdpPort();
        auto start = Clock::now();
        engine.updateInputRoute (r); // joins the old receiver, starts a new one
        joiningEdits.push_back ({ start, Clock::now() });

        start = Clock::now();
        engine.removeInputRoute (r.id); // joins it
        joiningEdits.push_back ({ start, Clock::now() });
    }

    stop = true;
    audio.join();
    realtime (oldPolicy, oldParam.sched_priority);
    pthread_setaffinity_np (pthread_self(), sizeof (oldSet), &oldSet);
    ASSERT_TRUE (audioReady.load()) << "the audio thread could not run real-time";

    int completedInside = 0, editsWithOne = 0;
    std::vector<double> editMs;
    for (const auto& edit : joiningEdits)
    {
        const auto inside = std::count_if (callbacks.begin(), callbacks.end(), [&] (const Span& c) {
            return c.start >= edit.start && c.end <= edit.end;
        });
        completedInside += static_cast<int> (inside);
        editsWithOne += inside > 0 ? 1 : 0;
        editMs.push_back (std::chrono::duration<double, std::milli> (edit.end - edit.start).count());
    }
    std::sort (editMs.begin(), editMs.end());
    const double medianEditMs = editMs[editMs.size() / 2];

    // The joins did take their time, else this shows nothing either way.
    ASSERT_GE (medianEditMs, 1.5) << "joins too quick to tell";

    // A callback every quarter millisecond: several inside each edit when the lock is free
    // during the join, none when it is held (half the edits, the removals, then had none). A
    // sanitizer's slower callbacks may miss the odd short edit.
    EXPECT_GE (editsWithOne, static_cast<int> (joiningEdits.size()) * 9 / 10)
        << "callbacks completed inside only " << editsWithOne << " of " << joiningEdits.size()
        << " joining edits (median " << medianEditMs << " ms, " << completedInside
        << " callbacks inside in all): the lock is held across a join";
}
