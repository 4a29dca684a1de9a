#pragma once

// What every audio system Corvane runs on must give: the engine plays a stream from a socket
// sample-exact, sends one datagram per block with consecutive numbers, and no receive thread
// outranks the audio thread. Shared by the tests on jackd and on PipeWire (JACK and ALSA),
// which run in separate processes because each loads a different libjack.

#include "AudioEngine.h"
#include "AudioSystems.h"
#include "JackTestClient.h"
#include "TestSupport.h"

#include <string>

namespace corvane::test
{
    /** Opens a device of `type` by name at 48 kHz and `block` frames, 2 in and 2 out.
        Returns JUCE's error text ("" when open). */
    juce::String openDevice (juce::AudioDeviceManager& manager, const juce::String& type, const juce::String& deviceName, int block);

    /** Rule 1 on a running engine: waits up to 3 s for every receive thread to follow the
        audio thread the spy saw, then returns what is wrong ("" when nothing). */
    std::string receiveThreadsFollowAudio (AudioThreadSpy& spy, size_t expectedReceivers);

    /** Counts the datagrams `peer` gets for about a second. */
    struct DatagramCount
    {
        int count = 0;
        double seconds = 0.0;
        bool consecutive = true;
        int samplesPerDatagram = -1;
    };

    DatagramCount countDatagrams (LoopbackSocket& peer, double seconds = 1.0);

    /** Sample k of the streams sent below: never silent, exact in float, and distinct for the
        first streamSamplesDistinct samples (longer than any stream sent here), so a recorded
        value names one sample of the stream. */
    std::int16_t streamSample (int k);
    constexpr int streamSamplesDistinct = 65521;

    /** Sends `blocks` datagrams of `block` samples to 127.0.0.1:`port`, a few blocks ahead and
        then one per callback the spy sees, while `recorder` records `sourcePort`; returns ""
        when the recording holds the whole stream sample-exact and in order, with nothing but
        silence after it, otherwise what differs. A repeated period passes only where an xrun
        the recorder heard of explains it. With `everySample`, no sample of the stream may be
        skipped, but for whole periods that jackd lost where an xrun explains each; otherwise a
        few skipped or late (silent) samples are let through. */
    std::string streamPlaysSampleExact (JackTestClient& recorder, const std::string& sourcePort, AudioThreadSpy& spy, int port, int block,
                                        int blocks = 200, bool everySample = false);

    /** The judgement streamPlaysSampleExact() makes of a recording that should hold the
        `total` samples of streamSample() once each, in order, recorded in periods of `period`
        frames, with xrun notices at the recording frames `xrunFrames` (see
        unexplainedRepeats()). Without `allowSilence` not a sample of silence may stand between
        the stream's first and last sample. Returns "" or what is wrong. Pure: no JACK, no clock. */
    std::string judgeStreamRecording (const std::vector<float>& recording, size_t total, size_t period, const std::vector<size_t>& xrunFrames,
                                      bool everySample, bool allowSilence = true);

    /** Everything above on an engine whose device is open: one input route playing into output
        1 (which `recorder` reads at `recordPort`), one output route to a socket. */
    void checkEngineOnStack (AudioEngine& engine, JackTestClient& recorder, const std::string& recordPort, bool expectRealtimeReceivers);
} // namespace corvane::test
