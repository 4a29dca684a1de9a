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
/** What the "Send To" and "Receive From" cards have in common: the heading, the add button,
    the scrolling list of 34 px rows on a 40 px pitch, and the meter polling rule.
    [message thread]
*/
namespace RoutePanelParts
{
    /** Texts, fonts and colours of the heading and the add button; adds the children in
        their order and lets the viewport show the holder (not owned) with a vertical bar.
    */
    void setUp (juce::Component& panel, juce::Label& title, const juce::String& titleText,
                juce::Label& description, const juce::String& descriptionText,
                juce::TextButton& addButton, const juce::String& addText,
                juce::Viewport& viewport, juce::Component& rowsHolder);

    /** Lays the card out in `bounds`: heading, list, add button, and `rows` on their pitch. */
    void layOut (juce::Rectangle<int> bounds, juce::Label& title, juce::Label& description,
                 juce::TextButton& addButton, juce::Viewport& viewport, juce::Component& rowsHolder,
                 const std::vector<juce::Component*>& rows);

    /** Shows a polled peak: limited to 0..1, and applied only when it moved by more than 0.01. */
    void showPeak (LevelMeter& meter, float peak);

    template <typename RowPointers>
    std::vector<juce::Component*> components (const RowPointers& rows)
    {
        std::vector<juce::Component*> result;
        for (auto& row : rows)
            result.push_back (row.get());
        return result;
    }
} // namespace RoutePanelParts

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
