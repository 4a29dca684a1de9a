#pragma once

#include "AudioEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

//==============================================================================
/** The level bar of a route row: one linear level, 0 (silence) to 1 (full scale), drawn
    from the left in teal, amber from 0.7, red from 0.9. No ballistics: the owning panel
    writes `level` (already limited to 0..1) and calls repaint(). [message thread]
*/
class LevelMeter final : public juce::Component
{
public:
    LevelMeter() = default;
    ~LevelMeter() override;

    void paint (juce::Graphics& g) override;

    float level = 0.0f;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelMeter)
};

//==============================================================================
/** The "Send To" card: one editable row per output route of the engine.

    The panel keeps no routing state: adds and removes go to the engine and then the rows are
    rebuilt from it; each row commits its whole route on return, focus loss, a channel change
    or a toggle click. A 50 ms timer copies the engine's send peaks into the meters.
    [message thread]
*/
class OutputsPanel final : public juce::Component, private juce::Timer
{
public:
    //==============================================================================
    /** One output route's editors. The widgets are open so the panel (and tests) can drive
        them as a user would.
    */
    class Row final : public juce::Component
    {
    public:
        Row (AudioEngine& engine, OutputRoute route, std::function<void()> onRemove);
        ~Row() override;

        /** Refills the channel box for a device with `n` input channels (at least one item).
            Shows the route's channel, or the highest one offered; the route is not changed.
        */
        void setNumChannels (int n);

        /** Copies every widget into `route` and hands it to the engine. */
        void pushChange();

        void resized() override;

        AudioEngine& engine;
        OutputRoute route;
        std::function<void()> onRemove;

        juce::ComboBox channelBox;
        juce::TextEditor hostEditor;
        juce::TextEditor portEditor;
        juce::TextEditor labelEditor;
        juce::ToggleButton enabledToggle;
        LevelMeter meter;
        juce::TextButton removeButton;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Row)
    };

    //==============================================================================
    explicit OutputsPanel (AudioEngine& engine);
    ~OutputsPanel() override;

    /** Discards every row and builds one per output route the engine holds now. Safe to call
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
    /** Input channels offered by every row; the main component keeps it in step with the device. */
    int numChannels = 2;

private:
    juce::Label titleLabel;
    juce::Label descriptionLabel;
    juce::TextButton addButton;
    juce::Viewport viewport;
    juce::Component rowsHolder;

public:
    /** One row per output route, in the engine's order. */
    std::vector<std::unique_ptr<Row>> rows;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutputsPanel)
};
