#pragma once

// Small helpers for driving an AudioEngine directly: a fake device to announce a sample rate,
// and a block of channel buffers to hand to the audio callback.

#include "AudioEngine.h"
#include "TestSupport.h"

#include <vector>

namespace corvane::test
{
    /** Just enough of a device to tell the engine its sample rate. */
    class RateOnlyDevice final : public juce::AudioIODevice
    {
    public:
        explicit RateOnlyDevice (double rateIn, const juce::String& deviceType = "test")
            : juce::AudioIODevice ("rate only", deviceType)
            , rate (rateIn)
        {
        }

        juce::StringArray getOutputChannelNames() override { return { "1", "2" }; }
        juce::StringArray getInputChannelNames() override { return { "1", "2" }; }
        juce::Array<double> getAvailableSampleRates() override { return { rate }; }
        juce::Array<int> getAvailableBufferSizes() override { return { 128 }; }
        int getDefaultBufferSize() override { return 128; }
        juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
        void close() override {}
        bool isOpen() override { return true; }
        void start (juce::AudioIODeviceCallback*) override {}
        void stop() override {}
        bool isPlaying() override { return false; }
        juce::String getLastError() override { return {}; }
        int getCurrentBufferSizeSamples() override { return 128; }
        double getCurrentSampleRate() override { return rate; }
        int getCurrentBitDepth() override { return 16; }
        juce::BigInteger getActiveOutputChannels() const override { return 3; }
        juce::BigInteger getActiveInputChannels() const override { return 3; }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }

    private:
        double rate;
    };

    inline void setEngineRate (AudioEngine& engine, double rate, const juce::String& deviceType = "test")
    {
        RateOnlyDevice device (rate, deviceType);
        engine.audioDeviceAboutToStart (&device);
    }

    /** Channel buffers for one callback: inputs are what the device captured, outputs what it
        will play. Outputs start filled with garbage so that a missing clear shows. */
    struct Block
    {
        Block (int numInputs, int numOutputs, int numSamplesIn)
            : numSamples (numSamplesIn)
            , inputs (static_cast<size_t> (numInputs), std::vector<float> (static_cast<size_t> (std::max (numSamplesIn, 1)), 0.0f))
            , outputs (static_cast<size_t> (numOutputs), std::vector<float> (static_cast<size_t> (std::max (numSamplesIn, 1)), 7.0f))
        {
            for (auto& c : inputs)
                inputPointers.push_back (c.data());
            for (auto& c : outputs)
                outputPointers.push_back (c.data());
        }

        /** One callback, `periods` periods of `rate` after the one before as the device's host
            time tells it (a device runs one per period; far less than one is a callback it ran
            early to catch up after a late cycle). */
        void run (AudioEngine& engine, double periods = 1.0)
        {
            for (auto& c : outputs)
                std::fill (c.begin(), c.end(), 7.0f);

            hostTimeNs += static_cast<std::uint64_t> (periods * numSamples * 1.0e9 / rate);
            juce::AudioIODeviceCallbackContext context;
            context.hostTimeNs = &hostTimeNs;
            engine.audioDeviceIOCallbackWithContext (inputPointers.data(), static_cast<int> (inputPointers.size()),
                                                     outputPointers.data(), static_cast<int> (outputPointers.size()),
                                                     numSamples, context);
        }

        /** The device's rate, for the host time of each callback. */
        double rate = 48000.0;
        std::uint64_t hostTimeNs = 1'000'000'000;
        int numSamples;
        std::vector<std::vector<float>> inputs, outputs;
        std::vector<const float*> inputPointers;
        std::vector<float*> outputPointers;
    };
} // namespace corvane::test
