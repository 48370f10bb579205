#include "clipboard_poller.h"

#include <condition_variable>
#include <mutex>

#include "intake_filters.h"
#include "state_watcher.h"
#include "util/unicode_case.h"
#include "util/utf8.h"

bool is_suppressed_owner(std::vector<std::string> const& owners, std::string const& path)
{
    auto lowered_path = unicode_case::to_lower(path);
    for (auto const& owner : owners) {
        if (lowered_path.find(unicode_case::to_lower(owner)) != std::string::npos)
            return true;
    }
    return false;
}

std::string clipboard_status_text(PushOutcome const& outcome, std::size_t chars, bool fixed)
{
    std::string base = "New clipboard: " + std::to_string(chars) + " chars" + (fixed ? " (fixed encoding)" : "");
    return std::visit(
        [&](auto const& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, push_outcome::Accepted>) {
                if (o.position <= 1)
                    return base;
                return base + " \xC2\xB7 Speaking now, " + std::to_string(o.position - 1) + " queued";
            } else if constexpr (std::is_same_v<T, push_outcome::Filtered>) {
                return "Clipboard filtered: " + o.reason;
            } else if constexpr (std::is_same_v<T, push_outcome::Dropped>) {
                return base + (o.oldest ? " \xC2\xB7 queue full \xE2\x80\x94 dropped oldest" : " \xC2\xB7 queue full \xE2\x80\x94 dropped newest");
            } else {
                return base + " \xC2\xB7 coalesced into queue head";
            }
        },
        outcome);
}

std::string clipboard_too_large_text(RefusedTextSize const& size)
{
    // Tenths of a megabyte (10^6 bytes), rounded down: a text just over the
    // bound never reads as the bound itself.
    std::uint64_t const tenths = size.bytes / 100'000;
    return "Clipboard text too large (" + std::string(size.at_least ? "over " : "") + std::to_string(tenths / 10) + "."
        + std::to_string(tenths % 10) + " MB); not read";
}

ClipboardPollerContext make_clipboard_poller_context(
    std::shared_ptr<EventEmitter> app, AppState const& state, std::vector<std::string> suppressed_owners)
{
    return ClipboardPollerContext { std::move(app), std::move(suppressed_owners), state.ctx.speaking,
        state.ctx.status_text, state.ctx.paused, state.queue, state.monitoring, state.ctx.sent_status,
        state.ctx.changes };
}

ClipboardPoller::ClipboardPoller(ClipboardPollerContext context, ClipboardReader& reader)
    : m_context(std::move(context))
    , m_reader(reader)
{
}

void ClipboardPoller::start()
{
    m_last_text = m_reader.read_clipboard_text().value_or(std::string());
}

void ClipboardPoller::cycle()
{
    auto& c = m_context;
    if (!c.monitoring->load())
        return;
    auto read = m_reader.read_clipboard_text();

    // Sends the status just written, with the queue's length after it.
    auto send = [&](std::string status, bool with_queue_event) {
        std::uint64_t depth = c.queue->len();
        send_status(*c.app, *c.sent_status, *c.changes,
            StatusPayload { std::move(status), c.speaking->load(), c.paused->load(), c.monitoring->load(), depth },
            with_queue_event);
    };

    if (!read && read.error() == ClipboardReadError::TooLarge) {
        // Told once for the copy: a reader that cannot tell a change refuses
        // the same text at every read, where one that can gives Unchanged
        // after the first refusal.
        RefusedTextSize const size = m_reader.refused_text_size();
        if (m_refused == size)
            return;
        if (is_suppressed_owner(c.suppressed_owners, m_reader.clipboard_owner_path()))
            return;
        m_refused = size;
        std::string status = clipboard_too_large_text(size);
        c.status_text->with_locked([&](std::string& s) { s = status; });
        send(std::move(status), false);
        return;
    }
    m_refused.reset();
    if (!read || read->empty() || *read == m_last_text)
        return;
    if (is_suppressed_owner(c.suppressed_owners, m_reader.clipboard_owner_path()))
        return;
    m_last_text = *read;

    std::string text = repair_cp437_mojibake(*read);
    bool fixed = text != *read;

    if (looks_like_secret(text)) {
        std::string status = "Skipped \xE2\x80\x94 looks like a secret";
        c.status_text->with_locked([&](std::string& s) { s = status; });
        send(std::move(status), false);
        return;
    }
    std::size_t chars = utf8::count_chars(text);
    std::string status = push_with_status(*c.queue, *c.status_text,
        SpeechItem { std::move(text), Clock::now(), ItemSource::Clipboard },
        [&](PushOutcome const& outcome) { return clipboard_status_text(outcome, chars, fixed); });
    send(std::move(status), true);
}

void ClipboardPoller::run(std::stop_token stop, ClipboardPollIntervals intervals)
{
    std::stop_callback wake(stop, [this] { m_reader.interrupt_wait(); });
    std::mutex mutex;
    std::condition_variable_any timer;
    while (!stop.stop_requested()) {
        // Asked each time: the reader stops being told of changes when it
        // loses its connection or when a read found the owner silent.
        // Noted before monitoring is looked at: a switch made after the look
        // moves the count and ends the wait below at once.
        std::uint64_t const seen = m_context.changes ? m_context.changes->count() : 0;
        bool const monitoring = m_context.monitoring->load();
        if (monitoring && m_reader.notifies_changes()) {
            m_reader.wait_for_change(intervals.watched);
        } else if (!monitoring && m_context.changes) {
            // Nothing is read until watching is switched on again, and the
            // switch writes the status, which the program signals.
            m_context.changes->wait_past_for(seen, stop, intervals.watched);
        } else {
            std::unique_lock lock(mutex);
            timer.wait_for(lock, stop, intervals.unwatched, [] { return false; });
        }
        if (stop.stop_requested())
            return;
        cycle();
    }
}

void run_clipboard_poller(ClipboardPollerContext context)
{
    // The reader belongs to this thread: on X11 it holds its own display
    // connection.
    auto reader = open_clipboard_reader();
    ClipboardPoller poller(std::move(context), *reader);
    poller.start();
    // The thread lives as long as the process; nothing asks it to stop.
    for (;;)
        poller.run(std::stop_token {});
}
