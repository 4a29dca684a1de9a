// The "Send To" and "Receive From" panels against a real AudioEngine (no device open):
// layout, adding and removing routes, commits from the row widgets, channel choices, the
// meters and the bound indicator.

#include "AudioEngine.h"
#include "CorvaneColours.h"
#include "InputsPanel.h"
#include "OutputsPanel.h"
#include "TestSupport.h"
#include "UiTestHelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <limits>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using corvane::test::waitUntil;

namespace
{
    using Rect = juce::Rectangle<int>;

    /** The panel's own widgets, reached through its children in the order it adds them. */
    struct PanelParts
    {
        juce::Label* title = nullptr;
        juce::Label* description = nullptr;
        juce::TextButton* addButton = nullptr;
        juce::Viewport* viewport = nullptr;
        juce::Component* holder = nullptr;
    };

    // Casts children 0 to 3 to the types the panel is expected to add at those indices. A child
    // that is missing or of another type leaves its field null, and the holder is read only once
    // the viewport was found, so callers check complete() before dereferencing anything.
    PanelParts partsOf (juce::Component& panel)
    {
        PanelParts p;
        p.title = dynamic_cast<juce::Label*> (panel.getChildComponent (0));
        p.description = dynamic_cast<juce::Label*> (panel.getChildComponent (1));
        p.addButton = dynamic_cast<juce::TextButton*> (panel.getChildComponent (2));
        p.viewport = dynamic_cast<juce::Viewport*> (panel.getChildComponent (3));

        if (p.viewport != nullptr)
            p.holder = p.viewport->getViewedComponent();

        return p;
    }

    // True only when all five pointers resolved. Tests ASSERT on it, so a change in the panel's
    // child order stops the test instead of dereferencing null.
    bool complete (const PanelParts& p)
    {
        return p.title != nullptr && p.description != nullptr && p.addButton != nullptr && p.viewport != nullptr
               && p.holder != nullptr;
    }

    // Collects item texts by index in box order, so comparing against a vector checks both the
    // labels and their order.
    std::vector<std::string> itemsOf (const juce::ComboBox& box)
    {
        std::vector<std::string> items;

        for (int i = 0; i < box.getNumItems(); ++i)
            items.push_back (box.getItemText (i).toStdString());

        return items;
    }

    // Calls keyPressed directly, so the editor gets Return without holding keyboard focus or being
    // on the desktop; whatever the row does on Return runs from inside this call.
    void pressReturn (juce::TextEditor& editor)
    {
        editor.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    }

    /** Clicks a row's "X" and records, from inside the click, what the panel and the engine
        look like once the row's own callback has returned.
    */
    template <typename Panel, typename Count>
    void clickRemoveAndObserve (Panel& panel, size_t rowIndex, Count countRoutes, size_t& rowsSeen, size_t& routesSeen)
    {
        // 999 is a sentinel that no row or route count in these tests reaches; the wait below ends
        // once the wrapper has written the real counts.
        rowsSeen = routesSeen = 999;
        // The button belongs to the row that the click destroys, so nothing here touches it after
        // the click has run.
        auto& button = panel.rows[rowIndex]->removeButton;

        // Wraps the row's handler so the counts are read immediately after it returns, inside the
        // same click, before any later message could change the panel or the engine.
        button.onClick = [original = button.onClick, &panel, countRoutes, &rowsSeen, &routesSeen] {
            // This closure dies with the row during original(): keep everything on the stack.
            auto click = original;
            auto* p = &panel;
            auto count = countRoutes;
            auto* rows = &rowsSeen;
            auto* routes = &routesSeen;
            // Runs the row's own handler, which removes the route and rebuilds the rows; from here
            // on only the stack copies are used.
            click();
            *rows = p->rows.size();
            *routes = count();
        };

        // JUCE delivers triggerClick through the message loop, so nothing has happened when it
        // returns; the wait lets the posted click run and the wrapper store its counts.
        button.triggerClick();
        waitUntil ([&] { return rowsSeen != 999; });
    }

    /** Sets a channel-0 (and channel-1) peak on the engine's output routes through the audio callback. */
    void runSendBlock (AudioEngine& engine, float peak0, float peak1)
    {
        // Silent 64-sample buffers except one sample per channel: peak0 at index 10 of channel 0
        // and -peak1 at index 20 of channel 1. The meter tests expect the positive value back, so
        // channel 1's peak is read as a magnitude.
        std::vector<float> in0 (64, 0.0f), in1 (64, 0.0f), out0 (64), out1 (64);
        in0[10] = peak0;
        in1[20] = -peak1;
        const float* inputs[] = { in0.data(), in1.data() };
        float* outputs[] = { out0.data(), out1.data() };
        // Drives the engine's device callback directly with two inputs and two outputs, so route
        // peaks update without any device being open.
        engine.audioDeviceIOCallbackWithContext (inputs, 2, outputs, 2, 64, {});
    }

