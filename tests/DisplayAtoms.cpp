// Window-manager atoms for tests that put components on a bare Xvfb display.
//
// JUCE only looks up WM_PROTOCOLS and friends (it never creates them) and then writes the
// property under the looked-up atom; on a display that no window manager ever touched the
// atom is 0 and the X error ends the process, because outside a JUCEApplication JUCE
// installs no X error handler. Interning them before JUCE opens its display fixes that. The
// connection stays open for the process's life, so the atoms survive even when Xvfb was
// started without -noreset.

#include <X11/Xlib.h>

#include <cstdlib>
#include <initializer_list>

namespace
{
    struct WindowManagerAtoms
    {
        WindowManagerAtoms()
        {
            if (std::getenv ("DISPLAY") == nullptr)
                return;

            display = XOpenDisplay (nullptr);

            if (display == nullptr)
                return;

            for (const char* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING",
                                      "WM_STATE", "WM_CHANGE_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                      "_NET_WM_STATE_HIDDEN" })
                XInternAtom (display, name, False);

            XSync (display, False);
        }

        Display* display = nullptr;
    };

    const WindowManagerAtoms windowManagerAtoms;
} // namespace
