/*
 * Shows one editable row per input route of the engine. Each Row holds a copy of its route and
 * fills its widgets from it. On a commit (return, focus loss, channel change or switch click) the
 * row copies every widget back and hands the whole route to the engine. The panel rebuilds all
 * rows from the engine after each add or remove, and new rows take their channel items from
 * numChannels. A 50 ms timer refreshes each row's peak meter and bound indicator, looked up by
 * route id.
 */
#include "InputsPanel.h"

#include "CorvaneColours.h"
#include "LookAndFeelModern.h"

#include <cmath>
#include <cstdlib>

//==============================================================================
InputsPanel::Row::Row (AudioEngine& engineToUse, InputRoute routeToEdit, std::function<void()> onRemoveCallback)
    : engine (engineToUse)
    , route (std::move (routeToEdit))
    , onRemove (std::move (onRemoveCallback))
{
    meter.level = 0.0f;
    // Only the glyph is set here; the timer recolours it on every tick.
    boundIndicator.setText (juce::String::fromUTF8 ("\xe2\x97\x8f"), juce::dontSendNotification);
    removeButton.setButtonText ("X");

    for (auto* c : std::initializer_list<juce::Component*> { &portEditor, &boundIndicator, &channelBox, &labelEditor,
                                                             &enabledToggle, &meter, &removeButton })
        addAndMakeVisible (c);

    // At most five digits and no sign; an empty field commits port 0, since atoi returns 0.
    portEditor.setInputRestrictions (5, "0123456789");
    portEditor.setJustification (juce::Justification::centred);
    portEditor.setText (juce::String (route.listenPort), false);

    labelEditor.setJustification (juce::Justification::centredLeft);
    labelEditor.setText (route.label, false);
    labelEditor.setTextToShowWhenEmpty ("Label (optional)", CorvaneColours::textMuted);

    // With no caption the switch draws only its track and knob.
    enabledToggle.setButtonText ({});
    enabledToggle.setToggleState (route.enabled, juce::dontSendNotification);

    // Not marked with useOwnFont: the indicator shows in the standard label font.
    boundIndicator.setJustificationType (juce::Justification::centred);
    boundIndicator.setFont (juce::FontOptions (16.0f, juce::Font::plain));

    // Editors commit on return or focus loss only, never per keystroke.
    for (auto* editor : { &portEditor, &labelEditor })
    {
        editor->onReturnKey = [this] { pushChange(); };
        editor->onFocusLost = [this] { pushChange(); };
    }

    channelBox.onChange = [this] { pushChange(); };
    enabledToggle.onClick = [this] { pushChange(); };

    // The panel's callback destroys this row; nothing here may run after it.
    removeButton.onClick = [this] { juce::NullCheckedInvocation::invoke (onRemove); };

    removeButton.setColour (juce::TextButton::textColourOffId, CorvaneColours::red);
}

InputsPanel::Row::~Row() = default;

void InputsPanel::Row::setNumChannels (int n)
{
    channelBox.clear (juce::dontSendNotification);

    // A count of zero or less still yields one item.
    const auto count = juce::jmax (1, n);

    for (int i = 1; i <= count; ++i)
        channelBox.addItem ("Out " + juce::String (i), i);

    // Compared before adding one: a channel of INT_MAX from a file must not overflow.
    const auto id = route.destChannel < 0 ? 1 : (route.destChannel >= count ? count : route.destChannel + 1);
    // No notification, so refilling never fires onChange and never commits a change to the route.
    channelBox.setSelectedId (id, juce::dontSendNotification);
}

void InputsPanel::Row::pushChange()
{
    route.listenPort = std::atoi (portEditor.getText().toRawUTF8());
    // If no item were selected, id 0 would give channel -1.
    route.destChannel = channelBox.getSelectedId() - 1;
    route.label = labelEditor.getText();
    route.enabled = enabledToggle.getToggleState();
    // The whole route goes to the engine on each commit, even when nothing changed.
    engine.updateInputRoute (route);
}

void InputsPanel::Row::resized()
{
    // Fixed slots: 184 px from the left (port, indicator, channel and gaps) and 148 px from the
    // right (remove, switch, meter and gaps). A 600 px row leaves the label 592 - 184 - 148 = 260
    // px.
    auto b = getLocalBounds().reduced (4);

    portEditor.setBounds (b.removeFromLeft (70));
    b.removeFromLeft (4);
    boundIndicator.setBounds (b.removeFromLeft (18));
    b.removeFromLeft (4);
    channelBox.setBounds (b.removeFromLeft (80));
    b.removeFromLeft (8);

    removeButton.setBounds (b.removeFromRight (28));
    b.removeFromRight (4);
    enabledToggle.setBounds (b.removeFromRight (44));
    b.removeFromRight (6);
    // The meter is an 8 px strip centred vertically in its 60 px slot.
    meter.setBounds (b.removeFromRight (60).withSizeKeepingCentre (60, 8));
    b.removeFromRight (6);

    labelEditor.setBounds (b);
}

//==============================================================================
InputsPanel::InputsPanel (AudioEngine& engineToUse)
    : engine (engineToUse)
{
    RoutePanelParts::setUp (*this, titleLabel, "Receive From", descriptionLabel,
                            "Listen on a port and route incoming audio to an output channel", addButton, "+ Add Input", viewport, rowsHolder);

    addButton.onClick = [this] { addRoute(); };

    refreshRows();
    // Rows exist before the first tick, which reads them.
    startTimer (50);
}

InputsPanel::~InputsPanel()
{
    stopTimer();

    while (! rows.empty())
        rows.pop_back();
}

void InputsPanel::refreshRows()
{
    // When reached through a row's remove button, that row is destroyed here while its click
    // handler is still running.
    while (! rows.empty())
        rows.pop_back();

    rowsHolder.removeAllChildren();

    for (const auto& r : engine.getInputRoutes())
    {
        // Only the id is captured by value, so the callback needs nothing from the row.
        auto row = std::make_unique<Row> (engine, r, [this, id = r.id] {
            engine.removeInputRoute (id);
            refreshRows();
        });

        row->setNumChannels (numChannels);
        rowsHolder.addAndMakeVisible (*row);
        rows.push_back (std::move (row));
    }

    // Lays out the new row list at once.
    resized();
}

void InputsPanel::addRoute()
{
    const auto n = (int) engine.getInputRoutes().size();

    InputRoute r;
    r.id = juce::Uuid();
    // Example: with two routes the new one is "Peer 3", listening on port 58003 and sending to the
    // first channel.
    r.label = "Peer " + juce::String (n + 1);
    r.listenPort = 58001 + n;
    r.destChannel = 0;
    r.enabled = true;

    engine.addInputRoute (r);
    // The new row appears at the engine's position for the route.
    refreshRows();
}

void InputsPanel::timerCallback()
{
    for (auto& row : rows)
    {
        RoutePanelParts::showPeak (row->meter, engine.getInputRoutePeak (row->route.id));

        // Label::setColour repaints only when the colour actually changes.
        row->boundIndicator.setColour (juce::Label::textColourId,
                                       engine.isInputRouteBound (row->route.id) ? CorvaneColours::teal : CorvaneColours::red);
    }
}

void InputsPanel::paint (juce::Graphics& g)
{
    LookAndFeelModern::drawCard (g, getLocalBounds());
}

void InputsPanel::resized()
{
    // Rows are passed in vector order, which is the engine's order.
    RoutePanelParts::layOut (getLocalBounds(), titleLabel, descriptionLabel, addButton, viewport, rowsHolder,
                             RoutePanelParts::components (rows));
}
