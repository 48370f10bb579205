#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app_state.h"
#include "platform/clipboard.h"
#include "platform/event_emitter.h"
#include "scheduler.h"

// True when some entry, lower-cased, occurs anywhere in the lower-cased
// owner path. An empty entry matches every path.
bool is_suppressed_owner(std::vector<std::string> const& owners, std::string const& path);

// The status text for one clipboard push.
std::string clipboard_status_text(PushOutcome const& outcome, std::size_t chars, bool fixed);

struct ClipboardPollerContext {
    std::shared_ptr<EventEmitter> app;
    std::vector<std::string> suppressed_owners;
    SharedFlag speaking;
    SharedText status_text;
    SharedFlag paused;
    std::shared_ptr<SpeechQueue> queue;
    Shared<std::atomic<bool>> monitoring;
    Shared<SentStatus> sent_status;
    Shared<ChangeSignal> changes;
};

// The status text for a clipboard text refused for its size.
std::string clipboard_too_large_text(RefusedTextSize const& size);

ClipboardPollerContext make_clipboard_poller_context(
    std::shared_ptr<EventEmitter> app, AppState const& state, std::vector<std::string> suppressed_owners);

// How long the poller goes without a cycle.
struct ClipboardPollIntervals {
    // While the reader is not told of changes.
    std::chrono::milliseconds unwatched { 200 };
    // While the reader is told of changes, or monitoring is off (switching
    // it on again wakes the poller): a safety net only.
    std::chrono::milliseconds watched { 2000 };
};

// The poller's state between cycles; tests drive it one cycle at a time.
class ClipboardPoller {
public:
    ClipboardPoller(ClipboardPollerContext context, ClipboardReader& reader);

    // Takes the text already on the clipboard as the last one seen.
    void start();
    // One cycle after the sleep.
    void cycle();
    // Runs a cycle each time the clipboard may have changed, and at the
    // latest after the interval that applies, until `stop` is requested; a
    // stop ends the wait under way at once.
    void run(std::stop_token stop, ClipboardPollIntervals intervals = {});

    std::string const& last_text() const { return m_last_text; }

private:
    ClipboardPollerContext m_context;
    ClipboardReader& m_reader;
    std::string m_last_text;
    // The size of the text last refused as too large, while reads refuse it.
    std::optional<RefusedTextSize> m_refused;
};

// The "clipboard-poller" thread body: never returns.
[[noreturn]] void run_clipboard_poller(ClipboardPollerContext context);
