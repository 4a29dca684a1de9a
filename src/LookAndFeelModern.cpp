/*
 * Implements the dark theme. The constructor maps JUCE colour ids to the palette, and the
 * overrides draw buttons, switches, text editors and combo boxes as rounded shapes in those
 * colours. Stroked outlines use a rectangle inset by half a pixel, so one-pixel lines fall on
 * whole pixels. Text buttons, combo boxes, switch captions and labels share standardFont, but a
 * label that useOwnFont has flagged keeps its own font. drawCard and standardFont are static, so
 * panels call them without an instance.
 */
#include "LookAndFeelModern.h"

namespace
{
    // Half a pixel in on every side, so one-pixel strokes land on whole pixels.
    juce::Rectangle<float> insetRectangle (int width, int height)
    {
        // Example: width 100 and height 30 give (0.5, 0.5, 99, 29). jmax stops a zero-size
        // component from producing a negative size.
        return { 0.5f, 0.5f, (float) juce::jmax (width - 1, 0), (float) juce::jmax (height - 1, 0) };
    }
} // namespace

//==============================================================================
LookAndFeelModern::LookAndFeelModern()
{
    using namespace CorvaneColours;

    // Components that set no colour of their own fall back to these entries.
    setColour (juce::ResizableWindow::backgroundColourId, background);
    setColour (juce::TextButton::buttonColourId, panelAlt);
    // Used by text buttons in the toggled-on state.
    setColour (juce::TextButton::buttonOnColourId, accent);
    setColour (juce::TextButton::textColourOffId, text);
    setColour (juce::TextButton::textColourOnId, text);
    setColour (juce::ComboBox::backgroundColourId, panelAlt);
    setColour (juce::ComboBox::textColourId, text);
    setColour (juce::ComboBox::outlineColourId, border);
    setColour (juce::ComboBox::arrowColourId, textMuted);
    setColour (juce::TextEditor::backgroundColourId, panelAlt);
    setColour (juce::TextEditor::textColourId, text);
    setColour (juce::TextEditor::outlineColourId, border);
    // Read by drawTextEditorOutline while the editor has focus.
    setColour (juce::TextEditor::focusedOutlineColourId, accent);
    setColour (juce::Label::textColourId, text);
    setColour (juce::ToggleButton::textColourId, text);
    setColour (juce::ScrollBar::thumbColourId, border);
    setColour (juce::PopupMenu::backgroundColourId, panel);
    setColour (juce::PopupMenu::textColourId, text);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, accent);
    setColour (juce::PopupMenu::highlightedTextColourId, text);
}

LookAndFeelModern::~LookAndFeelModern() = default;

juce::Font LookAndFeelModern::standardFont()
{
    return juce::Font (juce::FontOptions (14.0f, juce::Font::plain));
}

void LookAndFeelModern::drawCard (juce::Graphics& g, juce::Rectangle<int> bounds)
{
    // The 2 px inset keeps the 1 px stroke and the 10 px corners inside the bounds.
    const auto r = bounds.toFloat().reduced (2.0f);
    g.setColour (CorvaneColours::panel);
    g.fillRoundedRectangle (r, 10.0f);
    g.setColour (CorvaneColours::border);
    g.drawRoundedRectangle (r, 10.0f, 1.0f);
}

void LookAndFeelModern::useOwnFont (juce::Label& label)
{
    // Stores a boolean in the label's property set; getLabelFont reads it on every draw.
    label.getProperties().set (ownFontProperty, true);
}

//==============================================================================
void LookAndFeelModern::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // The down state wins over hover: 0.2 brighter when pressed, 0.1 when only hovered.
    auto colour = backgroundColour;

    if (shouldDrawButtonAsDown)
        colour = colour.brighter (0.2f);
    else if (shouldDrawButtonAsHighlighted)
        colour = colour.brighter (0.1f);

    const auto r = insetRectangle (button.getWidth(), button.getHeight());
    g.setColour (colour);
    g.fillRoundedRectangle (r, 7.0f);

    // A toggled-on button keeps its fill and gains an accent outline, with reduced opacity, drawn
    // on top.
    if (button.getToggleState())
    {
        g.setColour (CorvaneColours::accent.withAlpha ((juce::uint8) 0xB2));
        g.drawRoundedRectangle (r, 7.0f, 1.2f);
    }
}

