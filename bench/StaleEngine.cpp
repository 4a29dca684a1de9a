// One engine on the running JACK server with a loopback route pair (input 1 to 127.0.0.1:PORT,
// where an input route listens and plays into output 1), and a stale-backlog window of the
// caller's choosing, for bench/stale.sh. Its JACK client is "Corvane", as the app's is. With
// --send-port the output route sends there instead (a relay that forwards to PORT).
//
//   corvane_stale_engine --window-ms MS --port PORT --seconds S [--period FRAMES] [--send-port PORT]
#include "AudioEngine.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
    volatile std::sig_atomic_t interrupted = 0;

    int usage()
    {
        std::fputs ("usage: corvane_stale_engine --window-ms MS --port PORT --seconds S [--period FRAMES] [--send-port PORT]\n", stderr);
        return 64;
    }
} // namespace

int main (int argc, char** argv)
{
    int windowMs = -1, port = -1, sendPort = -1, period = 128;
    double seconds = -1.0;

    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--window-ms")
            windowMs = std::atoi (argv[i + 1]);
        else if (option == "--port")
            port = std::atoi (argv[i + 1]);
        else if (option == "--seconds")
            seconds = std::atof (argv[i + 1]);
        else if (option == "--send-port")
            sendPort = std::atoi (argv[i + 1]);
        else if (option == "--period")
            period = std::atoi (argv[i + 1]);
        else
            return usage();
    }

    if (sendPort == -1)
        sendPort = port;

    if (windowMs < 40 || port <= 0 || port > 65535 || sendPort <= 0 || sendPort > 65535 || ! (seconds > 0.0) || period <= 0)
        return usage();

    std::signal (SIGINT, [] (int) { interrupted = 1; });
    std::signal (SIGTERM, [] (int) { interrupted = 1; });

    const juce::ScopedJuceInitialiser_GUI juce;
    AudioEngine engine;
    engine.setBacklogWindowFills ((windowMs + 20) / 40);

    juce::XmlElement setup ("DEVICESETUP");
    setup.setAttribute ("deviceType", "JACK");
    setup.setAttribute ("audioOutputDeviceName", "system");
    setup.setAttribute ("audioInputDeviceName", "system");
    setup.setAttribute ("audioDeviceRate", 48000.0);
    setup.setAttribute ("audioDeviceBufferSize", period);

    if (const auto error = engine.getDeviceManager().initialise (2, 2, &setup, false); error.isNotEmpty())
    {
        std::fprintf (stderr, "corvane_stale_engine: %s\n", error.toRawUTF8());
        return 1;
    }

    OutputRoute out;
    out.destPort = sendPort;
    engine.addOutputRoute (out);
    InputRoute in;
    in.listenPort = port;
    engine.addInputRoute (in);

    const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    while (interrupted == 0 && juce::Time::getMillisecondCounterHiRes() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    engine.getDeviceManager().closeAudioDevice();
    std::printf ("window %d ms (%d fill limits of 40 ms)\n", windowMs, (windowMs + 20) / 40);
    return 0;
}
