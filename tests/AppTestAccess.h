/*
 * Static accessors that hand tests references to the private widgets of DeviceCard and
 * MainComponent, so a test can click a button or read a label on a live component. They compile
 * only because both classes let these structs reach those members. Each reference points into the
 * component passed in, so it is valid only while that component lives.
 */
#pragma once

// Reaches the private widgets of the device card and the main component, so tests can click
// and read them as a user would.
#include "DeviceCard.h"
#include "MainComponent.h"

struct DeviceCardTestAccess
{
    static juce::TextButton& toggle (DeviceCard& c) { return c.toggleButton; }
    static juce::Label& title (DeviceCard& c) { return c.titleLabel; }
    static juce::Label& addresses (DeviceCard& c) { return c.ipLabel; }
    static juce::AudioDeviceSelectorComponent& selector (DeviceCard& c) { return c.selector; }
};

struct MainComponentTestAccess
{
    static juce::Label& title (MainComponent& m) { return m.titleLabel; }
    static juce::Label& subtitle (MainComponent& m) { return m.subtitleLabel; }
    static juce::Label& status (MainComponent& m) { return m.statusLabel; }
    static juce::TextButton& saveButton (MainComponent& m) { return m.savePresetButton; }
    static juce::TextButton& loadButton (MainComponent& m) { return m.loadPresetButton; }
    // Dereferences the main component's card pointer, so the reference is to the card object the
    // component holds, not a copy.
    static DeviceCard& card (MainComponent& m) { return *m.deviceCard; }
    static OutputsPanel& outputs (MainComponent& m) { return *m.outputsPanel; }
    static InputsPanel& inputs (MainComponent& m) { return *m.inputsPanel; }
    static juce::LookAndFeel& lookAndFeel (MainComponent& m) { return m.lookAndFeel; }
    static juce::File sessionFile (const MainComponent& m) { return m.getSessionFile(); }
    // get() hands back the raw pointer without taking it over, so a test must not delete it; null
    // when the component holds no chooser.
    static juce::FileChooser* chooser (MainComponent& m) { return m.fileChooser.get(); }
};
