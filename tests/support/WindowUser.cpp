/*
 * Drives an app window as a user would, through xdotool (move, raise, click, keys, typing), and
 * reads it back through ImageMagick screenshots and tesseract OCR. Callers give positions relative
 * to the window; onScreen() adds the window's position from geometry() before anything touches the
 * screen. Every input step sleeps 150 ms afterwards so the app's message thread catches up before
 * the next step.
 */
#include "WindowUser.h"

#include "TestSupport.h"

#include <thread>

namespace corvane::test
{
    namespace
    {
        // The result of runCommand is ignored; a failed xdotool call shows only in what the test
        // checks afterwards.
        void xdotool (const juce::StringArray& arguments)
        {
            juce::StringArray command { "xdotool" };
            command.addArray (arguments);
            runCommand (command);
        }

        // The app handles input on its message thread; a key that comes before the click's
        // focus change lands in the field that had the focus before.
        void letTheAppCatchUp() { std::this_thread::sleep_for (std::chrono::milliseconds (150)); }
    } // namespace

    // Screenshots and OCR crops are written into scratch, which is created here.
    WindowUser::WindowUser (const juce::String& windowId, const juce::File& scratchFolder)
        : id (windowId)
        , scratch (scratchFolder)
    {
        scratch.createDirectory();
    }

    // --sync waits for xdotool's move; this returns true only once geometry() reports exactly (x,
    // y), and false after 5 s.
    bool WindowUser::moveTo (int x, int y)
    {
        xdotool ({ "windowmove", "--sync", id, juce::String (x), juce::String (y) });
        return waitUntil ([&] {
            const auto g = geometry();
            return g.x == x && g.y == y;
        },
                          5000);
    }

    void WindowUser::raise() const
    {
        xdotool ({ "windowraise", id });
        letTheAppCatchUp();
    }

    void WindowUser::click (juce::Point<int> at) const
    {
        // Raises first so the click lands on this window and not one above it; the pointer move
        // and the click run in one xdotool call.
        raise();
        const auto p = onScreen (at);
        xdotool ({ "mousemove", "--sync", juce::String (p.x), juce::String (p.y), "click", "1" });
        letTheAppCatchUp();
    }

    void WindowUser::key (const juce::String& keys) const
    {
        xdotool ({ "key", keys });
        letTheAppCatchUp();
    }

    void WindowUser::type (const juce::String& text) const
    {
        // 30 ms between keystrokes.
        xdotool ({ "type", "--delay", "30", text });
        letTheAppCatchUp();
    }

    // Order matters: the click focuses the field, ctrl+a selects its text so typing replaces it,
    // and Return commits it.
    void WindowUser::replaceText (juce::Point<int> field, const juce::String& text) const
    {
        click (field);
        key ("ctrl+a");
        type (text);
        key ("Return");
    }

    juce::File WindowUser::screenshot (const juce::String& name) const
    {
        const auto file = scratch.getChildFile (name + ".png");
        // Deletes the old file first so a failed import leaves no stale image behind to be read.
        file.deleteFile();
        // Captures the whole root window, so positions in the file are screen coordinates.
        runCommand ({ "import", "-window", "root", file.getFullPathName() });
        return file;
    }

    juce::String WindowUser::read (const juce::File& shot, juce::Rectangle<int> area, const juce::String& characters) const
    {
        // onScreen({}) is the window's origin: with the window at (100, 50), area (10, 20, 80, 16)
        // is cropped at (110, 70).
        return readText (shot, area + onScreen ({}), characters);
    }

    juce::String WindowUser::read (juce::Rectangle<int> area, const juce::String& characters) const
    {
        raise();
        // Each window reuses one file, window-<id>.png.
        return read (screenshot ("window-" + id), area, characters);
    }

    juce::Colour WindowUser::pixel (const juce::File& shot, juce::Point<int> at) const
    {
        const auto image = juce::ImageFileFormat::loadFrom (shot);
        const auto p = onScreen (at);
        // An unreadable file gives a default juce::Colour instead of a pixel.
        return image.isValid() ? image.getPixelAt (p.x, p.y) : juce::Colour();
    }

    juce::Point<int> WindowUser::onScreen (juce::Point<int> at) const
    {
        const auto g = geometry();
        return at + juce::Point<int> (g.x, g.y);
    }

    //==============================================================================
    juce::String readText (const juce::File& shot, juce::Rectangle<int> area, const juce::String& characters)
    {
        // x and y in the name keep crops of different areas of one shot apart.
        const auto cut = shot.getSiblingFile (shot.getFileNameWithoutExtension() + "-" + juce::String (area.getX()) + "-"
                                              + juce::String (area.getY()) + "-read.png");
        // ImageMagick geometry WxH+X+Y, for the example above 80x16+110+70.
        const auto geometry = juce::String (area.getWidth()) + "x" + juce::String (area.getHeight()) + "+" + juce::String (area.getX()) + "+"
                              + juce::String (area.getY());

        // +repage drops the crop's offset; the crop is made gray, inverted and scaled four times
        // before OCR. Any failure returns an empty string, the same as reading nothing.
        if (! runCommand ({ "convert", shot.getFullPathName(), "-crop", geometry, "+repage", "-colorspace", "Gray", "-negate", "-resize",
                            "400%", cut.getFullPathName() })
                  .ok())
            return {};

        // The space is one of the characters: without it tesseract runs the words together.
        const auto read = runCommand ({ "tesseract", cut.getFullPathName(), "stdout", "--psm", "7", "-c", "tessedit_char_whitelist=" + characters + " " },
                                      20000, false);

        // --psm 7 has tesseract read the crop as one line of text, with only the given characters
        // and the space allowed.
        if (! read.ok())
            return {};

        // Splitting on whitespace and joining with single spaces drops the trailing newline and
        // runs of spaces.
        auto words = juce::StringArray::fromTokens (read.output, " \t\r\n\f", "");
        words.removeEmptyStrings();
        return words.joinIntoString (" ");
    }
} // namespace corvane::test
