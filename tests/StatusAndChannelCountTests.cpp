// The status line's text and the channel counts the panels offer for the open device. The
// device is a fake device type plugged into the engine's real AudioDeviceManager.
#include "AppTestAccess.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace corvane::test;

namespace
{
    using Access = MainComponentTestAccess;

    /** A device that opens with whatever channel masks it is given and never runs audio. */
    class FakeDevice final : public juce::AudioIODevice
    {
    public:
        // inputs and outputs are the channel counts the device reports; they name the channels and
        // also bound the masks that open() accepts.
        FakeDevice (const juce::String& deviceTypeName, int inputs, int outputs)
            : AudioIODevice ("Fake Device", deviceTypeName)
            , numInputs (inputs)
            , numOutputs (outputs)
        {
        }

        juce::StringArray getOutputChannelNames() override { return names ("out", numOutputs); }
        juce::StringArray getInputChannelNames() override { return names ("in", numInputs); }
        juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
        juce::Array<int> getAvailableBufferSizes() override { return { 128 }; }
        int getDefaultBufferSize() override { return 128; }

        // Accepts any masks at any rate and buffer size and returns an empty string, which JUCE
        // takes as a successful open, so every setup the tests ask for opens.
        juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double, int) override
        {
            activeInputs = inputChannels;
            // Clears 256 bits starting at the channel count, so a requested bit past the device's
            // channels is dropped: with 4 inputs, a mask {1, 3, 5} stays active as {1, 3}.
            activeInputs.setRange (numInputs, 256, false);
            activeOutputs = outputChannels;
            activeOutputs.setRange (numOutputs, 256, false);
            opened = true;
            return {};
        }

        void close() override { opened = false; }
        bool isOpen() override { return opened; }

        // Only tells the callback it is about to start and keeps it; no audio callback is ever
        // made, so the engine sees an open device that never runs audio.
        void start (juce::AudioIODeviceCallback* callback) override
        {
            if (callback != nullptr)
                callback->audioDeviceAboutToStart (this);

            current = callback;
        }

        // Notifies the stored callback before forgetting it, so isPlaying() turns false only after
        // the engine has heard of the stop.
        void stop() override
        {
            if (current != nullptr)
                current->audioDeviceStopped();

            current = nullptr;
        }

        bool isPlaying() override { return current != nullptr; }
        juce::String getLastError() override { return {}; }
        int getCurrentBufferSizeSamples() override { return 128; }
        double getCurrentSampleRate() override { return 48000.0; }
        int getCurrentBitDepth() override { return 32; }
        juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
        juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }

    private:
        // Builds 1-based names, e.g. prefix "in" with n = 3 gives "in1", "in2", "in3"; n = 0 gives
        // an empty list.
        static juce::StringArray names (const juce::String& prefix, int n)
        {
            juce::StringArray result;

            for (int i = 0; i < n; ++i)
                result.add (prefix + juce::String (i + 1));

            return result;
        }

        int numInputs, numOutputs;
        juce::BigInteger activeInputs, activeOutputs;
        bool opened = false;
        juce::AudioIODeviceCallback* current = nullptr;
    };

    // Lists one device, "Fake Device", and gives every device it creates the channel counts it was
    // built with.
    class FakeDeviceType final : public juce::AudioIODeviceType
    {
    public:
        FakeDeviceType (const juce::String& name, int inputs, int outputs)
            : AudioIODeviceType (name)
            , numInputs (inputs)
            , numOutputs (outputs)
        {
        }

        void scanForDevices() override {}
        juce::StringArray getDeviceNames (bool) const override { return { "Fake Device" }; }
        int getDefaultDeviceIndex (bool) const override { return 0; }
        // Any non-null device sits at index 0, as this type lists just the one device.
        int getIndexOfDevice (juce::AudioIODevice* device, bool) const override { return device != nullptr ? 0 : -1; }
        bool hasSeparateInputsAndOutputs() const override { return true; }

        // Since inputs and outputs are separate, either name may be the requested one; a device is
        // made when at least one of them is "Fake Device", and release() hands the raw pointer to
        // the caller.
        juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override
        {
            if (outputName != "Fake Device" && inputName != "Fake Device")
                return nullptr;

            return std::make_unique<FakeDevice> (getTypeName(), numInputs, numOutputs).release();
        }

    private:
        int numInputs, numOutputs;
    };

    // Sets one bit per index; an empty list leaves the mask at zero, which the tests use for "no
    // active channels".
    juce::BigInteger bits (std::initializer_list<int> indices)
    {
        juce::BigInteger b;

        for (auto i : indices)
            b.setBit (i);

        return b;
    }
} // namespace

