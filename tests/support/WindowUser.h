#pragma once

// A user at one app window on the X display: raises it, clicks and types through the XTEST
// extension (as a mouse and keyboard do, with xdotool), and reads what the screen shows with
// tesseract. Points and areas are in the window's own coordinates: the tests run without a
// window manager, so a window has no frame and its content starts at its origin.

#include "AppProcess.h"

#include <juce_graphics/juce_graphics.h>

namespace corvane::test
{
    class WindowUser
    {
    public:
        /** The window `windowId`; screenshots go into `scratch`. */
        WindowUser (const juce::String& windowId, const juce::File& scratch);

        const juce::String& getId() const noexcept { return id; }
        WindowGeometry geometry() const { return geometryOf (id); }

        /** Moves the window's origin to (x, y) on the screen; false if it never got there. */
        bool moveTo (int x, int y);

        /** Puts the window above every other one. */
        void raise() const;

        /** Raises the window and clicks the left button at `at`. */
        void click (juce::Point<int> at) const;

        /** Keys as xdotool names them, e.g. "ctrl+a" or "Return". */
        void key (const juce::String& keys) const;

        /** Types `text` into whatever has the keyboard focus. */
        void type (const juce::String& text) const;

        /** Clicks into the text field at `field`, selects all of it, types `text` and presses
            Return. */
        void replaceText (juce::Point<int> field, const juce::String& text) const;

        /** The whole screen as it is now, saved as `name`.png in the scratch folder. */
        juce::File screenshot (const juce::String& name) const;

        /** What the window shows in `area` of a screenshot: one line of `characters`, read by
            tesseract (see readText). */
        juce::String read (const juce::File& shot, juce::Rectangle<int> area, const juce::String& characters) const;

        /** Raises the window, takes a screenshot and reads `area` of it. */
        juce::String read (juce::Rectangle<int> area, const juce::String& characters) const;

        /** The colour at `at` in a screenshot. */
        juce::Colour pixel (const juce::File& shot, juce::Point<int> at) const;

        /** Screen coordinates of a point of the window. */
        juce::Point<int> onScreen (juce::Point<int> at) const;

    private:
        juce::String id;
        juce::File scratch;
    };

    /** What tesseract reads in `area` of the image file `shot`: the area cut out, in grey,
        inverted to dark text on light (the app draws light text on dark), scaled up four times
        and read as a single line made of `characters`. Whitespace runs become one space. */
    juce::String readText (const juce::File& shot, juce::Rectangle<int> area, const juce::String& characters);
} // namespace corvane::test
