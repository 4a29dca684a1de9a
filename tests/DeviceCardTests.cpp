// The "Audio Device" card: collapse and expand, the address line, and its layout.
#include "AppTestAccess.h"
#include "LookAndFeelModern.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace corvane::test;

namespace
{
    using Access = DeviceCardTestAccess;
    using Rect = juce::Rectangle<int>;

    // The toggle's text in each state; the tests compare button text with these.
    const juce::String expandedSymbol = juce::String::fromUTF8 ("\xe2\x96\xb4");  // ▴
    const juce::String collapsedSymbol = juce::String::fromUTF8 ("\xe2\x96\xb8"); // ▸

    class DeviceCardTest : public ::testing::Test
    {
    protected:
        // The 1000 × 360 size that the layout numbers in the tests below are traced from.
        void SetUp() override { card.setBounds (0, 0, 1000, 360); }

        AudioEngine engine;
        // Declared after the engine, so it is built after it and destroyed before it; its selector
        // uses the engine's device manager.
        DeviceCard card { engine };
    };
} // namespace

TEST_F (DeviceCardTest, StartsExpandedWithItsTitleAndTheSelectorShown)
{
    EXPECT_TRUE (card.isExpanded());
    EXPECT_EQ (Access::title (card).getText(), "Audio Device");
    EXPECT_EQ (Access::toggle (card).getButtonText(), expandedSymbol);
    EXPECT_TRUE (Access::selector (card).isVisible());
    EXPECT_EQ (&Access::selector (card).deviceManager, &engine.getDeviceManager());
    EXPECT_EQ (Access::addresses (card).findColour (juce::Label::textColourId), CorvaneColours::textMuted);
    EXPECT_EQ (Access::addresses (card).getJustificationType(), juce::Justification::centredRight);
    // Built from the machine's current addresses, so the check holds on any host.
    EXPECT_EQ (Access::addresses (card).getText(), DeviceCard::makeAddressLine (juce::IPAddress::getAllAddresses()));
}

TEST_F (DeviceCardTest, CollapseThenExpandSwitchesTextAndSelectorAndCallsOnToggleOnceEach)
{
    // The callback records the state at the moment it runs, to show the card changes state before
    // calling its host.
    int toggles = 0;
    bool expandedSeenByCallback = true;
    card.onToggle = [&] {
        ++toggles;
        expandedSeenByCallback = card.isExpanded();
    };

    Access::toggle (card).triggerClick();
    // triggerClick posts the click through the message loop, so the effect is awaited instead of
    // checked at once.
    ASSERT_TRUE (waitUntil ([&] { return toggles == 1; }));

    EXPECT_FALSE (expandedSeenByCallback) << "the host must see the new state when it lays out";
    EXPECT_FALSE (card.isExpanded());
    EXPECT_EQ (Access::toggle (card).getButtonText(), collapsedSymbol);
    EXPECT_FALSE (Access::selector (card).isVisible());
    EXPECT_EQ (card.getBounds(), Rect (0, 0, 1000, 360)) << "the card never resizes itself";

    Access::toggle (card).triggerClick();
    ASSERT_TRUE (waitUntil ([&] { return toggles == 2; }));

    EXPECT_TRUE (expandedSeenByCallback);
    EXPECT_TRUE (card.isExpanded());
    EXPECT_EQ (Access::toggle (card).getButtonText(), expandedSymbol);
    EXPECT_TRUE (Access::selector (card).isVisible());
}

TEST_F (DeviceCardTest, ClickWithoutOnToggleOnlyChangesTheTextAndTheSelector)
{
    // No handler is set, so the click must work without one.
    ASSERT_FALSE (card.onToggle);
    const auto selectorBounds = Access::selector (card).getBounds();

    Access::toggle (card).triggerClick();
    ASSERT_TRUE (waitUntil ([&] { return ! card.isExpanded(); }));

    EXPECT_EQ (Access::toggle (card).getButtonText(), collapsedSymbol);
    EXPECT_FALSE (Access::selector (card).isVisible());
    EXPECT_EQ (card.getBounds(), Rect (0, 0, 1000, 360));
    // A hidden selector keeps the bounds it had when shown.
    EXPECT_EQ (Access::selector (card).getBounds(), selectorBounds);
}

TEST_F (DeviceCardTest, ResizedPlacesTheChildrenAndKeepsTheHiddenSelectorWhereItWas)
{
    // JUCE's selector sets its own height to fit its content; its place and width are ours.
    const auto selectorPlace = [&] { return Access::selector (card).getBounds().withHeight (0); };

    // With 16-pixel margins: toggle at 1000 - 16 - 28 = 956, title 160 wide from 16, address line
    // from 176 to 956 (780 wide), selector from y 16 + 32 + 8 = 56 and 1000 - 32 = 968 wide.
    EXPECT_EQ (Access::toggle (card).getBounds(), Rect (956, 16, 28, 32));
    EXPECT_EQ (Access::title (card).getBounds(), Rect (16, 16, 160, 32));
    EXPECT_EQ (Access::addresses (card).getBounds(), Rect (176, 16, 780, 32));
    EXPECT_EQ (selectorPlace(), Rect (16, 56, 968, 0));

    Access::toggle (card).triggerClick();
    ASSERT_TRUE (waitUntil ([&] { return ! card.isExpanded(); }));
    card.setBounds (0, 0, 800, 64);

    EXPECT_EQ (Access::toggle (card).getBounds(), Rect (756, 16, 28, 32));
    EXPECT_EQ (Access::addresses (card).getBounds(), Rect (176, 16, 580, 32));
    EXPECT_EQ (selectorPlace(), Rect (16, 56, 968, 0));
}