//==============================================================================
TEST (StatusLine, TextForTheThreeCounters)
{
    // The largest 64-bit value checks that the counters print in full decimal digits with nothing
    // cut off.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();

    struct Case
    {
        std::uint64_t sent, received, lost;
        const char* expected;
    };

    const Case cases[] = {
        { 0, 0, 0, "Sent 0   Received 0   Lost 0" },
        { 12, 9, 1, "Sent 12   Received 9   Lost 1" },
        { max, 1u << 31, max, "Sent 18446744073709551615   Received 2147483648   Lost 18446744073709551615" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expected);
        EXPECT_EQ (MainComponent::makeStatusText (c.sent, c.received, c.lost), juce::String (c.expected));
    }
}

// The count is the number of set bits, not the highest index: {1, 3} gives 2 and {40} gives 1,
// while an empty mask still gives 1.
TEST (ChannelCounts, AtLeastOneForAnyActiveChannelMask)
{
    EXPECT_EQ (MainComponent::channelCountFor (bits ({ 0, 1, 2, 3, 4, 5, 6, 7 })), 8);
    EXPECT_EQ (MainComponent::channelCountFor (bits ({ 1, 3 })), 2);
    EXPECT_EQ (MainComponent::channelCountFor (bits ({ 40 })), 1);
    EXPECT_EQ (MainComponent::channelCountFor (bits ({})), 1);
}

//==============================================================================
class ChannelCountTest : public ::testing::Test
{
protected:
    // Two disabled output routes with source channel 5 and one input route on a free UDP port give
    // the panels 2 and 1 rows; refreshRows() builds those rows before any test counts them.
    void SetUp() override
    {
        auto& engine = main.getEngine();

        for (int i = 0; i < 2; ++i)
        {
            OutputRoute out;
            out.enabled = false;
            out.sourceChannel = 5;
            engine.addOutputRoute (out);
        }

        InputRoute in;
        in.listenPort = freeUdpPort();
        engine.addInputRoute (in);

        Access::outputs (main).refreshRows();
        Access::inputs (main).refreshRows();
    }

    /** Opens "Fake Device" with the given channel masks, as the device card would. */
    void openFakeDevice (int inputs, int outputs, const juce::BigInteger& activeInputs, const juce::BigInteger& activeOutputs)
    {
        // A type of its own per device, as the manager picks types by name.
        const auto typeName = "Fake " + juce::String (++fakeTypes);
        auto& dm = main.getEngine().getDeviceManager();
        // Each call registers a new type because the manager picks types by name; switching to it
        // with the second argument true lets the later setup open its device.
        dm.addAudioDeviceType (std::make_unique<FakeDeviceType> (typeName, inputs, outputs));
        dm.setCurrentAudioDeviceType (typeName, true);

        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.inputDeviceName = setup.outputDeviceName = "Fake Device";
        setup.sampleRate = 48000.0;
        setup.bufferSize = 128;
        // Without this the manager would pick its own default channels in place of the masks under
        // test.
        setup.useDefaultInputChannels = setup.useDefaultOutputChannels = false;
        setup.inputChannels = activeInputs;
        setup.outputChannels = activeOutputs;
        // setAudioDeviceSetup returns JUCE's error text, so an empty string means the fake device
        // opened.
        ASSERT_TRUE (dm.setAudioDeviceSetup (setup, true).isEmpty());
        ASSERT_NE (dm.getCurrentAudioDevice(), nullptr);
    }