    /** Holds a UDP port on all interfaces without SO_REUSEADDR, so that no other socket,
        JUCE's reusable ones included, can bind it.
    */
    struct PortHolder
    {
        // Binds port 0 so the OS picks a free port, then reads the chosen one back with
        // getsockname. If socket, bind or getsockname fails, port stays -1, which the test asserts
        // against.
        PortHolder()
        {
            handle = ::socket (AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl (INADDR_ANY);
            // In/out size for getsockname; it must hold the buffer size before the call.
            socklen_t length = sizeof (address);

            if (handle >= 0 && ::bind (handle, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0
                && ::getsockname (handle, reinterpret_cast<sockaddr*> (&address), &length) == 0)
                port = ntohs (address.sin_port);
        }

        // Closing the socket releases the port for other tests.
        ~PortHolder()
        {
            if (handle >= 0)
                ::close (handle);
        }

        int handle = -1;
        int port = -1;
    };

    class PanelTest : public ::testing::Test
    {
    protected:
        // Kept for the fixture's lifetime; the font test reads fonts through its lookAndFeel
        // member.
        corvane::test::ScopedModernLookAndFeel lookAndFeel;
        // One engine per test; tests that loop over cases build a local engine per case so routes
        // from one case do not leak into the next.
        AudioEngine engine;

        // Each call gets a fresh Uuid, so routes with the same label stay distinct for removal and
        // id checks.
        OutputRoute outputRoute (const juce::String& label, int channel = 0)
        {
            OutputRoute r;
            r.id = juce::Uuid();
            r.label = label;
            r.sourceChannel = channel;
            r.destPort = corvane::test::freeUdpPort(); // never someone else's port
            return r;
        }

        // The port is stored as given; unlike outputRoute, nothing here picks a free one.
        InputRoute inputRoute (const juce::String& label, int port, int channel = 0)
        {
            InputRoute r;
            r.id = juce::Uuid();
            r.label = label;
            r.listenPort = port;
            r.destChannel = channel;
            return r;
        }
    };
} // namespace

//==============================================================================
// Layout: the same numbers hold for both panels.
namespace
{
    // Expected geometry for a panel of width x height holding the given number of rows, shared by
    // both panel types.
    struct PanelLayoutCase
    {
        const char* name;
        int width, height, rows;
        Rect addButton, viewport;
        int holderWidth, holderHeight;
    };

    // Worked numbers: a 600-wide panel gives a viewport 600 - 2 * 16 = 568 wide and a holder 10
    // narrower at 558. Three rows take 120 px, so the holder fills the 270-high viewport; nine
    // rows need 9 * 40 = 360, so the holder grows past it. In the small case the button sits at x
    // = 16 + (117 - 150) / 2 = 0 and y = 66 + (18 - 30) / 2 = 60, the viewport height floors at 0,
    // and the holder is 200 wide and 80 high (two rows at 40).
    const PanelLayoutCase panelLayoutCases[] = {
        { "empty", 600, 400, 0, { 16, 349, 150, 30 }, { 16, 66, 568, 270 }, 558, 270 },
        { "rows fit", 600, 400, 3, { 16, 349, 150, 30 }, { 16, 66, 568, 270 }, 558, 270 },
        { "rows overflow", 600, 400, 9, { 16, 349, 150, 30 }, { 16, 66, 568, 270 }, 558, 360 },
        // The strip is 117 x 18: the 150 x 30 button is centred on it, halves toward zero.
        { "too small", 149, 100, 2, { 0, 60, 150, 30 }, { 16, 66, 117, 0 }, 200, 80 },
    };