TEST (DeviceCardLayout, HeaderAndSelectorForEachSize)
{
    struct Case
    {
        const char* name;
        int width, height;
        bool expanded;
        Rect title, addresses, toggle, selector;
    };

    // Worked cases: at width 150 the inner width is 118; the toggle takes 28, leaving 90 for the
    // title and none for the address line. At width 50 only 18 remain and the toggle gets them. At
    // height 70 the inner height 38 leaves 6 below the header, less than the 8-pixel gap, so the
    // selector starts at 54 with no height. At 1000 × 360 the selector is 360 - 16 - 56 = 288
    // high.
    const Case cases[] = {
        { "expanded at the main window's size", 1000, 360, true, { 16, 16, 160, 32 }, { 176, 16, 780, 32 }, { 956, 16, 28, 32 }, { 16, 56, 968, 288 } },
        { "collapsed: header row alone", 1000, 64, false, { 16, 16, 160, 32 }, { 176, 16, 780, 32 }, { 956, 16, 28, 32 }, {} },
        { "narrower than 32 + 28: the toggle takes what is left", 50, 64, true, { 16, 16, 0, 32 }, { 16, 16, 0, 32 }, { 16, 16, 18, 32 }, { 16, 48, 18, 0 } },
        { "no width at all", 20, 64, true, { 16, 16, 0, 32 }, { 16, 16, 0, 32 }, { 16, 16, 0, 32 }, { 16, 48, 0, 0 } },
        { "below 32 + 28 + 160: the title takes what is left", 150, 64, false, { 16, 16, 90, 32 }, { 106, 16, 0, 32 }, { 106, 16, 28, 32 }, {} },
        { "exactly 32 + 28 + 160: no room for the address line", 220, 64, false, { 16, 16, 160, 32 }, { 176, 16, 0, 32 }, { 176, 16, 28, 32 }, {} },
        { "shorter than 32 + 32: the header takes what is left", 400, 50, true, { 16, 16, 160, 18 }, { 176, 16, 180, 18 }, { 356, 16, 28, 18 }, { 16, 34, 368, 0 } },
        { "short and expanded: the gap eats the rest", 400, 70, true, { 16, 16, 160, 32 }, { 176, 16, 180, 32 }, { 356, 16, 28, 32 }, { 16, 54, 368, 0 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto layout = DeviceCard::computeLayout ({ 0, 0, c.width, c.height }, c.expanded);
        EXPECT_EQ (layout.title, c.title);
        EXPECT_EQ (layout.addresses, c.addresses);
        EXPECT_EQ (layout.toggle, c.toggle);

        // The selector's place is checked only when expanded; collapsed cases leave it unchecked.
        if (c.expanded)
        {
            EXPECT_EQ (layout.selector, c.selector);
        }
    }
}

TEST (DeviceCardAddressLine, SkipsNullAndLoopbackAndRepeatsNothing)
{
    struct Case
    {
        const char* name;
        std::vector<const char*> addresses;
        const char* expected;
    };

    const Case cases[] = {
        { "no interfaces", {}, "No network interfaces found" },
        { "loopback only", { "127.0.0.1" }, "No network interfaces found" },
        { "null and loopback", { "0.0.0.0", "127.0.0.1" }, "No network interfaces found" },
        { "one address beside loopback", { "127.0.0.1", "192.168.1.20" }, "This device's IP: 192.168.1.20" },
        { "two addresses in the system's order", { "10.0.0.5", "192.168.1.20" }, "This device's IP: 10.0.0.5, 192.168.1.20" },
        { "the same address on two interfaces", { "192.168.1.20", "10.0.0.5", "192.168.1.20" }, "This device's IP: 192.168.1.20, 10.0.0.5" },
        { "a null address among real ones", { "0.0.0.0", "172.16.0.9" }, "This device's IP: 172.16.0.9" },
        { "other loopback-range addresses are shown", { "127.0.1.1" }, "This device's IP: 127.0.1.1" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::Array<juce::IPAddress> list;

        for (auto* a : c.addresses)
            list.add (juce::IPAddress (a));

        EXPECT_EQ (DeviceCard::makeAddressLine (list), juce::String (c.expected));
    }
}

TEST (DeviceCardPaint, FillsTheInsetCardInThePanelColour)
{
    AudioEngine engine;
    LookAndFeelModern lookAndFeel;
    DeviceCard card { engine };
    card.setLookAndFeel (&lookAndFeel);
    card.setBounds (0, 0, 400, 64);

    const auto image = card.createComponentSnapshot (card.getLocalBounds(), true, 1.0f);
    // Detaches the look-and-feel once the snapshot is taken, so the card no longer points at it.
    card.setLookAndFeel (nullptr);

    // (8, 52) is inside the 2-pixel inset and below the header row; column 0 is in the unfilled
    // inset, so it stays transparent.
    EXPECT_EQ (image.getPixelAt (8, 52), CorvaneColours::panel); // inside, beside the title
    EXPECT_EQ (image.getPixelAt (0, 32).getAlpha(), 0);          // outside the 2-pixel inset
}
