// The main component: construction, the window layout and the card's collapse.
#include "AppTestAccess.h"
#include "CorvaneColours.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace corvane::test;

namespace
{
    using Access = MainComponentTestAccess;
    using Rect = juce::Rectangle<int>;

    // Field names are shortened from MainComponent::Layout's; for example, save corresponds to
    // saveButton.
    struct ExpectedLayout
    {
        Rect title, subtitle, status, save, load, card, outputs, inputs;
    };

    // The rectangles are compared one by one, so a failure names the one that differs.
    void expectLayout (const MainComponent::Layout& actual, const ExpectedLayout& expected)
    {
        EXPECT_EQ (actual.title, expected.title);
        EXPECT_EQ (actual.subtitle, expected.subtitle);
        EXPECT_EQ (actual.status, expected.status);
        EXPECT_EQ (actual.saveButton, expected.save);
        EXPECT_EQ (actual.loadButton, expected.load);
        EXPECT_EQ (actual.deviceCard, expected.card);
        EXPECT_EQ (actual.outputsPanel, expected.outputs);
        EXPECT_EQ (actual.inputsPanel, expected.inputs);
    }

    // Reads the bounds the live children actually got, so the same expectations check the
    // component as well as computeLayout.
    MainComponent::Layout layoutOf (MainComponent& m)
    {
        MainComponent::Layout l;
        l.title = Access::title (m).getBounds();
        l.subtitle = Access::subtitle (m).getBounds();
        l.status = Access::status (m).getBounds();
        l.saveButton = Access::saveButton (m).getBounds();
        l.loadButton = Access::loadButton (m).getBounds();
        l.deviceCard = Access::card (m).getBounds();
        l.outputsPanel = Access::outputs (m).getBounds();
        l.inputsPanel = Access::inputs (m).getBounds();
        return l;
    }

    // At 1040 × 720 there are 20 px margins. The buttons end at 1020 with 8 px between them, and
    // the panels split (1000 - 12) / 2 = 494 wide. They start 12 below the card at 464 and end at
    // 700, which is 720 - 20.
    const ExpectedLayout initialExpanded {
        { 20, 20, 400, 32 }, { 20, 52, 400, 28 }, { 420, 20, 350, 60 }, { 782, 35, 115, 30 }, { 905, 35, 115, 30 }, { 20, 92, 1000, 360 }, { 20, 464, 494, 236 }, { 526, 464, 494, 236 }
    };

    // The header is unchanged. The card shrinks to 64, so the panels start at 92 + 64 + 12 = 168
    // and stretch to 532 tall.
    const ExpectedLayout initialCollapsed {
        { 20, 20, 400, 32 }, { 20, 52, 400, 28 }, { 420, 20, 350, 60 }, { 782, 35, 115, 30 }, { 905, 35, 115, 30 }, { 20, 92, 1000, 64 }, { 20, 168, 494, 532 }, { 526, 168, 494, 532 }
    };
} // namespace

