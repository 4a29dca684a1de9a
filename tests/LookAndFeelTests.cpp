// LookAndFeelModern and LevelMeter, checked by sampling rendered pixels where the behaviour
// shows: faces, outlines, switch tracks and knobs, the combo-box arrow and the meter bar.

#include "CorvaneColours.h"
#include "LookAndFeelModern.h"
#include "OutputsPanel.h"
#include "TestSupport.h"
#include "UiTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

using corvane::test::coloursNear;
using corvane::test::pixelIs;
using corvane::test::render;

namespace
{
    // Every test gets a fresh ScopedModernLookAndFeel, and through it a reference to the
    // look-and-feel that the tests call directly.
    class LookAndFeelModernTest : public ::testing::Test
    {
    protected:
        corvane::test::ScopedModernLookAndFeel scoped;
        // This has to stay declared after scoped, because members initialise in declaration order
        // and this binds to scoped's member.
        LookAndFeelModern& lookAndFeel = scoped.lookAndFeel;
    };

    // Stops at the first pixel with non-zero alpha. An image with no pixels counts as transparent.
    bool isTransparent (const juce::Image& image)
    {
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getAlpha() != 0)
                    return false;

        return true;
    }

    // The area is half-open, so { 37, 0, 7, 24 } covers columns 37 to 43. An empty area gives 0.
    int maxAlphaIn (const juce::Image& image, juce::Rectangle<int> area)
    {
        int result = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                result = juce::jmax (result, (int) image.getPixelAt (x, y).getAlpha());

        return result;
    }
} // namespace

//==============================================================================
TEST_F (LookAndFeelModernTest, AToggledOnTextButtonHasAnAccentFaceAndAnAccentOutlineAnOffOneNoOutline)
{
    // Each state gets a fresh button, so nothing carries over from the previous pass.
    for (const bool on : { false, true })
    {
        SCOPED_TRACE (on ? "on" : "off");
        juce::TextButton button ("B");
        button.setSize (100, 30);
        button.setToggleState (on, juce::dontSendNotification);

        const auto image = render (button);
        // The face is sampled well inside the button, away from the edge and the rounded corners.
        const auto face = on ? CorvaneColours::accent : CorvaneColours::panelAlt;
        EXPECT_TRUE (pixelIs (image, 10, 15, face));

        // The face starts half a pixel in, so the edge column is half covered by the fill;
        // the 1.2 px outline covers it almost fully.
        const auto edge = image.getPixelAt (0, 15);

        // When on, the accent outline nearly fills column 0, giving alpha above 200. When off
        // there is no outline, so only the half-covered fill shows there, at alpha about 128.
        if (on)
        {
            EXPECT_TRUE (coloursNear (edge.withAlpha ((juce::uint8) 255), CorvaneColours::accent));
            EXPECT_GT (edge.getAlpha(), 200);
        }
        else
        {
            EXPECT_TRUE (coloursNear (edge.withAlpha ((juce::uint8) 255), CorvaneColours::panelAlt));
            EXPECT_NEAR (edge.getAlpha(), 128, 8);
        }

        // The rounding leaves the corner pixel fully transparent in both states.
        EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0) << "the corners are rounded";
    }
}

