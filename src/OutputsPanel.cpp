/*
 * Draws the route level meters and builds the "Send To" card. The RoutePanelParts helpers set up
 * and lay out the heading, description, add button and scrolling list that route cards share, and
 * turn polled peaks into meter levels. OutputsPanel keeps no routes of its own: adding and
 * removing go to the engine, then refreshRows throws away every Row and builds one per route in
 * engine.getOutputRoutes(). Each Row writes its whole route back through updateOutputRoute
 * whenever a widget commits. A 50 ms timer looks up each row's peak by route id and passes it to
 * showPeak.
 */
#include "OutputsPanel.h"

#include "CorvaneColours.h"
#include "LookAndFeelModern.h"

#include <cmath>
#include <cstdlib>

//==============================================================================
LevelMeter::~LevelMeter() = default;

// The background fills the whole meter, then the bar covers level * width from the left; a level
// of 0.8 on a 60 px meter gives a 48 px amber bar.
void LevelMeter::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    g.setColour (CorvaneColours::panelAlt);
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 3.0f);

    // Levels of 0.001 or less draw no bar, so a silent route shows only the background.
    if (level > 0.001f)
    {
        // Below 0.7 is teal, from 0.7 up to but not including 0.9 is amber, and 0.9 or more is
        // red.
        const auto colour = level < 0.7f ? CorvaneColours::teal
                                         : (level < 0.9f ? CorvaneColours::amber : CorvaneColours::red);
        g.setColour (colour);
        g.fillRoundedRectangle (0.0f, 0.0f, juce::jmax (0.0f, level * w), h, 3.0f);
    }
}

//==============================================================================
void RoutePanelParts::setUp (juce::Component& panel, juce::Label& title, const juce::String& titleText,
                             juce::Label& description, const juce::String& descriptionText,
                             juce::TextButton& addButton, const juce::String& addText,
                             juce::Viewport& viewport, juce::Component& rowsHolder)
{
    title.setText (titleText, juce::dontSendNotification);
    title.setFont (juce::FontOptions (18.0f, juce::Font::bold));
    LookAndFeelModern::useOwnFont (title);

    description.setText (descriptionText, juce::dontSendNotification);
    description.setFont (juce::FontOptions (13.0f, juce::Font::plain));
    description.setColour (juce::Label::textColourId, CorvaneColours::textMuted);
    LookAndFeelModern::useOwnFont (description);

    addButton.setButtonText (addText);

    panel.addAndMakeVisible (title);
    panel.addAndMakeVisible (description);
    panel.addAndMakeVisible (addButton);
    panel.addAndMakeVisible (viewport);

    // False means the viewport does not delete the holder, which the panel owns as a member.
    viewport.setViewedComponent (&rowsHolder, false);
    viewport.setScrollBarsShown (true, false);
}

void RoutePanelParts::layOut (juce::Rectangle<int> bounds, juce::Label& title, juce::Label& description,
                              juce::TextButton& addButton, juce::Viewport& viewport, juce::Component& rowsHolder,
                              const std::vector<juce::Component*>& rows)
{
    // From the top there is a 16 px margin, then 24 px of title, 18 px of description and an 8 px
    // gap. A 40 px strip at the bottom holds the 150 x 30 add button at its left, 8 px above that
    // stay empty, and the viewport takes the rest.
    auto a = bounds.reduced (16);

    title.setBounds (a.removeFromTop (24));
    description.setBounds (a.removeFromTop (18));
    a.removeFromTop (8);

    auto strip = a.removeFromBottom (40);
    addButton.setBounds (strip.removeFromLeft (150).withSizeKeepingCentre (150, 30));

    a.removeFromBottom (8);
    viewport.setBounds (a);

    // The holder keeps its position, so a rebuild keeps the scroll position where it can.
    const auto holderWidth = juce::jmax (200, viewport.getWidth() - 10);
    // The holder is the larger of the viewport's height and 40 px per row, so with a 300 px
    // viewport, 5 rows (200 px) still fill 300 px and 10 rows make 400 px to scroll.
    const auto holderHeight = juce::jmax (viewport.getHeight(), 40 * (int) rows.size());
    rowsHolder.setSize (holderWidth, holderHeight);

    // Each row is 34 px tall at y = 40 * i, so a 6 px gap separates the rows.
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i]->setBounds (0, 40 * (int) i, holderWidth, 34);
}

void RoutePanelParts::showPeak (LevelMeter& meter, float peak)
{
    const auto v = juce::jlimit (0.0f, 1.0f, peak);

    // Small changes are skipped to avoid repaints: a meter at 0.50 ignores a peak of 0.505 but
    // takes 0.52.
    if (std::abs (v - meter.level) > 0.01f)
    {
        meter.level = v;
        meter.repaint();
    }
}