    // Generic over both panels, since each exposes rows and the same child order; setSize triggers
    // the layout being checked.
    template <typename Panel>
    void checkPanelLayout (Panel& panel, const PanelLayoutCase& c)
    {
        panel.setSize (c.width, c.height);
        const auto parts = partsOf (panel);
        ASSERT_TRUE (complete (parts));
        ASSERT_EQ (panel.rows.size(), (size_t) c.rows);

        // Title and description span the width less a 16 px margin on each side, stacked at y 16
        // and y 40.
        EXPECT_EQ (parts.title->getBounds(), Rect (16, 16, c.width - 32, 24));
        EXPECT_EQ (parts.description->getBounds(), Rect (16, 40, c.width - 32, 18));
        EXPECT_EQ (parts.addButton->getBounds(), c.addButton);
        EXPECT_EQ (parts.viewport->getBounds(), c.viewport);
        EXPECT_EQ (parts.holder->getWidth(), c.holderWidth);
        EXPECT_EQ (parts.holder->getHeight(), c.holderHeight);

        // Rows are 34 high on a 40 px pitch, leaving a 6 px gap, and take the holder's full width.
        for (int i = 0; i < c.rows; ++i)
            EXPECT_EQ (panel.rows[(size_t) i]->getBounds(), Rect (0, 40 * i, c.holderWidth, 34)) << "row " << i;
    }
} // namespace

TEST_F (PanelTest, PanelsLayOutTitleButtonViewportAndRowsOnAFortyPixelPitch)
{
    for (const auto& c : panelLayoutCases)
    {
        SCOPED_TRACE (c.name);
        // Built per case so the route count matches c.rows; each kind gets the same count so both
        // panels are checked against identical numbers.
        AudioEngine local;

        for (int i = 0; i < c.rows; ++i)
        {
            local.addOutputRoute (outputRoute ("o" + juce::String (i)));
            local.addInputRoute (inputRoute ("i" + juce::String (i), 0));
        }

        {
            SCOPED_TRACE ("outputs");
            OutputsPanel panel (local);
            checkPanelLayout (panel, c);
        }
        {
            SCOPED_TRACE ("inputs");
            InputsPanel panel (local);
            checkPanelLayout (panel, c);
        }
    }
}

// Worked layout for a 558-wide row: fixed widgets run left to right with 4 to 8 px gaps, ending
// with the X at 526 + 28 = 554, which leaves a 4 px right margin. The label editor takes what is
// left: 406 - 314 = 92 on an output row and 406 - 188 = 218 on an input row. The 8-high meter is
// centred in the 34-high row at y (34 - 8) / 2 = 13.
TEST_F (PanelTest, RowWidgetsSitLeftAndRightWithTheLabelEditorBetween)
{
    engine.addOutputRoute (outputRoute ("o"));
    engine.addInputRoute (inputRoute ("i", 0));

    OutputsPanel outputs (engine);
    InputsPanel inputs (engine);
    outputs.setSize (600, 400);
    inputs.setSize (600, 400);

    auto& o = *outputs.rows[0];
    ASSERT_EQ (o.getWidth(), 558);
    EXPECT_EQ (o.channelBox.getBounds(), Rect (4, 4, 80, 26));
    EXPECT_EQ (o.hostEditor.getBounds(), Rect (92, 4, 140, 26));
    EXPECT_EQ (o.portEditor.getBounds(), Rect (238, 4, 70, 26));
    EXPECT_EQ (o.labelEditor.getBounds(), Rect (314, 4, 92, 26));
    EXPECT_EQ (o.meter.getBounds(), Rect (412, 13, 60, 8));
    EXPECT_EQ (o.enabledToggle.getBounds(), Rect (478, 4, 44, 26));
    EXPECT_EQ (o.removeButton.getBounds(), Rect (526, 4, 28, 26));

    auto& i = *inputs.rows[0];
    ASSERT_EQ (i.getWidth(), 558);
    EXPECT_EQ (i.portEditor.getBounds(), Rect (4, 4, 70, 26));
    EXPECT_EQ (i.boundIndicator.getBounds(), Rect (78, 4, 18, 26));
    EXPECT_EQ (i.channelBox.getBounds(), Rect (100, 4, 80, 26));
    EXPECT_EQ (i.labelEditor.getBounds(), Rect (188, 4, 218, 26));
    EXPECT_EQ (i.meter.getBounds(), Rect (412, 13, 60, 8));
    EXPECT_EQ (i.enabledToggle.getBounds(), Rect (478, 4, 44, 26));
    EXPECT_EQ (i.removeButton.getBounds(), Rect (526, 4, 28, 26));

    // A narrow row squeezes widgets to nothing, never to a negative size.
    o.setSize (120, 34);
    i.setSize (120, 34);

    // Every child of both rows is checked, not only the label editor.
    for (auto* row : std::initializer_list<juce::Component*> { &o, &i })
        for (auto* child : row->getChildren())
            EXPECT_GE (child->getWidth(), 0);

    // At 120 px the label editor is the widget squeezed to zero width.
    EXPECT_EQ (o.labelEditor.getWidth(), 0);
    EXPECT_EQ (i.labelEditor.getWidth(), 0);
}

TEST_F (PanelTest, PanelTitlesAndDescriptionsShowTheirOwnFontsOtherLabelsTheStandardOne)
{
    // One input route gives the inputs panel a row, whose bound indicator font is checked at the
    // end.
    engine.addInputRoute (inputRoute ("i", 0));
    OutputsPanel outputs (engine);
    InputsPanel inputs (engine);

    for (auto* panel : std::initializer_list<juce::Component*> { &outputs, &inputs })
    {
        const auto parts = partsOf (*panel);
        ASSERT_TRUE (complete (parts));
        // Fonts are read through the installed look and feel's getLabelFont, so the checks cover
        // the fonts the look and feel supplies for these labels.
        const auto title = lookAndFeel.lookAndFeel.getLabelFont (*parts.title);
        EXPECT_FLOAT_EQ (title.getHeight(), 18.0f);
        EXPECT_TRUE (title.isBold());
        const auto description = lookAndFeel.lookAndFeel.getLabelFont (*parts.description);
        EXPECT_FLOAT_EQ (description.getHeight(), 13.0f);
        EXPECT_FALSE (description.isBold());
        EXPECT_EQ (parts.description->findColour (juce::Label::textColourId), CorvaneColours::textMuted);
    }

    EXPECT_FLOAT_EQ (lookAndFeel.lookAndFeel.getLabelFont (inputs.rows[0]->boundIndicator).getHeight(), 14.0f);
    EXPECT_EQ (partsOf (outputs).title->getText(), "Send To");
    EXPECT_EQ (partsOf (inputs).title->getText(), "Receive From");
}

//==============================================================================
// Outputs panel
TEST_F (PanelTest, AddedOutputRoutesAreNumberedFromTheCurrentCount)
{
    OutputsPanel panel (engine);
    panel.setSize (600, 400);
    auto* add = partsOf (panel).addButton;
    ASSERT_NE (add, nullptr);
    EXPECT_EQ (add->getButtonText(), "+ Add Output");
    EXPECT_TRUE (panel.rows.empty());

    // Clicks Add and waits for the engine to reach the expected count, returning the wait's result
    // so an ASSERT stops the test on timeout.
    const auto clickAdd = [&] (size_t expected) {
        add->triggerClick();
        return waitUntil ([&] { return engine.getOutputRoutes().size() == expected; });
    };

    ASSERT_TRUE (clickAdd (1));
    ASSERT_TRUE (clickAdd (2));

    const auto routes = engine.getOutputRoutes();
    // Defaults follow the route count at the time of the click: the Nth added route is "Peer N"
    // with port 57000 + N, channel 0, loopback host, enabled.
    EXPECT_EQ (routes[0].label, "Peer 1");
    EXPECT_EQ (routes[0].destPort, 57001);
    EXPECT_EQ (routes[0].destHost, "127.0.0.1");
    EXPECT_EQ (routes[0].sourceChannel, 0);
    EXPECT_TRUE (routes[0].enabled);
    EXPECT_EQ (routes[1].label, "Peer 2");
    EXPECT_EQ (routes[1].destPort, 57002);
    EXPECT_NE (routes[0].id, routes[1].id);

    ASSERT_EQ (panel.rows.size(), 2u);
    const auto& row = *panel.rows[0];
    EXPECT_EQ (row.labelEditor.getText(), "Peer 1");
    EXPECT_EQ (row.channelBox.getText(), "In 1");
    EXPECT_EQ (row.hostEditor.getText(), "127.0.0.1");
    EXPECT_EQ (row.portEditor.getText(), "57001");
    EXPECT_TRUE (row.enabledToggle.getToggleState());
    EXPECT_EQ (row.removeButton.getButtonText(), "X");
    EXPECT_EQ (panel.rows[1]->portEditor.getText(), "57002");

    // Three routes, the first removed, one added: it repeats the third's label and port.
    ASSERT_TRUE (clickAdd (3));
    size_t rowsSeen = 0, routesSeen = 0;
    clickRemoveAndObserve (
        panel, 0, [this] { return engine.getOutputRoutes().size(); }, rowsSeen, routesSeen);
    // Trace: Peer 1..3 on ports 57001..57003; removing the first leaves Peer 2 and Peer 3, so the
    // count is 2, the new route is numbered 3 and repeats port 57003.
    ASSERT_TRUE (clickAdd (3));

    const auto after = engine.getOutputRoutes();
    EXPECT_EQ (after[2].label, "Peer 3");
    EXPECT_EQ (after[2].destPort, 57003);
    EXPECT_EQ (after[1].destPort, 57003);
}

TEST_F (PanelTest, ClickingXRemovesTheRouteAndRebuildsTheRowsWithinTheClick)
{
    // Three routes of each kind, so removing index 1 ("B") leaves a first and a last row whose
    // order can be checked.
    engine.addOutputRoute (outputRoute ("A"));
    engine.addOutputRoute (outputRoute ("B"));
    engine.addOutputRoute (outputRoute ("C"));
    engine.addInputRoute (inputRoute ("A", 0));
    engine.addInputRoute (inputRoute ("B", 0));
    engine.addInputRoute (inputRoute ("C", 0));

    OutputsPanel outputs (engine);
    InputsPanel inputs (engine);
    outputs.setSize (600, 400);
    inputs.setSize (600, 400);

    size_t rowsSeen = 0, routesSeen = 0;
    clickRemoveAndObserve (
        outputs, 1, [this] { return engine.getOutputRoutes().size(); }, rowsSeen, routesSeen);
    // Both counts read 2 from inside the click: the engine route is removed and the rows rebuilt
    // before the handler returns.
    EXPECT_EQ (rowsSeen, 2u);
    EXPECT_EQ (routesSeen, 2u);

    clickRemoveAndObserve (
        inputs, 1, [this] { return engine.getInputRoutes().size(); }, rowsSeen, routesSeen);
    EXPECT_EQ (rowsSeen, 2u);
    EXPECT_EQ (routesSeen, 2u);

    const auto outs = engine.getOutputRoutes();
    const auto ins = engine.getInputRoutes();
    ASSERT_EQ (outs.size(), 2u);
    ASSERT_EQ (ins.size(), 2u);
    EXPECT_EQ (outs[0].label, "A");
    EXPECT_EQ (outs[1].label, "C");
    EXPECT_EQ (ins[0].label, "A");
    EXPECT_EQ (ins[1].label, "C");

    ASSERT_EQ (outputs.rows.size(), 2u);
    ASSERT_EQ (inputs.rows.size(), 2u);

    for (size_t i = 0; i < 2; ++i)
    {
        const juce::String expected = i == 0 ? "A" : "C";
        EXPECT_EQ (outputs.rows[i]->labelEditor.getText(), expected);
        EXPECT_EQ (inputs.rows[i]->labelEditor.getText(), expected);
        // Matching ids show the rows were rebuilt from the engine's list, not just hidden.
        EXPECT_EQ (outputs.rows[i]->route.id, outs[i].id);
        EXPECT_EQ (inputs.rows[i]->route.id, ins[i].id);
        EXPECT_EQ (outputs.rows[i]->getY(), 40 * (int) i);
        EXPECT_EQ (outputs.rows[i]->getParentComponent(), partsOf (outputs).holder);
    }

    // Exactly two children on each holder means the old rows were removed from the holder, not
    // only from rows.
    EXPECT_EQ (partsOf (outputs).holder->getNumChildComponents(), 2);
    EXPECT_EQ (partsOf (inputs).holder->getNumChildComponents(), 2);

    // The panels keep working after the rebuild.
    partsOf (outputs).addButton->triggerClick();
    // The click is posted, so the new row appears only once the wait pumps messages.
    EXPECT_TRUE (waitUntil ([&] { return outputs.rows.size() == 3; }));
}

TEST_F (PanelTest, OutputChannelBoxOffersTheDeviceChannelsAndKeepsTheRouteUntilACommit)
{
    struct Case
    {
        const char* name;
        int numChannels;
        int sourceChannel;
        std::vector<std::string> items;
        juce::String shown;
    };

    // The box lists "In 1" to "In n", with at least one item even for 0 channels, and shows the
    // route's channel clamped into range: 5 on two channels shows "In 2", -1 shows "In 1", 5 on
    // eight shows "In 6".
    const Case cases[] = {
        { "no channels", 0, 0, { "In 1" }, "In 1" },
        { "one channel", 1, 0, { "In 1" }, "In 1" },
        { "beyond the device", 2, 5, { "In 1", "In 2" }, "In 2" },
        { "negative", 2, -1, { "In 1", "In 2" }, "In 1" },
        { "within the device", 8, 5, { "In 1", "In 2", "In 3", "In 4", "In 5", "In 6", "In 7", "In 8" }, "In 6" },
        { "the largest int", 2, std::numeric_limits<int>::max(), { "In 1", "In 2" }, "In 2" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AudioEngine local;
        local.addOutputRoute (outputRoute ("r", c.sourceChannel));
        OutputsPanel panel (local);
        // Sets the channel count directly and rebuilds, so each row is made with that count.
        panel.numChannels = c.numChannels;
        panel.refreshRows();

        ASSERT_EQ (panel.rows.size(), 1u);
        EXPECT_EQ (itemsOf (panel.rows[0]->channelBox), c.items);
        EXPECT_EQ (panel.rows[0]->channelBox.getText(), c.shown);
        EXPECT_EQ (local.getOutputRoutes()[0].sourceChannel, c.sourceChannel) << "showing is not storing";
    }

    // Channel 5 on a two-channel device: the device gains channels again before any commit,
    // and the box shows the route's own channel; a commit then stores what is shown.
    engine.addOutputRoute (outputRoute ("r", 5));
    OutputsPanel panel (engine);
    auto& row = *panel.rows[0];
    // The row remembers the route's channel 5, so widening to 8 shows "In 6" again. Return on the
    // label editor commits the whole row, storing the shown "In 2" as channel 1.
    row.setNumChannels (2);
    row.setNumChannels (8);
    EXPECT_EQ (row.channelBox.getText(), "In 6");
    row.setNumChannels (2);
    EXPECT_EQ (engine.getOutputRoutes()[0].sourceChannel, 5);
    pressReturn (row.labelEditor);
    EXPECT_TRUE (waitUntil ([&] { return engine.getOutputRoutes()[0].sourceChannel == 1; }));
}

TEST_F (PanelTest, OutputRowCommitsTheWholeRowOnlyOnReturnFocusLossToggleOrChannelChange)
{
    auto route = outputRoute ("old");
    route.sourceChannel = 0;
    engine.addOutputRoute (route);
    OutputsPanel panel (engine);
    panel.setSize (600, 400);
    auto& row = *panel.rows[0];
    const auto stored = [this] { return engine.getOutputRoutes()[0]; };

    // Input filters: an IPv4 literal in the host, at most five digits in the port.
    row.hostEditor.setText ({}, false);
    row.hostEditor.insertTextAtCaret ("10.0.x.7a");
    EXPECT_EQ (row.hostEditor.getText(), "10.0..7");
    row.portEditor.setText ({}, false);
    row.portEditor.insertTextAtCaret ("6a00017");
    EXPECT_EQ (row.portEditor.getText(), "60001");

    // Typing alone commits nothing.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_EQ (stored().destPort, route.destPort);

    // Port edited, then the toggle clicked: both land, with every other widget.
    row.labelEditor.setText ("new", false);
    // The toggle commits every widget's current text, so the earlier label, host and port edits
    // land together; the id is kept and the row's own copy of the route is updated too.
    row.enabledToggle.triggerClick();
    ASSERT_TRUE (waitUntil ([&] { return ! stored().enabled; }));
    EXPECT_EQ (stored().destPort, 60001);
    EXPECT_EQ (stored().destHost, "10.0..7");
    EXPECT_EQ (stored().label, "new");
    EXPECT_EQ (stored().id, route.id);
    EXPECT_EQ (row.route.destPort, 60001);

    // An empty port commits as 0.
    row.portEditor.setText ({}, false);
    pressReturn (row.portEditor);
    EXPECT_TRUE (waitUntil ([&] { return stored().destPort == 0; }));

    // A channel change commits.
    row.channelBox.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (stored().sourceChannel, 1);

    // Focus loss commits.
    panel.addToDesktop (0);
    panel.setVisible (true);
    ASSERT_TRUE (waitUntil ([&] {
        row.portEditor.grabKeyboardFocus();
        return row.portEditor.hasKeyboardFocus (true);
    }));
    row.portEditor.insertTextAtCaret ("123");
    row.hostEditor.grabKeyboardFocus();
    EXPECT_TRUE (waitUntil ([&] { return stored().destPort == 123; }));
    // Taken off the desktop before the panel is destroyed at the end of the test.
    panel.removeFromDesktop();
}

TEST_F (PanelTest, OutputMeterTakesOnlyChangesAboveOneHundredth)
{
    engine.addOutputRoute (outputRoute ("marker", 0));
    engine.addOutputRoute (outputRoute ("watched", 1));
    OutputsPanel panel (engine);
    auto& marker = panel.rows[0]->meter;
    auto& watched = panel.rows[1]->meter;

    // Each step moves the marker so a tick can be seen to have passed; the watched meter
    // was read in that same tick.
    struct Step
    {
        float marker, watchedPeak, watchedShown;
    };

    const Step steps[] = {
        { 0.5f, 0.009f, 0.0f },  // 0 -> 0.009: too small
        { 0.25f, 0.02f, 0.02f }, // 0 -> 0.02: applied
        { 0.5f, 0.011f, 0.02f }, // 0.02 -> 0.011: a change of 0.009
        { 0.25f, 0.0f, 0.0f },   // 0.02 -> 0: applied
        { 0.5f, 1.0f, 1.0f },
    };

    // The marker alternates between 0.5 and 0.25, a change far above the threshold, so seeing it
    // update proves a tick ran; the watched meter is read after that tick.
    for (const auto& s : steps)
    {
        SCOPED_TRACE ("marker " + std::to_string (s.marker) + ", watched " + std::to_string (s.watchedPeak));
        runSendBlock (engine, s.marker, s.watchedPeak);
        // Compared exactly: the test expects the meter to hold the engine's peak value unchanged
        // once applied.
        ASSERT_TRUE (waitUntil ([&] { return marker.level == s.marker; }));
        EXPECT_FLOAT_EQ (watched.level, s.watchedShown);
    }
}

//==============================================================================
// Inputs panel
TEST_F (PanelTest, AddedInputRoutesAreNumberedFromTheCurrentCount)
{
    InputsPanel panel (engine);
    panel.setSize (600, 400);
    auto* add = partsOf (panel).addButton;
    ASSERT_NE (add, nullptr);
    EXPECT_EQ (add->getButtonText(), "+ Add Input");

    const auto clickAdd = [&] (size_t expected) {
        add->triggerClick();
        return waitUntil ([&] { return engine.getInputRoutes().size() == expected; });
    };

    ASSERT_TRUE (clickAdd (1));
    ASSERT_TRUE (clickAdd (2));

    // Input defaults follow the same count rule: the Nth route is "Peer N" listening on 58000 + N,
    // sending to channel 0.
    const auto routes = engine.getInputRoutes();
    EXPECT_EQ (routes[0].label, "Peer 1");
    EXPECT_EQ (routes[0].listenPort, 58001);
    EXPECT_EQ (routes[0].destChannel, 0);
    EXPECT_TRUE (routes[0].enabled);
    EXPECT_EQ (routes[1].label, "Peer 2");
    EXPECT_EQ (routes[1].listenPort, 58002);

    ASSERT_EQ (panel.rows.size(), 2u);
    const auto& row = *panel.rows[0];
    EXPECT_EQ (row.portEditor.getText(), "58001");
    EXPECT_EQ (row.channelBox.getText(), "Out 1");
    EXPECT_EQ (row.labelEditor.getText(), "Peer 1");
    EXPECT_TRUE (row.enabledToggle.getToggleState());
    // The indicator text is a fixed glyph; its state is shown by colour, tested separately.
    EXPECT_EQ (row.boundIndicator.getText(), juce::String::fromUTF8 ("\xe2\x97\x8f"));

    // Three routes, the first removed, one added: the new one asks for the third's port.
    ASSERT_TRUE (clickAdd (3));
    size_t rowsSeen = 0, routesSeen = 0;
    clickRemoveAndObserve (
        panel, 0, [this] { return engine.getInputRoutes().size(); }, rowsSeen, routesSeen);
    // Trace: ports 58001..58003; removing the first leaves 58002 and 58003, so the count is 2 and
    // the new route asks for 58003 again.
    ASSERT_TRUE (clickAdd (3));

    const auto after = engine.getInputRoutes();
    EXPECT_EQ (after[2].label, "Peer 3");
    EXPECT_EQ (after[2].listenPort, 58003);
    EXPECT_EQ (after[1].listenPort, 58003);
}

TEST_F (PanelTest, BoundIndicatorTurnsRedOnATakenPortAndTealAfterACommitToAFreeOne)
{
    // Holds the port exclusively, so the engine's bind for this route fails.
    const PortHolder holder;
    ASSERT_GT (holder.port, 0);
    const int takenPort = holder.port;

    engine.addInputRoute (inputRoute ("r", takenPort));
    InputsPanel panel (engine);
    auto& row = *panel.rows[0];
    const auto indicatorColour = [&row] { return row.boundIndicator.findColour (juce::Label::textColourId); };

    // Before the panel's first update the indicator keeps the default label colour; red appears
    // only once the failed bind is polled.
    EXPECT_EQ (indicatorColour(), CorvaneColours::text) << "the label colour until the first tick";
    EXPECT_TRUE (waitUntil ([&] { return indicatorColour() == CorvaneColours::red; }));

    const int freePort = corvane::test::freeUdpPort();
    // Committing a free port rebinds the route, and the next update turns the indicator teal.
    row.portEditor.setText (juce::String (freePort), false);
    pressReturn (row.portEditor);
    ASSERT_TRUE (waitUntil ([&] { return engine.getInputRoutes()[0].listenPort == freePort; }));
    EXPECT_TRUE (waitUntil ([&] { return indicatorColour() == CorvaneColours::teal; }));

    // Disabling does not unbind: the indicator shows the port only.
    row.enabledToggle.triggerClick();
    ASSERT_TRUE (waitUntil ([&] { return ! engine.getInputRoutes()[0].enabled; }));
    // Pumps messages long enough for updates to run, showing the colour tracks the binding, not
    // the enabled flag.
    corvane::test::pumpMessages (120);
    EXPECT_EQ (indicatorColour(), CorvaneColours::teal);
}

TEST_F (PanelTest, InputRowCommitsTheWholeRowAndKeepsItsChannelUntilACommit)
{
    // Channel 3 on the default two outputs is shown clamped as "Out 2", while the stored value
    // stays 3.
    engine.addInputRoute (inputRoute ("r", 0, 3));
    InputsPanel panel (engine);
    auto& row = *panel.rows[0];
    const auto stored = [this] { return engine.getInputRoutes()[0]; };

    EXPECT_EQ (itemsOf (row.channelBox), (std::vector<std::string> { "Out 1", "Out 2" }));
    EXPECT_EQ (row.channelBox.getText(), "Out 2");
    EXPECT_EQ (stored().destChannel, 3);

    // Zero or one channel both give a single "Out 1" item.
    for (const int n : { 0, 1 })
    {
        row.setNumChannels (n);
        EXPECT_EQ (itemsOf (row.channelBox), (std::vector<std::string> { "Out 1" })) << n << " channels";
    }

    row.setNumChannels (2);
    row.portEditor.setText ({}, false);
    // Letters are dropped and digits cut to five: "x1234567" becomes "12345".
    row.portEditor.insertTextAtCaret ("x1234567");
    EXPECT_EQ (row.portEditor.getText(), "12345");

    const int freePort = corvane::test::freeUdpPort();
    row.portEditor.setText (juce::String (freePort), false);
    row.labelEditor.setText ("renamed", false);
    // The toggle commits the shown "Out 2", so the stored channel becomes 1 instead of the 3 the
    // route started with.
    row.enabledToggle.triggerClick();
    ASSERT_TRUE (waitUntil ([&] { return ! stored().enabled; }));
    EXPECT_EQ (stored().listenPort, freePort);
    EXPECT_EQ (stored().destChannel, 1);
    EXPECT_EQ (stored().label, "renamed");

    // As on output rows, an empty port commits as 0.
    row.portEditor.setText ({}, false);
    pressReturn (row.portEditor);
    EXPECT_TRUE (waitUntil ([&] { return stored().listenPort == 0; }));
}

// Channel numbers come from files as they stand; the largest int must not overflow when the
// row turns it into an item id (UBSan sees the overflow in the sanitizer pass).
TEST_F (PanelTest, ChannelsAtTheEndOfTheIntRangeFromAFileShowTheLastChannel)
{
    // Channels at the int maximum come straight from JSON, bypassing the row's widgets.
    engine.setRoutesFromVar (juce::JSON::parse (R"({
        "outputs": [ { "label": "o", "sourceChannel": 2147483647, "destHost": "127.0.0.1", "destPort": 9, "enabled": true } ],
        "inputs":  [ { "label": "i", "listenPort": 0, "destChannel": 2147483647, "enabled": true } ] })"));
    OutputsPanel outputs (engine);
    InputsPanel inputs (engine);
    ASSERT_EQ (outputs.rows.size(), 1u);
    ASSERT_EQ (inputs.rows.size(), 1u);
    // Both show the last of the two default channels, while the stored values stay at the int
    // maximum.
    EXPECT_EQ (outputs.rows[0]->channelBox.getText(), "In 2");
    EXPECT_EQ (inputs.rows[0]->channelBox.getText(), "Out 2");
    EXPECT_EQ (engine.getOutputRoutes()[0].sourceChannel, std::numeric_limits<int>::max());
    EXPECT_EQ (engine.getInputRoutes()[0].destChannel, std::numeric_limits<int>::max());
}

TEST_F (PanelTest, InputMeterShowsThePlayedOutPeak)
{
    // Waits for the bind before sending, so the datagram is not sent to a port nothing is
    // listening on yet.
    const int port = corvane::test::freeUdpPort();
    engine.addInputRoute (inputRoute ("r", port));
    ASSERT_TRUE (waitUntil ([&] { return engine.isInputRouteBound (engine.getInputRoutes()[0].id); }));
    InputsPanel panel (engine);
    const auto id = engine.getInputRoutes()[0].id;

    corvane::test::LoopbackSocket sender;
    // 64 samples of 16384, half of the int16 full scale of 32768, so the played-out peak is
    // expected to be 0.5.
    const auto datagram = corvane::test::makeDatagram (0, std::vector<std::int16_t> (64, 16384));
    ASSERT_TRUE (sender.send (port, datagram.data(), (int) datagram.size()));

    std::vector<float> out0 (64), out1 (64);
    float* outputs[] = { out0.data(), out1.data() };
    // Each pass runs the callback with no inputs, letting the engine play out received audio until
    // the route's peak rises above zero.
    ASSERT_TRUE (waitUntil ([&] {
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 64, {});
        return engine.getInputRoutePeak (id) > 0.0f;
    }));

    // The meter picks up the route peak on a later tick, hence the wait and the 0.001 tolerance
    // around 0.5.
    EXPECT_TRUE (waitUntil ([&] { return std::abs (panel.rows[0]->meter.level - 0.5f) < 0.001f; }));
}
