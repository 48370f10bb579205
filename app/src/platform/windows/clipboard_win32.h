#pragma once

#include <expected>
#include <string>

#include "platform/clipboard.h"

// The Win32 clipboard calls behind ClipboardReader, one function each so
// that tests can drive them directly.
namespace win32_clipboard {

// The clipboard's Unicode text as UTF-8, up to its first NUL. A text of more
// than max_clipboard_text_bytes bytes in UTF-8 is TooLarge, its size then
// told in `refused` when given.
std::expected<std::string, ClipboardReadError> read_clipboard_text(RefusedTextSize* refused = nullptr);

// The lower-cased image path of the process whose window owns the
// clipboard; empty when any step of the look-up fails.
std::string clipboard_owner_path();

// Closes the clipboard that this thread opened. The close runs under the
// anonymous token when the system grants it, and the thread's own token is
// restored only when that impersonation took place.
void close_clipboard();

}