//==============================================================================
OutputsPanel::Row::Row (AudioEngine& engineToUse, OutputRoute routeToEdit, std::function<void()> onRemoveCallback)
    : engine (engineToUse)
    , route (std::move (routeToEdit))
    , onRemove (std::move (onRemoveCallback))
{
    meter.level = 0.0f;
    removeButton.setButtonText ("X");

    for (auto* c : std::initializer_list<juce::Component*> { &channelBox, &hostEditor, &portEditor, &labelEditor,
                                                             &enabledToggle, &meter, &removeButton })
        addAndMakeVisible (c);

    // An IPv4 literal only: host names cannot be typed.
    hostEditor.setInputRestrictions (0, "0123456789.");
    hostEditor.setJustification (juce::Justification::centredLeft);
    hostEditor.setText (route.destHost, false);

    // At most five digits, so the port field can never hold more than 99999.
    portEditor.setInputRestrictions (5, "0123456789");
    portEditor.setJustification (juce::Justification::centred);
    portEditor.setText (juce::String (route.destPort), false);

    labelEditor.setJustification (juce::Justification::centredLeft);
    labelEditor.setText (route.label, false);
    labelEditor.setTextToShowWhenEmpty ("Label (optional)", CorvaneColours::textMuted);

    // The toggle has no caption; its column alone says what it means.
    enabledToggle.setButtonText ({});
    enabledToggle.setToggleState (route.enabled, juce::dontSendNotification);

    // Editors commit on return or focus loss only, never per keystroke.
    for (auto* editor : { &hostEditor, &portEditor, &labelEditor })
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

OutputsPanel::Row::~Row() = default;

void OutputsPanel::Row::setNumChannels (int n)
{
    // Done without a notification, so onChange, and with it pushChange, does not fire and
    // overwrite the route's channel while the box is empty.
    channelBox.clear (juce::dontSendNotification);

    const auto count = juce::jmax (1, n);

    // The item ID is the zero-based channel plus one, which keeps ID 0 free for ComboBox's
    // "nothing selected".
    for (int i = 1; i <= count; ++i)
        channelBox.addItem ("In " + juce::String (i), i);

    // Compared before adding one: a channel of INT_MAX from a file must not overflow.
    const auto id = route.sourceChannel < 0 ? 1 : (route.sourceChannel >= count ? count : route.sourceChannel + 1);
    // With count 2: a channel of 0 shows ID 1, 5 shows ID 2 ("In 2") and -3 shows ID 1. There is
    // no notification, so the route itself keeps its stored channel.
    channelBox.setSelectedId (id, juce::dontSendNotification);
}

void OutputsPanel::Row::pushChange()
{
    // Undoes the +1 of the item IDs, so ID 2 becomes channel 1.
    route.sourceChannel = channelBox.getSelectedId() - 1;
    route.destHost = hostEditor.getText();
    // atoi reads the leading digits, so an empty port field gives 0.
    route.destPort = std::atoi (portEditor.getText().toRawUTF8());
    route.label = labelEditor.getText();
    route.enabled = enabledToggle.getToggleState();
    // The whole route goes to the engine each time, so a commit from one widget also sends the
    // current text of all the others.
    engine.updateOutputRoute (route);
}

void OutputsPanel::Row::resized()
{
    // Channel, host and port are fixed from the left, and remove, toggle and meter are fixed from
    // the right. The label editor takes whatever width is left.
    auto b = getLocalBounds().reduced (4);

    channelBox.setBounds (b.removeFromLeft (80));
    b.removeFromLeft (8);
    hostEditor.setBounds (b.removeFromLeft (140));
    b.removeFromLeft (6);
    portEditor.setBounds (b.removeFromLeft (70));
    b.removeFromLeft (6);

    removeButton.setBounds (b.removeFromRight (28));
    b.removeFromRight (4);
    enabledToggle.setBounds (b.removeFromRight (44));
    b.removeFromRight (6);
    // The meter is an 8 px bar centred in its 60 px slot.
    meter.setBounds (b.removeFromRight (60).withSizeKeepingCentre (60, 8));
    b.removeFromRight (6);

    labelEditor.setBounds (b);
}

//==============================================================================
OutputsPanel::OutputsPanel (AudioEngine& engineToUse)
    : engine (engineToUse)
{
    RoutePanelParts::setUp (*this, titleLabel, "Send To", descriptionLabel,
                            "Route an input channel to a peer's IP address and port", addButton, "+ Add Output", viewport, rowsHolder);

    addButton.onClick = [this] { addRoute(); };

    // Builds rows for any routes the engine already holds before polling starts.
    refreshRows();
    startTimer (50);
}

OutputsPanel::~OutputsPanel()
{
    // Stopping the timer first means timerCallback cannot walk the rows while they are being
    // destroyed.
    stopTimer();

    while (! rows.empty())
        rows.pop_back();
}

void OutputsPanel::refreshRows()
{
    while (! rows.empty())
        rows.pop_back();

    rowsHolder.removeAllChildren();

    for (const auto& r : engine.getOutputRoutes())
    {
        // The callback captures the route's id by value, not the row, because the row is destroyed
        // inside the refreshRows it calls.
        auto row = std::make_unique<Row> (engine, r, [this, id = r.id] {
            engine.removeOutputRoute (id);
            refreshRows();
        });

        // The channel box is filled before the row is shown, using the panel's current
        // numChannels.
        row->setNumChannels (numChannels);
        rowsHolder.addAndMakeVisible (*row);
        rows.push_back (std::move (row));
    }

    // Resizes the holder and places the rows for the new row count.
    resized();
}

void OutputsPanel::addRoute()
{
    // The label and port come from the current route count: with 2 routes the new one is "Peer 3"
    // on port 57003.
    const auto n = (int) engine.getOutputRoutes().size();

    OutputRoute r;
    // A fresh id lets removal and peak lookups find this route.
    r.id = juce::Uuid();
    r.label = "Peer " + juce::String (n + 1);
    r.sourceChannel = 0;
    r.destHost = "127.0.0.1";
    r.destPort = 57001 + n;
    r.enabled = true;

    engine.addOutputRoute (r);
    refreshRows();
}

void OutputsPanel::timerCallback()
{
    for (auto& row : rows)
    {
        RoutePanelParts::showPeak (row->meter, engine.getOutputRoutePeak (row->route.id));
    }
}

void OutputsPanel::paint (juce::Graphics& g)
{
    LookAndFeelModern::drawCard (g, getLocalBounds());
}

void OutputsPanel::resized()
{
    RoutePanelParts::layOut (getLocalBounds(), titleLabel, descriptionLabel, addButton, viewport, rowsHolder,
                             RoutePanelParts::components (rows));
}