    /** Waits for the device manager's change message to reach the panels. */
    void expectCounts (int outputsPanelCount, int inputsPanelCount)
    {
        auto& outputs = Access::outputs (main);
        auto& inputs = Access::inputs (main);

        // The panels update from a change message, so the counts are polled with waitUntil()
        // rather than read at once.
        EXPECT_TRUE (waitUntil ([&] { return outputs.numChannels == outputsPanelCount && inputs.numChannels == inputsPanelCount; }))
            << "panels offer " << outputs.numChannels << " and " << inputs.numChannels;

        ASSERT_EQ (outputs.rows.size(), 2u);
        ASSERT_EQ (inputs.rows.size(), 1u);

        // Every existing row's channel box must offer exactly the panel's count, not just the
        // panel's own field.
        for (auto& row : outputs.rows)
            EXPECT_EQ (row->channelBox.getNumItems(), outputsPanelCount);

        for (auto& row : inputs.rows)
            EXPECT_EQ (row->channelBox.getNumItems(), inputsPanelCount);
    }

    // Declared before main, so it is constructed before main and destroyed after it.
    TempHome home;
    MainComponent main;
    // Numbers the fake types "Fake 1", "Fake 2" and so on, keeping each name in one fixture
    // unique.
    int fakeTypes = 0;
};

// Relies on the test machine opening no device of its own at startup; otherwise the fallback of
// two each cannot be seen.
TEST_F (ChannelCountTest, WithoutADeviceThePanelsOfferTwoEach)
{
    ASSERT_EQ (main.getEngine().getDeviceManager().getCurrentAudioDevice(), nullptr) << "this machine has a device of its own";
    expectCounts (2, 2);
}

TEST_F (ChannelCountTest, RowsFollowTheActiveChannelsOfEachDevice)
{
    struct Case
    {
        const char* name;
        int inputs, outputs;
        juce::BigInteger activeInputs, activeOutputs;
        int outputsPanel, inputsPanel;
    };

    // The outputs panel follows the device's active inputs and the inputs panel its active
    // outputs, e.g. 8 active inputs and 2 active outputs give 8 and 2; an empty output mask gives
    // 1, not 0.
    const Case cases[] = {
        { "8 inputs and 2 outputs, all active", 8, 2, bits ({ 0, 1, 2, 3, 4, 5, 6, 7 }), bits ({ 0, 1 }), 8, 2 },
        { "inputs 2 and 4 only of 4", 4, 2, bits ({ 1, 3 }), bits ({ 0, 1 }), 2, 2 },
        { "no active outputs", 2, 2, bits ({ 0, 1 }), bits ({}), 2, 1 },
        { "one input, six outputs", 1, 6, bits ({ 0 }), bits ({ 0, 1, 2, 3, 4, 5 }), 1, 6 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case registers and switches to a fresh type while the earlier types stay
        // registered, so the counts must follow the newly opened device.
        openFakeDevice (c.inputs, c.outputs, c.activeInputs, c.activeOutputs);
        expectCounts (c.outputsPanel, c.inputsPanel);
    }

    // Routes keep their channels whatever the device offers.
    for (auto& route : main.getEngine().getOutputRoutes())
        EXPECT_EQ (route.sourceChannel, 5);
}

TEST_F (ChannelCountTest, ClosingTheDeviceGoesBackToTwoEach)
{
    openFakeDevice (8, 6, bits ({ 0, 1, 2, 3, 4, 5, 6, 7 }), bits ({ 0, 1, 2, 3, 4, 5 }));
    expectCounts (8, 6);

    // With no current device the panels fall back to two each, as before any device was opened.
    main.getEngine().getDeviceManager().closeAudioDevice();
    expectCounts (2, 2);
}

TEST_F (ChannelCountTest, RowsAddedLaterTakeThePanelsCount)
{
    openFakeDevice (4, 3, bits ({ 0, 1, 2, 3 }), bits ({ 0, 1, 2 }));
    expectCounts (4, 3);

    // A preset load rebuilds the rows; the count survives it.
    const juce::TemporaryFile preset (".json");
    // The engine's own routes are written out as JSON and loaded back, so the rebuilt rows match
    // the old ones and must take the panels' 4 and 3 again.
    ASSERT_TRUE (preset.getFile().replaceWithText (juce::JSON::toString (main.getEngine().routesToVar())));
    main.loadPresetFrom (preset.getFile());
    expectCounts (4, 3);
}
