#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app_state.h"
#include "guarded.h"
#include "platform/event_emitter.h"
#include "tts_client.h"
#include "util/json_writer.h"

struct DisplayTextPayload {
    std::string text;
};

struct StatusPayload {
    std::string text;
    bool speaking { false };
    bool paused { false };
    bool monitoring { false };
    std::uint64_t queue_depth { 0 };
};

struct QueuePayload {
    std::uint64_t depth { 0 };
};

struct PlaybackPositionPayload {
    std::vector<WordTiming> words;
    std::optional<std::uint64_t> current_idx;
    std::uint64_t total_ms { 0 };
};

std::string to_json(DisplayTextPayload const&);
std::string to_json(StatusPayload const&);
std::string to_json(QueuePayload const&);
std::string to_json(PlaybackPositionPayload const&);

// Writes the member "words" (the array of word objects) into the object
// being written.
void write_words_field(JsonWriter& object, std::vector<WordTiming> const& words);

// A copy of a shared value for the page; a value behind an abandoned lock
// reads as empty.
template<typename T>
T read_or_empty(Guarded<T> const& guarded)
{
    return guarded.read_unless_poisoned([](T const& value) { return value; }).value_or(T {});
}

// As read_or_empty, with the version the value had when read.
template<typename T>
std::pair<T, std::uint64_t> read_or_empty_with_version(Guarded<T> const& guarded)
{
    auto [value, version] = guarded.read_with_version_unless_poisoned([](T const& value) { return value; });
    return { std::move(value).value_or(T {}), version };
}

void emit_status_changed(EventEmitter& app, StatusPayload payload);
void emit_queue_changed(EventEmitter& app, std::uint64_t depth);

// Sends status-changed, then queue-changed with the same depth when
// `with_queue_event`, for a sender other than the watcher (the clipboard
// poller): always, recorded in `sent` as what the page got last. The watcher
// is told, so that it corrects the page should the state have moved on
// before this send.
void send_status(EventEmitter& app, SentStatus& sent, ChangeSignal& changes, StatusPayload payload, bool with_queue_event);

// What the watcher last sent, with the versions of the shared display text
// and word list it was read from: while a version stays the same, the value
// is neither copied nor compared again. The status it compares with is the
// shared SentStatus, which other senders update too.
struct LastEmitted {
    std::string display_text;
    std::optional<std::uint64_t> current_index;
    std::vector<WordTiming> words;
    std::uint64_t display_text_version { 0 };
    std::uint64_t words_version { 0 };
};

// One comparison of the shared state against `last`, sending what changed.
void state_watcher_cycle(EventEmitter& app, AppState const& state, LastEmitted& last);

// The watcher's loop until `stop`: `step` (the 50 ms sleep), then a cycle.
// While nothing speaks and no word is current, nothing changes with time:
// the loop then waits for the state's change signal before its next step.
// Tests give a step that returns at once and count the cycles by it.
void watch_state(EventEmitter& app, AppState const& state, std::function<void()> const& step, std::stop_token stop);

// The "state-watcher" thread body: watch_state with a 50 ms step, forever.
[[noreturn]] void run_state_watcher(std::shared_ptr<EventEmitter> app, AppState state);