// Button height is ignored, so every text button gets the same font.
juce::Font LookAndFeelModern::getTextButtonFont (juce::TextButton&, int)
{
    return standardFont();
}

void LookAndFeelModern::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                                          bool shouldDrawButtonAsHighlighted, bool)
{
    const auto height = button.getHeight();
    // A 36x20 track centred vertically; a 30 px high button puts it at y = 5.
    const juce::Rectangle<float> track { 0.0f, (float) (height - 20) / 2.0f, 36.0f, 20.0f };
    const bool on = button.getToggleState();

    auto trackColour = CorvaneColours::accent;
    // The knob is 14 px wide. On, it sits at x 19, so its right edge at 33 lies 3 px inside the 36
    // px track; off, it sits 3 px from the left.
    auto knobX = 19.0f;

    if (! on)
    {
        // Hover changes only the off track; the on track stays accent.
        trackColour = shouldDrawButtonAsHighlighted ? CorvaneColours::panelAlt.brighter (0.15f)
                                                    : CorvaneColours::panelAlt;
        knobX = 3.0f;
    }

    g.setColour (trackColour);
    g.fillRoundedRectangle (track, 10.0f);
    g.setColour (CorvaneColours::border);
    g.drawRoundedRectangle (track, 10.0f, 1.0f);

    g.setColour (juce::Colours::white);
    // Knob top is 3 px below the track top, so a 14 px knob leaves 3 px above and below in the 20
    // px track.
    g.fillEllipse (knobX, track.getY() + 3.0f, 14.0f, 14.0f);

    const auto text = button.getButtonText();

    if (text.isNotEmpty())
    {
        g.setColour (CorvaneColours::text.withAlpha (button.isEnabled() ? 1.0f : 0.5f));
        g.setFont (standardFont());
        // Caption starts at x 44, 8 px right of the track, and is fitted to one line.
        g.drawFittedText (text, 44, 0, button.getWidth() - 44, height, juce::Justification::centredLeft, 1, 0.0f);
    }
}

void LookAndFeelModern::fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    g.setColour (editor.findColour (juce::TextEditor::backgroundColourId));
    g.fillRoundedRectangle (insetRectangle (width, height), 6.0f);
}

void LookAndFeelModern::drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // Disabled editors get no outline at all.
    if (! editor.isEnabled())
        return;

    // The true argument also counts focus held by a child of the editor.
    g.setColour (editor.findColour (editor.hasKeyboardFocus (true) ? juce::TextEditor::focusedOutlineColourId
                                                                   : juce::TextEditor::outlineColourId));
    g.drawRoundedRectangle (insetRectangle (width, height), 6.0f, 1.2f);
}

// The button-area arguments are ignored; the arrow is placed from width and height alone.
void LookAndFeelModern::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int, juce::ComboBox& box)
{
    const auto r = insetRectangle (width, height);
    g.setColour (box.findColour (juce::ComboBox::backgroundColourId));
    g.fillRoundedRectangle (r, 6.0f);
    g.setColour (box.findColour (juce::ComboBox::outlineColourId));
    g.drawRoundedRectangle (r, 6.0f, 1.0f);

    // Example: an 80x24 box gives an arrow centre of (68, 12), so the triangle points are (64,
    // 9.5), (72, 9.5) and (68, 15.5), pointing down.
    const auto cx = (float) width - 12.0f;
    const auto cy = (float) height / 2.0f;
    juce::Path arrow;
    arrow.addTriangle (cx - 4.0f, cy - 2.5f, cx + 4.0f, cy - 2.5f, cx, cy + 3.5f);
    g.setColour (box.findColour (juce::ComboBox::arrowColourId));
    g.fillPath (arrow);
}

juce::Font LookAndFeelModern::getComboBoxFont (juce::ComboBox&)
{
    return standardFont();
}

juce::Font LookAndFeelModern::getLabelFont (juce::Label& label)
{
    // Unflagged labels fall back to the default false; a flagged label returns whatever setFont
    // last gave it.
    if (label.getProperties().getWithDefault (ownFontProperty, false))
        return label.getFont();

    return standardFont();
}
