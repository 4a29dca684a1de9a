#pragma once

#include "AudioEngine.h"
#include "DeviceCard.h"
#include "InputsPanel.h"
#include "LookAndFeelModern.h"
#include "OutputsPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>

//==============================================================================
/** The content of Corvane's window: owns the look and feel, the engine, the header, the device
    card and both route panels. It restores the session and opens the device while it is built,
    saves the session while it is destroyed, shows the datagram counters every 100 ms and keeps
    the panels' channel choices in step with the open device. [message thread]

    Declaration order is lifetime order: the look and feel outlives every component drawing
    with it, the engine outlives the card and panels that hold references to it, and the file
    chooser (whose completion touches the engine and panels) goes first.
*/
class MainComponent final : public juce::Component, private juce::ChangeListener, private juce::Timer
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    //==============================================================================
    /** Where every child goes in a window content of the given size. */
    struct Layout
    {
        juce::Rectangle<int> title, subtitle, loadButton, saveButton, status, deviceCard, outputsPanel, inputsPanel;
    };

    static Layout computeLayout (juce::Rectangle<int> localBounds, bool deviceCardExpanded);

    /** "Sent X   Received Y   Lost Z" for the three datagram counters. */
    static juce::String makeStatusText (std::uint64_t sent, std::uint64_t received, std::uint64_t lost);

    /** The channels a panel may offer for a device's active channel mask: never fewer than 1. */
    static int channelCountFor (const juce::BigInteger& activeChannels);

    //==============================================================================
    /** The file a preset chosen as `chosen` is written to: a name that does not end in ".json"
        (any case) has its extension replaced by, or gets, ".json".
    */
    static juce::File presetFileFor (const juce::File& chosen);

    /** Save Preset's completion: writes the routing document to presetFileFor (chosen). An
        empty File (a cancelled chooser) does nothing; a write failure is ignored.
    */
    void savePresetTo (const juce::File& chosen);

    /** Load Preset's completion: replaces every route with those of the file and rebuilds both
        panels. Does nothing unless `chosen` is an existing file; a file without the route arrays
        (not JSON, an array, a session file) leaves no routes.
    */
    void loadPresetFrom (const juce::File& chosen);

    AudioEngine& getEngine() noexcept { return engine; }

private:
    //==============================================================================
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;

    juce::File getSessionFile() const;
    void updateChannelCounts();
    void saveConfig();
    void loadConfig();

    //==============================================================================
    LookAndFeelModern lookAndFeel;
    AudioEngine engine;
    juce::Label titleLabel;
    juce::Label subtitleLabel;
    juce::Label statusLabel;
    juce::TextButton savePresetButton;
    juce::TextButton loadPresetButton;
    std::unique_ptr<DeviceCard> deviceCard;
    std::unique_ptr<OutputsPanel> outputsPanel;
    std::unique_ptr<InputsPanel> inputsPanel;
    std::unique_ptr<juce::FileChooser> fileChooser;

    friend struct MainComponentTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