TEST_F (LookAndFeelModernTest, APressedButtonIsBrightenedByPointTwoEvenWhenAlsoHighlighted)
{
    struct Case
    {
        const char* name;
        bool toggled;
        juce::Button::ButtonState state;
        juce::Colour face;
    };

    // Expected faces: hover brightens the face by 0.1, and a pressed button by 0.2 instead, so the
    // pressed cases rule out the two brightenings adding up to 0.3.
    const Case cases[] = {
        { "off, normal", false, juce::Button::buttonNormal, CorvaneColours::panelAlt },
        { "off, hovered", false, juce::Button::buttonOver, CorvaneColours::panelAlt.brighter (0.1f) },
        { "off, pressed under the mouse", false, juce::Button::buttonDown, CorvaneColours::panelAlt.brighter (0.2f) },
        { "on, pressed under the mouse", true, juce::Button::buttonDown, CorvaneColours::accent.brighter (0.2f) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::TextButton button;
        button.setSize (100, 30);
        button.setToggleState (c.toggled, juce::dontSendNotification);
        // setState forces the hover or press state directly, without any mouse events.
        button.setState (c.state);

        EXPECT_TRUE (pixelIs (render (button), 10, 15, c.face, 1));
    }
}

TEST_F (LookAndFeelModernTest, TheSwitchTrackAndKnobFollowTheToggleStateAndHover)
{
    struct Case
    {
        const char* name;
        bool on;
        bool highlighted;
        bool down;
        int height;
        juce::Colour track;
    };

    // Only an off track brightens on hover, by 0.15. Pressing alone leaves it unchanged, and an on
    // track stays accent either way. The 12 px case is shorter than the 20 px track.
    const Case cases[] = {
        { "off", false, false, false, 24, CorvaneColours::panelAlt },
        { "off, hovered", false, true, false, 24, CorvaneColours::panelAlt.brighter (0.15f) },
        { "off, pressed only", false, false, true, 24, CorvaneColours::panelAlt },
        { "on", true, false, false, 24, CorvaneColours::accent },
        { "on, hovered and pressed", true, true, true, 24, CorvaneColours::accent },
        { "off, shorter than the track", false, false, false, 12, CorvaneColours::panelAlt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::ToggleButton toggle;
        toggle.setSize (44, c.height);
        toggle.setToggleState (c.on, juce::dontSendNotification);

        // A cleared ARGB image keeps undrawn pixels transparent. Calling drawToggleButton directly
        // lets each case pass its own highlighted and down flags.
        juce::Image image (juce::Image::ARGB, toggle.getWidth(), toggle.getHeight(), true);
        {
            juce::Graphics g (image);
            lookAndFeel.drawToggleButton (g, toggle, c.highlighted, c.down);
        }

        // The track stays 20 px tall and centred, so the knob's centre is on the middle row:
        // x 10 at the left end (off), x 26 at the right end (on).
        const int y = c.height / 2;
        // The knob sits at one end of the track and the other end shows the bare track colour. For
        // example, when off, the knob is at x 10 and the track colour at x 26.
        const int knobX = c.on ? 26 : 10;
        const int otherEndX = c.on ? 10 : 26;
        EXPECT_TRUE (pixelIs (image, knobX, y, juce::Colours::white, 1));
        EXPECT_TRUE (pixelIs (image, otherEndX, y, c.track, 1));
        // Column 40 lies past the track's right end, and this toggle has no text.
        EXPECT_TRUE (pixelIs (image, 40, y, juce::Colours::transparentBlack, 0)) << "no text, nothing right of the track";
    }
}

TEST_F (LookAndFeelModernTest, SwitchTextStartsRightOfTheTrackAndIsHalfOpaqueWhenDisabled)
{
    for (const bool enabled : { true, false })
    {
        SCOPED_TRACE (enabled ? "enabled" : "disabled");
        juce::ToggleButton toggle ("Enabled");
        toggle.setSize (200, 24);
        toggle.setEnabled (enabled);

        const auto image = render (toggle);
        // Columns 37 to 43 form the gap between the track and the label, and must stay empty. Text
        // starts at 44, and its strongest pixel is opaque when enabled and about 128 when
        // disabled.
        EXPECT_EQ (maxAlphaIn (image, { 37, 0, 7, 24 }), 0);
        EXPECT_NEAR (maxAlphaIn (image, { 44, 0, 156, 24 }), enabled ? 255 : 128, 2);
        EXPECT_TRUE (pixelIs (image, 10, 12, juce::Colours::white, 1)) << "the knob is drawn unchanged";
    }
}

TEST_F (LookAndFeelModernTest, TextEditorOutlineIsAccentWhenFocusedBorderOtherwiseAndAbsentWhenDisabled)
{
    // Both editors sit in a parent placed on the desktop, so they can take real keyboard focus.
    // The second editor is only there to draw focus away.
    juce::Component parent;
    juce::TextEditor editor, other;
    parent.setBounds (0, 0, 300, 100);
    editor.setBounds (10, 10, 120, 28);
    other.setBounds (10, 50, 120, 28);
    parent.addAndMakeVisible (editor);
    parent.addAndMakeVisible (other);
    parent.addToDesktop (0);
    parent.setVisible (true);

    // Row 14 is the middle of the 28 px editor. Each call renders afresh, so it reflects the
    // current focus and enabled state.
    const auto edgeOf = [&editor] { return render (editor).getPixelAt (0, 14); };

    EXPECT_TRUE (coloursNear (edgeOf(), CorvaneColours::border)) << "unfocused";

    // waitUntil repeats the grab until the editor reports focus, rather than assuming a single
    // call gives it.
    ASSERT_TRUE (corvane::test::waitUntil ([&editor] {
        editor.grabKeyboardFocus();
        return editor.hasKeyboardFocus (true);
    }));
    EXPECT_TRUE (coloursNear (edgeOf(), CorvaneColours::accent)) << "focused";

    ASSERT_TRUE (corvane::test::waitUntil ([&other] {
        other.grabKeyboardFocus();
        return other.hasKeyboardFocus (true);
    }));
    EXPECT_TRUE (coloursNear (edgeOf(), CorvaneColours::border)) << "focus moved away";

    // Disabled through its parent: only the half-covered edge of the background remains.
    parent.setEnabled (false);
    const auto edge = edgeOf();
    EXPECT_TRUE (coloursNear (edge.withAlpha ((juce::uint8) 255), CorvaneColours::panelAlt)) << "disabled";
    EXPECT_NEAR (edge.getAlpha(), 128, 8);
    // Inside the edge, the disabled editor still shows a full panelAlt background.
    EXPECT_TRUE (pixelIs (render (editor), 10, 14, CorvaneColours::panelAlt));

    // The parent is taken off the desktop before it and the editors go out of scope.
    parent.removeFromDesktop();
}

TEST_F (LookAndFeelModernTest, ComboBoxHasAMutedDownArrowNearItsRightEdgeEnabledOrNot)
{
    for (const bool enabled : { true, false })
    {
        SCOPED_TRACE (enabled ? "enabled" : "disabled");
        juce::ComboBox box;
        box.setSize (120, 28);
        box.setEnabled (enabled);

        // cx = 108, cy = 14: the triangle spans x 104..112 at y 11.5 and narrows to y 17.5.
        const auto image = render (box);
        // The first two points lie inside the triangle. The next three, below, left of and above
        // it, show the plain background. Column 0 shows the border outline, whether enabled or
        // not.
        EXPECT_TRUE (pixelIs (image, 108, 13, CorvaneColours::textMuted));
        EXPECT_TRUE (pixelIs (image, 107, 12, CorvaneColours::textMuted));
        EXPECT_TRUE (pixelIs (image, 108, 20, CorvaneColours::panelAlt));
        EXPECT_TRUE (pixelIs (image, 100, 13, CorvaneColours::panelAlt));
        EXPECT_TRUE (pixelIs (image, 108, 9, CorvaneColours::panelAlt));
        EXPECT_TRUE (pixelIs (image, 0, 14, CorvaneColours::border));
    }
}

TEST_F (LookAndFeelModernTest, FontsAreFourteenPointPlainExceptLabelsMarkedToUseTheirOwn)
{
    juce::TextButton button;
    // The 200 passed as the button height does not change the 14-point result.
    EXPECT_FLOAT_EQ (lookAndFeel.getTextButtonFont (button, 200).getHeight(), 14.0f) << "does not grow with the button";

    juce::ComboBox box;
    EXPECT_FLOAT_EQ (lookAndFeel.getComboBoxFont (box).getHeight(), 14.0f);

    juce::Label plain;
    // The label's own 30-point bold font is ignored unless useOwnFont marks the label, as the
    // heading is below.
    plain.setFont (juce::FontOptions (30.0f, juce::Font::bold));
    const auto plainFont = lookAndFeel.getLabelFont (plain);
    EXPECT_FLOAT_EQ (plainFont.getHeight(), 14.0f);
    EXPECT_FALSE (plainFont.isBold());

    juce::Label heading;
    heading.setFont (juce::FontOptions (18.0f, juce::Font::bold));
    LookAndFeelModern::useOwnFont (heading);
    const auto headingFont = lookAndFeel.getLabelFont (heading);
    EXPECT_FLOAT_EQ (headingFont.getHeight(), 18.0f);
    EXPECT_TRUE (headingFont.isBold());
}

//==============================================================================
TEST_F (LookAndFeelModernTest, MeterColourAndBarWidthFollowTheLevel)
{
    constexpr int width = 200;

    struct Case
    {
        const char* name;
        float level;
        juce::Colour bar; // transparent: only the track is drawn
    };

    const auto none = juce::Colours::transparentBlack;
    // Levels up to and including 0.001 draw no bar. Below 0.7 the bar is teal, from 0.7 it is
    // amber, and from 0.9 red. nextafter gives the largest float below each boundary, so both
    // sides of it are pinned.
    const Case cases[] = {
        { "silence", 0.0f, none },
        { "at the threshold", 0.001f, none },
        { "just above the threshold", 0.0011f, CorvaneColours::teal },
        { "half", 0.5f, CorvaneColours::teal },
        { "just below 0.7", std::nextafter (0.7f, 0.0f), CorvaneColours::teal },
        { "0.7", 0.7f, CorvaneColours::amber },
        { "just below 0.9", std::nextafter (0.9f, 0.0f), CorvaneColours::amber },
        { "0.9", 0.9f, CorvaneColours::red },
        { "full scale", 1.0f, CorvaneColours::red },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LevelMeter meter;
        meter.setSize (width, 8);
        meter.level = c.level;
        const auto image = render (meter);

        // With no bar, every tenth column of the middle row must show only the track.
        if (c.bar.isTransparent())
        {
            for (int x = 0; x < width; x += 10)
                EXPECT_TRUE (pixelIs (image, x, 4, CorvaneColours::panelAlt, 0));

            continue;
        }

        // Narrower than one column: 0.0011 × 200 = 0.22 px only partly covers column 0, raising
        // its green above the track's, while column 1 stays plain track.
        if (c.level * width < 1.0f)
        {
            // A sliver of the first column: the track tinted toward the bar colour.
            const auto first = image.getPixelAt (0, 4);
            EXPECT_GT (first.getGreen(), CorvaneColours::panelAlt.getGreen() + 10);
            EXPECT_TRUE (pixelIs (image, 1, 4, CorvaneColours::panelAlt, 0));
            continue;
        }

        // For example, 0.5 × 200 gives barEnd 100, so columns 50 and 98 show the bar and column
        // 101 the track. At full scale barEnd equals the width, so there is no track to check.
        const int barEnd = (int) std::lround (c.level * width); // first column past the bar
        EXPECT_TRUE (pixelIs (image, barEnd / 2, 4, c.bar, 1));
        EXPECT_TRUE (pixelIs (image, barEnd - 2, 4, c.bar, 1));

        if (barEnd < width)
        {
            EXPECT_TRUE (pixelIs (image, barEnd + 1, 4, CorvaneColours::panelAlt, 1));
        }
    }
}

TEST_F (LookAndFeelModernTest, ZeroSizeComponentsDrawNothing)
{
    // Zero width, zero height, or both.
    const juce::Point<int> sizes[] = { { 0, 0 }, { 0, 30 }, { 30, 0 } };

    for (const auto size : sizes)
    {
        SCOPED_TRACE ("size " + size.toString().toStdString());

        // Through the component tree, as a window paints them: every kind of control.
        juce::Component parent;
        parent.setSize (60, 60);
        juce::TextButton button ("B");
        juce::ToggleButton toggle ("T");
        juce::TextEditor editor;
        juce::ComboBox box;
        LevelMeter meter;
        button.setToggleState (true, juce::dontSendNotification);
        toggle.setToggleState (true, juce::dontSendNotification);
        meter.level = 1.0f;

        // All five kinds of control share the same bounds inside the parent.
        for (auto* c : std::initializer_list<juce::Component*> { &button, &toggle, &editor, &box, &meter })
        {
            c->setBounds (20, 20, size.x, size.y);
            parent.addAndMakeVisible (c);
        }

        // Even the states that would draw accent or red, such as toggled-on buttons and a
        // full-scale meter, leave nothing visible.
        EXPECT_TRUE (isTransparent (render (parent)));

        // The fills on their own, without any clip: an inset rectangle of no area fills nothing.
        juce::Image image (juce::Image::ARGB, 40, 40, true);
        {
            juce::Graphics g (image);
            // With highlighted and down both true and no component clip, only the zero-area inset
            // rectangle keeps the fills empty.
            button.setToggleState (false, juce::dontSendNotification);
            button.setSize (size.x, size.y);
            lookAndFeel.drawButtonBackground (g, button, CorvaneColours::panelAlt, true, true);
            lookAndFeel.fillTextEditorBackground (g, size.x, size.y, editor);
            meter.setSize (size.x, size.y);
            meter.paint (g);
        }

        EXPECT_TRUE (isTransparent (image));
    }
}
