#pragma once

#include <juce_graphics/juce_graphics.h>

/** Corvane's palette: the only place the user interface spells out colours. All opaque. */
namespace CorvaneColours
{
    inline const juce::Colour background { 0xFF14161Cu };
    inline const juce::Colour panel { 0xFF1C1F28u };
    inline const juce::Colour panelAlt { 0xFF242938u };
    inline const juce::Colour border { 0xFF2C3140u };
    inline const juce::Colour accent { 0xFF7C6CF0u };
    inline const juce::Colour teal { 0xFF39D9C0u };
    inline const juce::Colour amber { 0xFFF2C94Cu };
    inline const juce::Colour red { 0xFFEB5757u };
    inline const juce::Colour text { 0xFFE7E9EEu };
    inline const juce::Colour textMuted { 0xFF9AA0ACu };
} // namespace CorvaneColours
