#pragma once

// Pixel helpers shared by the look-and-feel and panel suites.

#include "LookAndFeelModern.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::test
{
    /** Makes a LookAndFeelModern the desktop default for the fixture's life, and takes it back
        before it is destroyed, as the main component does.
    */
    struct ScopedModernLookAndFeel
    {
        ScopedModernLookAndFeel() { juce::Desktop::getInstance().setDefaultLookAndFeel (&lookAndFeel); }
        ~ScopedModernLookAndFeel() { juce::Desktop::getInstance().setDefaultLookAndFeel (nullptr); }

        LookAndFeelModern lookAndFeel;
    };

    /** The component and its children painted into a transparent image of its own size. */
    inline juce::Image render (juce::Component& c)
    {
        juce::Image image (juce::Image::ARGB, juce::jmax (1, c.getWidth()), juce::jmax (1, c.getHeight()), true);
        juce::Graphics g (image);
        c.paintEntireComponent (g, true);
        return image;
    }

    inline ::testing::AssertionResult coloursNear (juce::Colour actual, juce::Colour expected, int tolerance = 3)
    {
        const auto near = [tolerance] (int a, int b) { return std::abs (a - b) <= tolerance; };

        if (near (actual.getRed(), expected.getRed()) && near (actual.getGreen(), expected.getGreen())
            && near (actual.getBlue(), expected.getBlue()) && near (actual.getAlpha(), expected.getAlpha()))
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "colour " << actual.toDisplayString (true) << " is not near "
                                             << expected.toDisplayString (true);
    }

    inline ::testing::AssertionResult pixelIs (const juce::Image& image, int x, int y, juce::Colour expected, int tolerance = 3)
    {
        return coloursNear (image.getPixelAt (x, y), expected, tolerance) << " at (" << x << ", " << y << ")";
    }
} // namespace corvane::test
