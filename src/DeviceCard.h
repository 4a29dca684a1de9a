#pragma once

#include "AudioEngine.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

//==============================================================================
/** The "Audio Device" card: a header row with the title, this machine's IPv4 addresses (what
    peers send to) and a collapse button, above JUCE's device selector for the engine's device
    manager. The host decides the card's height from isExpanded(); the card never resizes
    itself. [message thread]
*/
class DeviceCard final : public juce::Component
{
public:
    explicit DeviceCard (AudioEngine& engine);
    ~DeviceCard() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    bool isExpanded() const noexcept { return expanded; }

    //==============================================================================
    /** Where the children go in a card of the given size. The selector's bounds only count
        while expanded; collapsed, it keeps the bounds it had.
    */
    struct Layout
    {
        juce::Rectangle<int> title, addresses, toggle, selector;
    };

    static Layout computeLayout (juce::Rectangle<int> localBounds, bool expanded);

    /** The address line for a list of IPv4 interface addresses: null and loopback entries are
        skipped and each address shown once, in the order given.
    */
    static juce::String makeAddressLine (const juce::Array<juce::IPAddress>& addresses);

    //==============================================================================
    /** Called after every collapse or expand, so the host can lay itself out again. */
    std::function<void()> onToggle;

private:
    void toggleExpanded();

    AudioEngine& engine;
    bool expanded = true;
    juce::Label titleLabel;
    juce::Label ipLabel;
    juce::TextButton toggleButton;
    juce::AudioDeviceSelectorComponent selector;

    friend struct DeviceCardTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceCard)
};
