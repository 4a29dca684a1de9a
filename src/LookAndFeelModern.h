#pragma once

#include "CorvaneColours.h"

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/** Corvane's one look and feel: a dark, flat theme with rounded controls, a violet accent and
    a pill-shaped switch instead of a tick box.

    The main component installs one instance as the desktop default for its whole life, so
    JUCE's own components (the device selector, popup menus, scroll bars) follow it too.
    Text buttons, combo boxes, switches and labels use one fixed 14-point plain font; a label
    marked with useOwnFont() is drawn with the font set on it instead (panel titles and
    descriptions). [message thread]
*/
class LookAndFeelModern final : public juce::LookAndFeel_V4
{
public:
    LookAndFeelModern();
    ~LookAndFeelModern() override;

    //==============================================================================
    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                           bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox& box) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    juce::Font getLabelFont (juce::Label&) override;

    //==============================================================================
    /** The component property that makes getLabelFont return the label's own font. */
    static constexpr const char* ownFontProperty = "corvaneUsesOwnFont";

    /** The rounded card behind the route panels and the device card: `bounds` less 2 px on
        every side, filled in the panel colour and outlined in the border colour.
    */
    static void drawCard (juce::Graphics& g, juce::Rectangle<int> bounds);

    /** Marks a label so that it is drawn with the font set on it (setFont), not the fixed
        14-point label font. For headings and descriptions only.
    */
    static void useOwnFont (juce::Label& label);

    /** The fixed font of buttons, combo boxes, switches and ordinary labels. */
    static juce::Font standardFont();

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LookAndFeelModern)
};
