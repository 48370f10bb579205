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

}
