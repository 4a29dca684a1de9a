// Proofs that the machine can do what Corvane needs: a real audio device from a JACK server
// and UDP on loopback. When these fail, the machine is broken, not the app.
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>

using namespace corvane::test;

namespace
{
    struct CountingCallback final : juce::AudioIODeviceCallback
    {
        std::atomic<int> callbacks { 0 };
        std::atomic<std::int64_t> samples { 0 };
        int inputs = -1, outputs = -1;

        void audioDeviceIOCallbackWithContext (const float* const*, int numIn, float* const* out, int numOut, int n,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            inputs = numIn;
            outputs = numOut;
            for (int ch = 0; ch < numOut; ++ch)
                if (out[ch] != nullptr)
                    juce::FloatVectorOperations::clear (out[ch], n);
            samples += n;
            ++callbacks;
        }

        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    };
} // namespace

TEST (Environment, AudioDeviceManagerOpensTheJackDummyServerAndDeliversCallbacksAtItsRate)
{
    JackServer server;
    ASSERT_TRUE (server.isRunning()) << "jackd with the dummy backend did not start";

    CountingCallback callback;
    {
        juce::AudioDeviceManager manager;
        // Named: where PipeWire's ALSA plugin is installed, a bare manager would open ALSA first.
        const auto error = manager.initialise (2, 2, nullptr, true, "system");
        ASSERT_TRUE (error.isEmpty()) << error;

        auto* device = manager.getCurrentAudioDevice();
        ASSERT_NE (device, nullptr);
        EXPECT_EQ (device->getTypeName(), "JACK");
        EXPECT_EQ (device->getCurrentSampleRate(), 48000.0);
        EXPECT_EQ (device->getCurrentBufferSizeSamples(), 128);
        EXPECT_EQ (device->getActiveInputChannels().countNumberOfSetBits(), 2);
        EXPECT_EQ (device->getActiveOutputChannels().countNumberOfSetBits(), 2);

        manager.addAudioCallback (&callback);
        ASSERT_TRUE (waitUntil ([&] { return callback.callbacks.load() > 0; }, 5000));

        const auto start = std::chrono::steady_clock::now();
        const auto startSamples = callback.samples.load();
        pumpMessages (1000);
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        const double rate = static_cast<double> (callback.samples.load() - startSamples) / seconds;

        manager.removeAudioCallback (&callback);

        EXPECT_EQ (callback.inputs, 2);
        EXPECT_EQ (callback.outputs, 2);
        // The dummy backend paces itself with the system clock; allow a generous margin for a
        // loaded machine, the point is "callbacks arrive at about the server's rate".
        EXPECT_GT (rate, 48000.0 * 0.7);
        EXPECT_LT (rate, 48000.0 * 1.3);
    }
}

TEST (Environment, DatagramSocketOnLoopbackReceivesWhatAnotherSocketSends)
{
    LoopbackSocket receiver;
    ASSERT_GT (receiver.getPort(), 0);

    juce::DatagramSocket sender;
    const char message[] = "corvane";
    ASSERT_EQ (sender.write ("127.0.0.1", receiver.getPort(), message, sizeof (message)), (int) sizeof (message));

    const auto got = receiver.receive (2000);
    ASSERT_EQ (got.size(), sizeof (message));
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (got.data())), "corvane");
}
