#include "commands.h"

#include "playback.h"
#include "scheduler.h"
#include "state_watcher.h"
#include "util/json_writer.h"

namespace {

// Status writes from commands and shortcuts are skipped when the status
// lock was abandoned; the rest of the action goes ahead.
void set_status(AppState& state, std::string text)
{
    state.ctx.status_text->with_locked_unless_poisoned([&](std::string& s) { s = std::move(text); });
}

void clear_pause(AppState& state)
{
    state.ctx.paused->store(false);
    state.ctx.pause_started->with_locked([](std::optional<Instant>& p) { p.reset(); });
}

std::uint64_t clear_and_stop(AppState& state)
{
    std::uint64_t n = state.queue->clear();
    clear_pause(state);
    stop_current_audio(state.ctx.speaking, state.ctx.current_sink);
    set_status(state, n > 0 ? "Stopped; cleared " + std::to_string(n) + " queued" : std::string("Stopped"));
    return n;
}

void with_published_sink(AppState& state, void (AudioSink::*action)())
{
    state.ctx.current_sink->with_locked_unless_poisoned([&](std::optional<SinkHandle>& sink) {
        if (sink && *sink)
            ((**sink).*action)();
    });
}

}

bool toggle_pause(AppState& state)
{
    auto& ctx = state.ctx;
    if (!ctx.speaking->load())
        return false;
    if (!ctx.paused->load()) {
        Instant now = Clock::now();
        ctx.pause_started->with_locked([&](std::optional<Instant>& p) { p = now; });
        ctx.paused->store(true);
        with_published_sink(state, &AudioSink::pause);
        set_status(state, "Paused");
        return true;
    }
    // Moving the playback start by the paused span keeps word positions on
    // the audio: they count playing time only. pause_started is held while
    // playback_start is taken; nothing takes the two the other way round.
    // The shift and the end of the pause are one step: a speech thread that
    // publishes its sink in between would otherwise see the pause under way,
    // take its beginning as the playback start, and never have it shifted.
    ctx.pause_started->with_locked([&](std::optional<Instant>& started) {
        if (!started)
            return;
        auto paused_for = Clock::now() - *started;
        ctx.playback_start->with_locked_unless_poisoned([&](std::optional<Instant>& start) {
            if (start)
                *start += paused_for;
        });
        started.reset();
    });
    ctx.paused->store(false);
    with_published_sink(state, &AudioSink::resume);
    set_status(state, "Speaking...");
    return false;
}

std::string command_stop(AppState& state)
{
    clear_pause(state);
    stop_current_audio(state.ctx.speaking, state.ctx.current_sink);
    set_status(state, "Speech stopped");
    return "null";
}

std::string command_toggle_pause(AppState& state)
{
    return toggle_pause(state) ? "true" : "false";
}

std::string command_clear_queue(AppState& state)
{
    return std::to_string(clear_and_stop(state));
}

std::string command_get_snapshot(AppState& state)
{
    auto const& ctx = state.ctx;
    std::uint64_t depth = state.queue->len();
    auto status = read_or_empty(*ctx.status_text);
    auto body = read_or_empty(*ctx.display_text);
    auto words = read_or_empty(*ctx.word_timings);
    auto index = current_word_index(ctx.playback_start, ctx.pause_started, words);
    bool speaking = ctx.speaking->load();
    bool paused = ctx.paused->load();
    bool monitoring = state.monitoring->load();

    JsonWriter w;
    w.begin_object()
        .key("statusText").value(status)
        .key("speaking").value(speaking)
        .key("paused").value(paused)
        .key("monitoring").value(monitoring)
        .key("queueDepth").value(depth)
        .key("bodyText").value(body);
    write_words_field(w, words);
    w.key("currentIdx");
    if (index)
        w.value(static_cast<std::uint64_t>(*index));
    else
        w.null();
    w.end_object();
    return w.take();
}

std::optional<std::string> handle_command(std::string_view name, AppState& state)
{
    if (name == "stop")
        return command_stop(state);
    if (name == "toggle_pause")
        return command_toggle_pause(state);
    if (name == "clear_queue")
        return command_clear_queue(state);
    if (name == "get_snapshot")
        return command_get_snapshot(state);
    return std::nullopt;
}

void on_hotkey(AppState& state, bool is_escape)
{
    if (is_escape) {
        clear_and_stop(state);
        return;
    }
    if (state.ctx.speaking->load()) {
        clear_pause(state);
        stop_current_audio(state.ctx.speaking, state.ctx.current_sink);
        return;
    }
    bool was_on = state.monitoring->load();
    state.monitoring->store(!was_on);
    set_status(state, was_on ? "Paused (Ctrl+Shift+S to resume)" : "Watching clipboard...");
}

void on_shortcut_event(ShortcutHandlerState& handler, Shortcut const& shortcut, bool pressed)
{
    if (!pressed)
        return;
    if (handler.hotkey && *handler.hotkey == shortcut)
        on_hotkey(handler.state, false);
    else if (shortcut == handler.escape)
        on_hotkey(handler.state, true);
}