// computeLayout depends only on the bounds and the expanded flag, so it is checked here without
// building any component.
TEST (MainComponentLayout, BoundsForEachWindowSize)
{
    struct Case
    {
        const char* name;
        int width, height;
        bool expanded;
        ExpectedLayout expected;
    };

    // For example, at 1400 wide the status label grows to 710 and ends at 1130. The save button
    // follows 12 later at 1142, and the load button at 1142 + 123.
    const Case cases[] = {
        { "initial size, card expanded", 1040, 720, true, initialExpanded },
        { "initial size, card collapsed", 1040, 720, false, initialCollapsed },
        { "wider and taller: only the status label and the panels grow", 1400, 900, true, { { 20, 20, 400, 32 }, { 20, 52, 400, 28 }, { 420, 20, 710, 60 }, { 1142, 35, 115, 30 }, { 1265, 35, 115, 30 }, { 20, 92, 1360, 360 }, { 20, 464, 674, 416 }, { 706, 464, 674, 416 } } },
        { "less than 400 after the margins: the title column takes all, buttons at right edge - 57", 300, 720, true, { { 20, 20, 260, 32 }, { 20, 52, 260, 28 }, { 280, 20, 0, 60 }, { 223, 35, 115, 30 }, { 223, 35, 115, 30 }, { 20, 92, 260, 360 }, { 20, 464, 124, 236 }, { 156, 464, 124, 236 } } },
        { "button slots narrower than 115: each button centred on its slot", 600, 720, true, { { 20, 20, 400, 32 }, { 20, 52, 400, 28 }, { 420, 20, 0, 60 }, { 381, 35, 115, 30 }, { 465, 35, 115, 30 }, { 20, 92, 560, 360 }, { 20, 464, 274, 236 }, { 306, 464, 274, 236 } } },
        { "odd slot width: the centring offset truncates toward zero", 599, 720, false, { { 20, 20, 400, 32 }, { 20, 52, 400, 28 }, { 420, 20, 0, 60 }, { 381, 35, 115, 30 }, { 464, 35, 115, 30 }, { 20, 92, 559, 64 }, { 20, 168, 273, 532 }, { 305, 168, 274, 532 } } },
        { "content height below 60: the header takes all", 1040, 80, true, { { 20, 20, 400, 32 }, { 20, 52, 400, 8 }, { 420, 20, 350, 40 }, { 782, 25, 115, 30 }, { 905, 25, 115, 30 }, { 20, 60, 1000, 0 }, { 20, 60, 494, 0 }, { 526, 60, 494, 0 } } },
        { "header shorter than the buttons: they start above the working area", 1040, 50, false, { { 20, 20, 400, 10 }, { 20, 30, 400, 0 }, { 420, 20, 350, 10 }, { 782, 10, 115, 30 }, { 905, 10, 115, 30 }, { 20, 30, 1000, 0 }, { 20, 30, 494, 0 }, { 526, 30, 494, 0 } } },
        { "no room at all", 30, 30, true, { { 20, 20, 0, 0 }, { 20, 20, 0, 0 }, { 20, 20, 0, 0 }, { -37, 5, 115, 30 }, { -37, 5, 115, 30 }, { 20, 20, 0, 0 }, { 20, 20, 0, 0 }, { 20, 20, 0, 0 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Every case passes bounds at the origin 0, 0.
        expectLayout (MainComponent::computeLayout ({ 0, 0, c.width, c.height }, c.expanded), c.expected);
    }
}

//==============================================================================
class MainComponentTest : public ::testing::Test
{
protected:
    // Declared before main, so it is constructed first and destroyed after the component.
    TempHome home;
    // Held by unique_ptr, so a test can destroy the component partway through and check what
    // remains.
    std::unique_ptr<MainComponent> main = std::make_unique<MainComponent>();
};

TEST_F (MainComponentTest, BuildsTheWindowContentAtItsInitialSize)
{
    EXPECT_EQ (main->getWidth(), 1040);
    EXPECT_EQ (main->getHeight(), 720);
    expectLayout (layoutOf (*main), initialExpanded);

    EXPECT_EQ (Access::title (*main).getText(), "Corvane");
    EXPECT_EQ (Access::subtitle (*main).getText(), "Low-latency network audio jamming");
    EXPECT_EQ (Access::saveButton (*main).getButtonText(), "Save Preset");
    EXPECT_EQ (Access::loadButton (*main).getButtonText(), "Load Preset");
    EXPECT_EQ (Access::subtitle (*main).findColour (juce::Label::textColourId), CorvaneColours::textMuted);
    EXPECT_EQ (Access::status (*main).findColour (juce::Label::textColourId), CorvaneColours::textMuted);
    EXPECT_EQ (Access::status (*main).getJustificationType(), juce::Justification::centredRight);

    // Each of the eight children must be visible; they correspond to the eight rectangles the
    // layout places.
    for (auto* child : main->getChildren())
        EXPECT_TRUE (child->isVisible()) << child->getName();

    EXPECT_EQ (main->getNumChildComponents(), 8);
    EXPECT_TRUE (Access::card (*main).isExpanded());
}

TEST_F (MainComponentTest, InstallsItsLookAndFeelForItsLifetimeOnly)
{
    // While it exists, the component's own look-and-feel is the desktop default, and the card uses
    // it too.
    EXPECT_EQ (&juce::Desktop::getInstance().getDefaultLookAndFeel(), &Access::lookAndFeel (*main));
    EXPECT_EQ (&Access::card (*main).getLookAndFeel(), &Access::lookAndFeel (*main));

    // Once the component is destroyed, the default is no longer a LookAndFeelModern.
    main.reset();
    EXPECT_EQ (dynamic_cast<LookAndFeelModern*> (&juce::Desktop::getInstance().getDefaultLookAndFeel()), nullptr);
}

TEST_F (MainComponentTest, CollapsingTheCardMovesOnlyTheCardAndThePanels)
{
    // After the click, the test waits for the card to report collapsed before it reads any bounds.
    DeviceCardTestAccess::toggle (Access::card (*main)).triggerClick();
    ASSERT_TRUE (waitUntil ([&] { return ! Access::card (*main).isExpanded(); }));
    expectLayout (layoutOf (*main), initialCollapsed);

    DeviceCardTestAccess::toggle (Access::card (*main)).triggerClick();
    ASSERT_TRUE (waitUntil ([&] { return Access::card (*main).isExpanded(); }));
    expectLayout (layoutOf (*main), initialExpanded);
}

TEST_F (MainComponentTest, ResizingKeepsMarginsGapsAndFixedSizes)
{
    main->setSize (1400, 900);
    expectLayout (layoutOf (*main), { { 20, 20, 400, 32 }, { 20, 52, 400, 28 }, { 420, 20, 710, 60 }, { 1142, 35, 115, 30 }, { 1265, 35, 115, 30 }, { 20, 92, 1360, 360 }, { 20, 464, 674, 416 }, { 706, 464, 674, 416 } });
}

TEST_F (MainComponentTest, StatusLineIsEmptyUntilTheFirstTickThenShowsTheCounters)
{
    // Before the first tick the label is empty. Afterwards it shows all three counters at 0.
    EXPECT_TRUE (Access::status (*main).getText().isEmpty());
    ASSERT_TRUE (waitUntil ([&] { return Access::status (*main).getText().isNotEmpty(); }));
    EXPECT_EQ (Access::status (*main).getText(), "Sent 0   Received 0   Lost 0");
}

// Three different non-zero counters, so that a tick passing any two of them in each other's
// place shows.
TEST_F (MainComponentTest, ATickShowsEachCounterInItsOwnPlace)
{
    auto& engine = main->getEngine();
    engine.getDeviceManager().closeAudioDevice(); // the test is the only one to run callbacks
    // The existing routes are removed, so every counted datagram comes from the two routes added
    // below.
    for (auto& r : engine.getOutputRoutes())
        engine.removeOutputRoute (r.id);
    for (auto& r : engine.getInputRoutes())
        engine.removeInputRoute (r.id);

    LoopbackSocket peer;
    OutputRoute out;
    out.destPort = peer.getPort();
    engine.addOutputRoute (out);
    InputRoute in;
    // The bound port is read back below through getInputRouteBoundPort.
    in.listenPort = 0;
    engine.addInputRoute (in);

    std::vector<float> silence (64, 0.0f), scratch (64);
    const float* inputs[] = { silence.data() };
    float* outputs[] = { scratch.data() };
    // With one output route, the three 64-sample callbacks should account for packetsSent reaching
    // 3.
    for (int i = 0; i < 3; ++i)
        engine.audioDeviceIOCallbackWithContext (inputs, 1, outputs, 1, 64, {});

    // Sequence numbers 0 and 8: two received, seven lost.
    const int port = engine.getInputRouteBoundPort (in.id);
    // Sequence 8 following 0 leaves 1 to 7 missing, which is where the lost count of 7 comes from.
    for (const std::uint32_t seq : { 0u, 8u })
    {
        const auto d = makeDatagram (seq, std::vector<std::int16_t> (16, 1));
        ASSERT_TRUE (peer.send (port, d.data(), static_cast<int> (d.size())));
    }
    // Receiving is waited for instead of assumed. Once both datagrams have arrived, the sent and
    // lost counters must already be exact.
    ASSERT_TRUE (waitUntil ([&] { return engine.getPacketsReceived() == 2; }));
    ASSERT_EQ (engine.getPacketsSent(), 3u);
    ASSERT_EQ (engine.getPacketsLost(), 7u);

    // The expected text has each counter in its own slot, separated by three spaces.
    EXPECT_TRUE (waitUntil ([&] { return Access::status (*main).getText() == "Sent 3   Received 2   Lost 7"; }))
        << Access::status (*main).getText();
}
