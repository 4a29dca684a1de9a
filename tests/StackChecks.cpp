#include "StackChecks.h"

#include "RepeatedPeriods.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace corvane::test
{
    juce::String openDevice (juce::AudioDeviceManager& manager, const juce::String& type, const juce::String& deviceName, int block)
    {
        // As a saved session names it: the type and device are opened directly, no other
        // type's default is tried first.
        juce::XmlElement xml ("DEVICESETUP");
        xml.setAttribute ("deviceType", type);
        xml.setAttribute ("audioOutputDeviceName", deviceName);
        xml.setAttribute ("audioInputDeviceName", deviceName);
        xml.setAttribute ("audioDeviceRate", 48000.0);
        xml.setAttribute ("audioDeviceBufferSize", block);

        const auto error = manager.initialise (2, 2, &xml, false);

        if (error.isNotEmpty())
            return error;

        auto* device = manager.getCurrentAudioDevice();

        if (device == nullptr || device->getTypeName() != type)
            return "no " + type + " device \"" + deviceName + "\" opened";

        return {};
    }

    std::string receiveThreadsFollowAudio (AudioThreadSpy& spy, size_t expectedReceivers)
    {
        if (! waitUntil ([&] { return spy.getCallbacks() > 20; }, 5000))
            return "the device delivered no callbacks";

        const bool expectRealtime = processMayUseRealtime();
        std::string problems;

        // Receive threads adjust themselves within one 100 ms wait of the callback telling.
        waitUntil ([&] {
            problems.clear();
            const auto audio = readThreadScheduling (spy.getTid());
            const auto receivers = threadsNamed ("Corvane Rx");

            if (receivers.size() != expectedReceivers)
                problems = "expected " + std::to_string (expectedReceivers) + " receive threads, found " + std::to_string (receivers.size());

            for (auto& r : receivers)
                if (auto p = receiveThreadProblem (audio, r, expectRealtime); ! p.empty())
                    problems += (problems.empty() ? "" : "; ") + p;

            return problems.empty();
        },
                   3000);

        return problems;
    }

    DatagramCount countDatagrams (LoopbackSocket& peer, double seconds)
    {
        DatagramCount c;
        auto first = peer.receive (3000);

        if (first.size() < static_cast<size_t> (Datagram::headerSize))
            return c;

        c.samplesPerDatagram = Datagram::readHeader (first.data()).sampleCount;
        auto last = Datagram::readHeader (first.data()).sequence;
        const auto start = std::chrono::steady_clock::now();

        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double> (seconds))
        {
            const auto d = peer.receive (500);

            if (d.size() < static_cast<size_t> (Datagram::headerSize))
                continue;

            const auto seq = Datagram::readHeader (d.data()).sequence;
            c.consecutive = c.consecutive && seq == last + 1;
            last = seq;
            ++c.count;
        }

        c.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        return c;
    }

    std::int16_t streamSample (int k)
    {
        // k * 7919 modulo the prime 65521 visits every residue once in 65521 steps; shifted to
        // 1..65521 and read as 16 bits it is never 0.
        const int v = static_cast<int> ((static_cast<long long> (k) * 7919) % streamSamplesDistinct) + 1;
        return static_cast<std::int16_t> (v <= 32767 ? v : v - 65536);
    }

    std::string streamPlaysSampleExact (JackTestClient& recorder, const std::string& sourcePort, AudioThreadSpy& spy, int port, int block, int blocks,
                                        bool everySample)
    {
        if (! recorder.connect (sourcePort, recorder.getInputPort()))
            return "cannot connect " + sourcePort + " to the recorder";

        // PipeWire makes a link a few cycles after it is asked for.
        if (! waitUntil ([&] { return recorder.getConnections (recorder.getInputPort()) == std::vector<std::string> { sourcePort }; }, 3000))
            return "the recorder's connection to " + sourcePort + " never appeared";

        pumpMessages (200);

        const int rate = recorder.getSampleRate();
        const auto total = static_cast<size_t> (blocks * block);
        recorder.start ({}, total + static_cast<size_t> (rate)); // the stream and a second around it

        // Recording from the first block sent on (a slow build can take a while to get there).
        if (! waitUntil ([&] { return recorder.getFramesRecorded() > 0; }, 5000))
            return "the recorder never started recording";

        // A few blocks ahead, then one per callback of the device: the ring stays well inside
        // its 40 ms, and a datagram a little late never leaves the device without samples. The
        // pace is the device's own (these servers' clocks run a few percent off the system's,
        // and Corvane does not resample). The sender is real-time where allowed, so that on a
        // busy machine it does not sleep past the cushion: the test is of the engine, not of the
        // sender. The stream is shorter than the one-second window in which a standing backlog
        // would be skipped.
        constexpr int cushion = 8;
        std::thread sender ([&] {
            const sched_param param { 1 };
            ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &param);

            juce::DatagramSocket socket;
            const int callbacksAtStart = spy.getCallbacks();

            for (int b = 0; b < blocks; ++b)
            {
                while (b >= cushion && spy.getCallbacks() - callbacksAtStart < b - cushion)
                    std::this_thread::sleep_for (std::chrono::microseconds (200));

                std::vector<std::int16_t> samples (static_cast<size_t> (block));
                for (int i = 0; i < block; ++i)
                    samples[static_cast<size_t> (i)] = streamSample (b * block + i);

                const auto d = makeDatagram (static_cast<std::uint32_t> (b), samples);
                socket.write ("127.0.0.1", port, d.data(), static_cast<int> (d.size()));
            }
        });
        sender.join();

        if (! waitUntil ([&] { return recorder.isRecordingComplete(); }, 10000))
            return "the recorder did not finish (" + std::to_string (recorder.getFramesRecorded()) + " frames)";

        const auto recording = recorder.takeRecording();
        recorder.disconnect (sourcePort, recorder.getInputPort());

        return judgeStreamRecording (recording, total, static_cast<size_t> (recorder.getBufferSize()), recorder.getXrunFrames(), everySample);
    }

    std::string judgeStreamRecording (const std::vector<float>& recording, size_t total, size_t period, const std::vector<size_t>& xrunFrames,
                                      bool everySample, bool allowSilence)
    {
        if (total == 0 || total > static_cast<size_t> (streamSamplesDistinct) || period == 0)
            return "a stream of " + std::to_string (total) + " samples in periods of " + std::to_string (period) + " cannot be judged";

        // Walk the recording from the stream's first sample. Every sample played must be the
        // next one of the stream, or silence (a block that had not arrived when the device
        // asked: an underrun), or a later one (a stretch skipped: the 40 ms limit or a stale
        // backlog dropped). After the stream's last sample only silence may follow: the ring is
        // empty from there on. Anything else is corruption, reordering or a block played twice.
        //
        // The walk starts where the first sample of the stream shows, whichever it is: the
        // server may have lost the stream's first period. Each value belongs to one sample.
        std::vector<float> expected (total);
        std::vector<int> sampleWithCode (65536, -1);
        for (size_t k = 0; k < total; ++k)
        {
            const auto code = streamSample (static_cast<int> (k));
            expected[k] = Datagram::decodeSample (code);
            sampleWithCode[static_cast<size_t> (code + 32768)] = static_cast<int> (k);
        }

        // Which stream sample a recorded value is, or -1 (silence, or anything the stream never held).
        const auto streamIndexOf = [&] (float v) {
            const float code = v * 32768.0f;
            if (! (code >= -32768.0f && code <= 32767.0f) || code != static_cast<float> (static_cast<int> (code)))
                return -1;
            const int k = sampleWithCode[static_cast<size_t> (static_cast<int> (code) + 32768)];
            return k >= 0 && Datagram::decodeSample (static_cast<std::int16_t> (code)) == v ? k : -1;
        };

        const auto at = std::find_if (recording.begin(), recording.end(), [&] (float v) { return v != 0.0f && streamIndexOf (v) >= 0; });

        if (at == recording.end())
        {
            const auto firstSound = std::find_if (recording.begin(), recording.end(), [] (float v) { return v != 0.0f; });
            return "no sample of the stream ever played (the recording's first sound: "
                   + (firstSound == recording.end() ? std::string ("none") : std::to_string (*firstSound * 32768.0f)) + ")";
        }

        size_t next = 0, silentSamples = 0, skippedSamples = 0;
        int underruns = 0, skips = 0;
        std::vector<size_t> repeats, lostPeriods;
        bool inSilence = false;
        const auto start = static_cast<size_t> (at - recording.begin());

        const auto describeFrames = [] (const std::vector<size_t>& frames) {
            std::string text;
            for (size_t i = 0; i < frames.size() && i < 12; ++i)
                text += (i == 0 ? "" : " ") + std::to_string (frames[i]);
            return (frames.empty() ? std::string ("none") : text) + (frames.size() > 12 ? " ..." : "");
        };

        // A whole period equal to one of the last 8 the recording holds. Whether the server
        // explains it (by an xrun reported near it) is judged once the walk is done.
        const auto repeatsARecentPeriod = [&] (size_t i) {
            if ((i - start) % period != 0 || i + period > recording.size())
                return false;
            for (size_t back = 1; back <= 8 && i >= start + back * period; ++back)
                if (std::equal (recording.begin() + static_cast<std::ptrdiff_t> (i - back * period),
                                recording.begin() + static_cast<std::ptrdiff_t> (i - back * period + period),
                                recording.begin() + static_cast<std::ptrdiff_t> (i)))
                    return true;
            return false;
        };

        for (auto i = start; i < recording.size(); ++i)
        {
            const float v = recording[i];

            if (next < total && v == expected[next])
            {
                ++next;
                inSilence = false;
                continue;
            }

            if (v == 0.0f)
            {
                if (next < total)
                {
                    underruns += inSilence ? 0 : 1;
                    inSilence = true;
                    ++silentSamples;
                }
                continue;
            }

            const int index = streamIndexOf (v);
            const auto later = index >= static_cast<int> (next) ? expected.begin() + index : expected.end();

            if (later == expected.end() && repeatsARecentPeriod (i))
            {
                repeats.push_back (i);
                i += period - 1;
                continue;
            }

            if (later == expected.end())
                return "recording frame " + std::to_string (i) + " holds " + std::to_string (v)
                       + (next < total ? ", which is not stream sample " + std::to_string (next) + " or any later one: corrupted or out of order"
                                       : " after the stream's last sample, where only silence may follow")
                       + " (server xruns " + std::to_string (xrunFrames.size()) + ")";

            const auto lost = static_cast<size_t> (later - expected.begin()) - next;

            if (everySample && ((i - start) % period != 0 || lost % period != 0))
                return std::to_string (lost) + " samples of the stream (from sample " + std::to_string (next)
                       + ") never played, not whole periods the server lost (server xruns "
                       + std::to_string (xrunFrames.size()) + ")";

            for (size_t k = 0; k < lost / period; ++k)
                lostPeriods.push_back (i);

            ++skips;
            skippedSamples += lost;
            next = static_cast<size_t> (later - expected.begin()) + 1;
            inSilence = false;
        }

        std::printf ("stream: %zu of %zu samples played in order and exact; %d underruns (%zu silent samples), %d skips (%zu samples), "
                     "%zu periods repeated (at recording frames %s); xruns %d (noted at recording frames %s)\n",
                     next - skippedSamples, total, underruns, silentSamples, skips, skippedSamples, repeats.size(), describeFrames (repeats).c_str(),
                     static_cast<int> (xrunFrames.size()), describeFrames (xrunFrames).c_str());

        if (next < total)
            return "the recording ended at stream sample " + std::to_string (next) + " of " + std::to_string (total);

        // The engine never plays a block twice; jackd may hand on a period once more where it
        // reports an xrun. Each repeat needs an xrun of its own, noted near it.
        if (const auto unexplained = unexplainedRepeats (repeats, xrunFrames, period); ! unexplained.empty())
            return std::to_string (unexplained.size()) + " of " + std::to_string (repeats.size())
                   + " repeated periods are explained by no xrun (repeats at recording frames " + describeFrames (unexplained)
                   + "; xruns noted at " + describeFrames (xrunFrames) + ", period " + std::to_string (period) + ")";

        // Where every sample must play, a period is missing only where jackd lost it: in its
        // asynchronous mode a cycle a client missed can take one period of the engine's output
        // with it (and hand another on twice), with an xrun reported. Each xrun explains one.
        if (everySample)
            if (const auto unexplained = unexplainedRepeats (lostPeriods, xrunFrames, period); ! unexplained.empty())
                return std::to_string (unexplained.size()) + " of " + std::to_string (lostPeriods.size())
                       + " periods of the stream that never played are explained by no xrun (at recording frames "
                       + describeFrames (unexplained) + "; xruns noted at " + describeFrames (xrunFrames) + ", period "
                       + std::to_string (period) + ")";

        // The stream is paced by the device's own callbacks with a cushion of blocks, so on a
        // machine that keeps its deadlines every sample plays once. A busy shared machine can
        // still run a device's callbacks in a burst (JUCE's ALSA thread is an ordinary one) or
        // hold the sender past its cushion; what that costs is bounded here, the content above
        // never.
        if (! allowSilence && silentSamples > 0)
            return std::to_string (silentSamples) + " samples of silence inside the stream (" + std::to_string (underruns) + " underruns)";

        if (skippedSamples > total / 20 || silentSamples > total / 20)
            return "more than 5 % of the stream was lost to underruns or skips: " + std::to_string (underruns) + " underruns ("
                   + std::to_string (silentSamples) + " samples), " + std::to_string (skips) + " skips (" + std::to_string (skippedSamples)
                   + " samples)";

        return {};
    }

    void checkEngineOnStack (AudioEngine& engine, JackTestClient& recorder, const std::string& recordPort, bool expectRealtimeReceivers)
    {
        auto& manager = engine.getDeviceManager();
        auto* device = manager.getCurrentAudioDevice();
        ASSERT_NE (device, nullptr);
        ASSERT_EQ (device->getCurrentSampleRate(), 48000.0);
        const int block = device->getCurrentBufferSizeSamples();

        AudioThreadSpy spy;
        manager.addAudioCallback (&spy);

        InputRoute in;
        in.listenPort = freeUdpPort(); // five digits: the thread's name is then longer than Linux keeps
        in.destChannel = 0;
        engine.addInputRoute (in);
        const int port = engine.getInputRouteBoundPort (in.id);
        ASSERT_GT (port, 0);

        LoopbackSocket peer;
        OutputRoute out;
        out.sourceChannel = 0;
        out.destPort = peer.getPort();
        engine.addOutputRoute (out);

        {
            SCOPED_TRACE ("no receive thread outranks the audio thread");
            const auto problem = receiveThreadsFollowAudio (spy, 1);
            EXPECT_TRUE (problem.empty()) << problem;

            const auto audioThread = readThreadScheduling (spy.getTid());
            std::printf ("threads: audio %s\n", audioThread.describe().c_str());
            for (auto& r : threadsNamed ("Corvane Rx"))
                std::printf ("threads: receive %s\n", r.describe().c_str());

            if (expectRealtimeReceivers && processMayUseRealtime())
            {
                const auto audio = readThreadScheduling (spy.getTid());
                EXPECT_TRUE (audio.isRealtime()) << "this stack's audio thread should be real-time here: " << audio.describe();
                for (auto& r : threadsNamed ("Corvane Rx"))
                    EXPECT_TRUE (r.isRealtime()) << r.describe();
            }
        }

        {
            SCOPED_TRACE ("one datagram per block, consecutive numbers");
            const auto c = countDatagrams (peer, 2.0);
            std::printf ("datagrams: %d in %.3f s = %.2f/s of %d samples\n", c.count, c.seconds, c.count / std::max (c.seconds, 0.001), c.samplesPerDatagram);
            EXPECT_EQ (c.samplesPerDatagram, block);
            EXPECT_TRUE (c.consecutive);
            // The margin is for a loaded machine, not for the engine.
            const double expected = 48000.0 / block;
            EXPECT_NEAR (c.count / std::max (c.seconds, 0.001), expected, expected * 0.2) << c.count << " in " << c.seconds << " s";
        }

        {
            SCOPED_TRACE ("a stream from a socket plays sample-exact");
            const auto problem = streamPlaysSampleExact (recorder, recordPort, spy, port, block);
            EXPECT_TRUE (problem.empty()) << problem;
        }

        manager.removeAudioCallback (&spy);
    }
} // namespace corvane::test
