/*
 * Builds the audio-device card: a header row with a bold title, a right-aligned muted line of the
 * machine's addresses and a toggle button, above the device selector for the engine's device
 * manager. computeLayout is static and depends only on the bounds and the expanded flag, and
 * resized applies its result. A toggle click flips the flag, swaps the button glyph, shows or
 * hides the selector and then calls onToggle so the host can resize the card.
 */
#include "DeviceCard.h"

#include "CorvaneColours.h"
#include "LookAndFeelModern.h"

namespace
{
    // "▴" and "▸", spelled as UTF-8 so the source stays ASCII.
    juce::String expandedSymbol() { return juce::String::fromUTF8 ("\xe2\x96\xb4"); }
    juce::String collapsedSymbol() { return juce::String::fromUTF8 ("\xe2\x96\xb8"); }
} // namespace

//==============================================================================
DeviceCard::DeviceCard (AudioEngine& e)
    : engine (e)
    , titleLabel ({}, "Audio Device")
    , toggleButton (expandedSymbol())
    , selector (engine.getDeviceManager(), 0, 64, 0, 64, false, false, false, true)
{
    titleLabel.setFont (juce::FontOptions (16.0f, juce::Font::bold));
    // Without this mark the look and feel would draw the label in its fixed label font, and this
    // 16-point bold setting would have no visible effect.
    LookAndFeelModern::useOwnFont (titleLabel);
    addAndMakeVisible (titleLabel);

    // The address list is read once, here; interfaces that change later are not reflected.
    ipLabel.setText (makeAddressLine (juce::IPAddress::getAllAddresses()), juce::dontSendNotification);
    ipLabel.setFont (juce::FontOptions (13.0f, juce::Font::plain));
    LookAndFeelModern::useOwnFont (ipLabel);
    ipLabel.setColour (juce::Label::textColourId, CorvaneColours::textMuted);
    ipLabel.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (ipLabel);

    addAndMakeVisible (toggleButton);
    toggleButton.onClick = [this] { toggleExpanded(); };

    addAndMakeVisible (selector);
}

DeviceCard::~DeviceCard() = default;

//==============================================================================
void DeviceCard::paint (juce::Graphics& g)
{
    LookAndFeelModern::drawCard (g, getLocalBounds());
}

void DeviceCard::resized()
{
    const auto layout = computeLayout (getLocalBounds(), expanded);
    toggleButton.setBounds (layout.toggle);
    titleLabel.setBounds (layout.title);
    ipLabel.setBounds (layout.addresses);

    // While collapsed the selector is hidden and keeps its old bounds.
    if (expanded)
        selector.setBounds (layout.selector);
}

// Example: 600x360 bounds shrink to 568x328 at (16,16); the 32-high header gives the toggle x
// 556..584, the title x 16..176 and the addresses the 380 px between; expanded, the selector gets
// (16,56) 568x288.
DeviceCard::Layout DeviceCard::computeLayout (juce::Rectangle<int> localBounds, bool isCardExpanded)
{
    Layout layout;
    auto area = localBounds.reduced (16);
    auto header = area.removeFromTop (32);
    layout.toggle = header.removeFromRight (28);
    layout.title = header.removeFromLeft (160);
    layout.addresses = header;

    if (isCardExpanded)
    {
        area.removeFromTop (8);
        layout.selector = area;
    }

    return layout;
}

juce::String DeviceCard::makeAddressLine (const juce::Array<juce::IPAddress>& addresses)
{
    juce::StringArray shown;

    for (const auto& address : addresses)
    {
        if (address.isNull())
            continue;

        const auto text = address.toString();

        // Peers cannot reach loopback, and the system may list one address on two interfaces.
        if (text != "127.0.0.1")
            shown.addIfNotAlreadyThere (text);
    }

    // Reached with an empty input or one holding only null and loopback entries.
    if (shown.isEmpty())
        return "No network interfaces found";

    return "This device's IP: " + shown.joinIntoString (", ");
}

void DeviceCard::toggleExpanded()
{
    expanded = ! expanded;
    toggleButton.setButtonText (expanded ? expandedSymbol() : collapsedSymbol());
    selector.setVisible (expanded);

    // Runs last, so a host that reads isExpanded() in its layout sees the new state.
    if (onToggle != nullptr)
        onToggle();
}
