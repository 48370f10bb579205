#pragma once

#include "platform/clipboard.h"

#include <memory>
#include <string>

// A reader of the CLIPBOARD selection of the named X display ("" means
// $DISPLAY), over a connection of its own.
std::unique_ptr<ClipboardReader> open_x11_clipboard_reader(std::string const& display_name);

// How many requests a reader made by open_x11_clipboard_reader has sent the
// X server over its present connection (0 while it has none); for tests.
unsigned long x11_clipboard_requests_sent(ClipboardReader const& reader);
