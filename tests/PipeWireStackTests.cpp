// The engine on PipeWire, as most Linux desktops run it: JUCE's JACK device through PipeWire's
// libjack, and JUCE's ALSA device on PipeWire's PCM (linked by WirePlumber). This process runs
// with PipeWire's libjack first on the library path, so the JACK device and the recorder both
// talk to the private daemon.
#include "StackChecks.h"

#include <gtest/gtest.h>

using namespace corvane::test;

// LeakSanitizer (the address-sanitizer pass): memory PipeWire's client libraries keep after their
// clients are closed is theirs, not ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpipewire-0.3.so\nleak:pipewire-0.3/jack/libjack.so\nleak:libasound_module_pcm_pipewire.so\n";
}

// ThreadSanitizer: ALSA copies between its mapped areas and JUCE's buffers with memcpy, on JUCE's
// ALSA thread and on PipeWire's own thread in the plugin, which hand those areas over through
// shared memory and futexes the sanitizer cannot see. Only that copy is named: everything else in
// this binary, the engine's callback among it, stays in view.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:snd_pcm_area_copy\n";
}

TEST (EngineOnPipeWire, JackDeviceThroughPipeWiresLibjack)
{
    const auto libjack = pipeWireJackProblem();
    ASSERT_TRUE (libjack.empty()) << libjack;

    PipeWireServer pipewire;
    ASSERT_TRUE (pipewire.isRunning()) << pipewire.getError();

    AudioEngine engine;
    const auto error = openDevice (engine.getDeviceManager(), "JACK", "system", 128);
    ASSERT_TRUE (error.isEmpty()) << error;

    JackTestClient recorder ("default", "corvane_recorder");
    ASSERT_TRUE (recorder.isOpen());

    // JUCE connects its inputs to the sink's monitor; with its outputs on the sink that is a
    // loop. The recorder's silent output takes their place.
    EXPECT_TRUE (recorder.feedExclusively ("Corvane:in_1"));
    EXPECT_TRUE (recorder.feedExclusively ("Corvane:in_2"));

    checkEngineOnStack (engine, recorder, "Corvane:out_1", true);
}

TEST (EngineOnPipeWire, AlsaDeviceOnPipeWiresPcm)
{
    const auto libjack = pipeWireJackProblem();
    ASSERT_TRUE (libjack.empty()) << libjack;

    PipeWireServer::Options options;
    options.sessionManager = true;
    PipeWireServer pipewire (options);
    ASSERT_TRUE (pipewire.isRunning()) << pipewire.getError();

    AudioEngine engine;
    const auto error = openDevice (engine.getDeviceManager(), "ALSA", "PipeWire Sound Server", 128);
    ASSERT_TRUE (error.isEmpty()) << error;

    // What the device plays reaches the sink; its monitor is where the recorder listens.
    JackTestClient recorder ("default", "corvane_recorder");
    ASSERT_TRUE (recorder.isOpen());

    // JUCE starts its ALSA thread as an ordinary one; the engine asks for real-time for it.
    checkEngineOnStack (engine, recorder, "system:monitor_FL", true);
}
