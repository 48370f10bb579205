#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

// The largest clipboard text taken, in bytes as the system hands them over.
// A larger one is not read at all: every copy of it would cost its size in
// memory several times over, in the page too, and be sent whole to the
// text-to-speech service.
inline constexpr std::uint64_t max_clipboard_text_bytes = 16 * 1024 * 1024;

// Why a clipboard read gave no text. The poller treats every kind alike
// (nothing new this cycle); the kinds exist for diagnostics and tests.
enum class ClipboardReadError {
    // Nobody owns the clipboard, or its owner offers no text (an image, say)
    // or refuses to convert it.
    NoText,
    // The clipboard could not be reached in time: its owner did not answer
    // within the bound (or answers no messages at all), another program
    // held it open, or the display is unavailable.
    OpenFailed,
    // The text's bytes are not valid UTF-8.
    NotUtf8,
    // Nothing has been put on the clipboard since the previous read, which
    // fetched a text or refused it as TooLarge: it is not fetched again.
    // Where the system tells when the clipboard's contents change, a reader
    // spares the owner and itself the transfer; a reader that cannot tell
    // never gives this.
    Unchanged,
    // The text is larger than max_clipboard_text_bytes: its transfer was
    // stopped there, and nothing of it is kept. The reader's
    // refused_text_size tells its size.
    TooLarge,
};

// The size of a text refused as TooLarge.
struct RefusedTextSize {
    std::uint64_t bytes { 0 };
    // The owner named no size beyond what had come when the transfer was
    // stopped: the text has at least `bytes`.
    bool at_least { false };
    bool operator==(RefusedTextSize const&) const = default;
};

// Reads the system clipboard's text and tells who put it there.
//
// One object belongs to one thread: it is created and used on the clipboard
// poller's thread only, except interrupt_wait. No call blocks for long: an
// owner that never answers costs a bounded wait and an OpenFailed.
class ClipboardReader {
public:
    virtual ~ClipboardReader() = default;

    // The clipboard's text as UTF-8, up to its first NUL byte; Unchanged
    // when that is what the previous call gave (or refused as NotUtf8) and
    // nobody has put anything on the clipboard since.
    virtual std::expected<std::string, ClipboardReadError> read_clipboard_text() = 0;

    // The size of the text that the last read refused as TooLarge.
    virtual RefusedTextSize refused_text_size() const { return {}; }

    // The lower-cased full path of the executable that owns the clipboard;
    // empty when there is no owner or any step of the look-up fails.
    virtual std::string clipboard_owner_path() = 0;

    // True when the system will wake wait_for_change on the clipboard's next
    // change and nothing already changed is left unread: the reader is
    // connected, is told of changes, and its last read did not fail for want
    // of an answer. Otherwise the clipboard has to be read on a timer.
    virtual bool notifies_changes() const { return false; }

    // Returns when the clipboard may have changed since the last read, when
    // `timeout` has passed or when interrupt_wait is called, whichever comes
    // first. A reader that does not notify changes returns at once. A read
    // right after a wait that timed out may trust what the system reported
    // instead of asking it again: a change made in between then shows at
    // the next wait, which returns at once for it.
    virtual void wait_for_change(std::chrono::milliseconds /*timeout*/) { }

    // Makes the wait under way, or else the next one, return at once. Safe
    // to call from any thread.
    virtual void interrupt_wait() { }
};

// The reader of the desktop session's clipboard. It never fails to
// construct: while the clipboard cannot be reached, reads give OpenFailed and
// the next read tries again.
std::unique_ptr<ClipboardReader> open_clipboard_reader();
