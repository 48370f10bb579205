#pragma once

#include "platform/hotkeys.h"

#include <expected>
#include <memory>
#include <string>

typedef struct _GdkDisplay GdkDisplay;

// The service on the given GDK display, which must be an X11 display (the
// app forces GDK's X11 backend). Needs a running GTK main loop for events.
std::expected<std::unique_ptr<HotkeyService>, std::string> create_x11_hotkey_service(GdkDisplay* display,
    ShortcutHandler handler);
