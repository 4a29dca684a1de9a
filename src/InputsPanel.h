#pragma once

#include "AudioEngine.h"
#include "OutputsPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

//==============================================================================
/** The "Receive From" card: one editable row per input route of the engine.

    Works like OutputsPanel; each row also shows whether its route's port is bound (a "●",
    teal when bound, red when not). A commit with a different port makes the engine re-create
    the route's receiver, which joins the old receive thread on the message thread.
    [message thread]
*/
class InputsPanel final : public juce::Component, private juce::Timer
{
public:
    //==============================================================================
    /** One input route's editors. The widgets are open so the panel (and tests) can drive
        them as a user would.
    */
    class Row final : public juce::Component
    {
    public:
        Row (AudioEngine& engine, InputRoute route, std::function<void()> onRemove);
        ~Row() override;

        /** Refills the channel box for a device with `n` output channels (at least one item).
            Shows the route's channel, or the highest one offered; the route is not changed.
        */
        void setNumChannels (int n);

        /** Copies every widget into `route` and hands it to the engine. */
        void pushChange();

        void resized() override;

        AudioEngine& engine;
        InputRoute route;
        std::function<void()> onRemove;

        juce::TextEditor portEditor;
        juce::TextEditor labelEditor;
        juce::ComboBox channelBox;
        juce::ToggleButton enabledToggle;
        juce::Label boundIndicator;
        LevelMeter meter;
        juce::TextButton removeButton;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Row)
    };

    //==============================================================================
    explicit InputsPanel (AudioEngine& engine);
    ~InputsPanel() override;

    /** Discards every row and builds one per input route the engine holds now. Safe to call
        from inside a row's remove click: the clicked row is destroyed here.
    */
    void refreshRows();

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    void timerCallback() override;
    void addRoute();

    AudioEngine& engine;

public:
    /** Output channels offered by every row; the main component keeps it in step with the device. */
    int numChannels = 2;

private:
    juce::Label titleLabel;
    juce::Label descriptionLabel;
    juce::TextButton addButton;
    juce::Viewport viewport;
    juce::Component rowsHolder;

public:
    /** One row per input route, in the engine's order. */
    std::vector<std::unique_ptr<Row>> rows;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InputsPanel)
};
