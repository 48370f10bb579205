#include "state_watcher.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "playback.h"
#include "scheduler.h"

std::string to_json(DisplayTextPayload const& p)
{
    JsonWriter w;
    w.begin_object().key("text").value(p.text).end_object();
    return w.take();
}

std::string to_json(StatusPayload const& p)
{
    JsonWriter w;
    w.begin_object()
        .key("text").value(p.text)
        .key("speaking").value(p.speaking)
        .key("paused").value(p.paused)
        .key("monitoring").value(p.monitoring)
        .key("queueDepth").value(p.queue_depth)
        .end_object();
    return w.take();
}

std::string to_json(QueuePayload const& p)
{
    JsonWriter w;
    w.begin_object().key("depth").value(p.depth).end_object();
    return w.take();
}

namespace {

// `words` is null when the page already has the list: the member is then
// left out, so that a word step costs the same whatever the list's length.
std::string position_json(std::vector<WordTiming> const* words, std::optional<std::uint64_t> index, std::uint64_t total_ms)
{
    JsonWriter w;
    w.begin_object();
    if (words)
        write_words_field(w, *words);
    w.key("currentIdx");
    if (index)
        w.value(*index);
    else
        w.null();
    w.key("totalMs").value(total_ms).end_object();
    return w.take();
}

}

std::string to_json(PlaybackPositionPayload const& p)
{
    return position_json(&p.words, p.current_idx, p.total_ms);
}

void write_words_field(JsonWriter& object, std::vector<WordTiming> const& words)
{
    object.key("words").begin_array();
    for (auto const& word : words)
        object.begin_object().key("word").value(word.word).key("startMs").value(word.start_ms).end_object();
    object.end_array();
}

void emit_status_changed(EventEmitter& app, StatusPayload payload)
{
    app.emit("status-changed", to_json(payload));
}

void emit_queue_changed(EventEmitter& app, std::uint64_t depth)
{
    app.emit("queue-changed", to_json(QueuePayload { depth }));
}

void send_status(EventEmitter& app, SentStatus& sent, ChangeSignal& changes, StatusPayload payload, bool with_queue_event)
{
    if (sent.before_other_send)
        sent.before_other_send();
    {
        // Sent under the record's lock: the record and the order in which
        // the page gets the events cannot part.
        std::lock_guard lock(sent.mutex);
        sent.text = payload.text;
        sent.speaking = payload.speaking;
        sent.paused = payload.paused;
        sent.queue_depth = payload.queue_depth;
        std::uint64_t depth = payload.queue_depth;
        emit_status_changed(app, std::move(payload));
        if (with_queue_event)
            emit_queue_changed(app, depth);
    }
    changes.notify();
}

void state_watcher_cycle(EventEmitter& app, AppState const& state, LastEmitted& last)
{
    auto const& ctx = state.ctx;

    // The display text can be very large: it is copied and compared only
    // after a write, never every cycle.
    if (ctx.display_text->version() != last.display_text_version) {
        auto [display, version] = read_or_empty_with_version(*ctx.display_text);
        last.display_text_version = version;
        if (display != last.display_text) {
            last.display_text = display;
            app.emit("display-text-changed", to_json(DisplayTextPayload { std::move(display) }));
        }
    }

    auto status = read_or_empty(*ctx.status_text);
    bool speaking = ctx.speaking->load();
    bool paused = ctx.paused->load();
    std::uint64_t depth = state.queue->len();
    {
        auto& sent = *ctx.sent_status;
        std::lock_guard lock(sent.mutex);
        if (status != sent.text || speaking != sent.speaking || paused != sent.paused || depth != sent.queue_depth) {
            bool monitoring = state.monitoring->load();
            emit_status_changed(app, StatusPayload { status, speaking, paused, monitoring, depth });
            emit_queue_changed(app, depth);
            sent.text = std::move(status);
            sent.speaking = speaking;
            sent.paused = paused;
            sent.queue_depth = depth;
        }
    }

    // A written word list is a new list, even with the same length: the
    // next item's words must replace the last item's on the page. The list
    // is copied only after a write; the index is computed on that copy.
    bool new_list = false;
    if (ctx.word_timings->version() != last.words_version) {
        auto [words, version] = read_or_empty_with_version(*ctx.word_timings);
        last.words_version = version;
        last.words = std::move(words);
        new_list = true;
    }
    std::optional<std::uint64_t> index;
    if (auto i = current_word_index(ctx.playback_start, ctx.pause_started, last.words))
        index = *i;
    if (new_list || index != last.current_index) {
        std::uint64_t total = last.words.empty() ? 0 : last.words.back().start_ms;
        // Only a new list travels; an index that moved on within the list
        // goes alone.
        app.emit("playback-position-changed", position_json(new_list ? &last.words : nullptr, index, total));
        last.current_index = index;
    }
}

void watch_state(EventEmitter& app, AppState const& state, std::function<void()> const& step, std::stop_token stop)
{
    LastEmitted last;
    ChangeSignal const& changes = *state.ctx.changes;
    while (!stop.stop_requested()) {
        step();
        // Noted before the cycle reads anything: a write made during the
        // cycle moves the count and is looked at in the next one.
        std::uint64_t const seen = changes.count();
        state_watcher_cycle(app, state, last);
        // The word index moves with time while an item plays; otherwise
        // only a write can change what the page shows.
        bool const moving = state.ctx.speaking->load() || last.current_index.has_value();
        if (!moving)
            changes.wait_past(seen, stop);
    }
}

void run_state_watcher(std::shared_ptr<EventEmitter> app, AppState state)
{
    auto const step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    for (;;)
        watch_state(*app, state, step, std::stop_token());
}
