// The engine on jackd (the dummy backend), real-time and not: what every audio system must give.
#include "StackChecks.h"

#include <gtest/gtest.h>

using namespace corvane::test;

TEST (EngineOnJackd, PlaysSendsAndKeepsReceiveThreadsBelowTheAudioThread)
{
    // Real-time jackd gives its clients a real-time process thread; without it the callback
    // runs at ordinary priority, as JUCE's ALSA thread does, and receive threads must too.
    for (const bool realtime : { true, false })
    {
        SCOPED_TRACE (realtime ? "jackd --realtime" : "jackd --no-realtime");
        JackServer::Options options;
        options.realtime = realtime;
        JackServer server (options);
        ASSERT_TRUE (server.isRunning()) << "jackd did not start";

        AudioEngine engine;
        const auto error = openDevice (engine.getDeviceManager(), "JACK", "system", 128);
        ASSERT_TRUE (error.isEmpty()) << error;

        JackTestClient recorder (server.getName(), "corvane_recorder");
        ASSERT_TRUE (recorder.isOpen());
        checkEngineOnStack (engine, recorder, "Corvane:out_1", realtime);
    }
}
