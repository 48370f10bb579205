#pragma once

#include <X11/Xlib.h>

namespace test_x11 {

// Opens $DISPLAY, trying a few times: a busy X server refuses a connection
// now and then. Null when there is no display.
Display* open_display_with_retries();

// Whether an X display opens at all. The connection is held for the whole
// program so that an X server started without -noreset does not reset
// between tests.
bool display_available();

// A plain X client with a window of its own that has the keyboard focus, as
// an editor or a dialog would: it counts the Escape presses it gets.
class FocusedWindow {
public:
    FocusedWindow();
    ~FocusedWindow();
    FocusedWindow(FocusedWindow const&) = delete;
    FocusedWindow& operator=(FocusedWindow const&) = delete;

    bool ok() const { return m_display != nullptr; }

    // The Escape presses that arrived since the last call.
    int take_escapes();

private:
    Display* m_display;
    Window m_window { 0 };
};

}
