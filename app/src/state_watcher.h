#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_state.h"
#include "guarded.h"
#include "platform/event_emitter.h"
#include "playback.h"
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

// What the watcher last sent, with the versions of the shared display text
// and word list it was read from: while a version stays the same, the value
// is neither copied nor compared again.
struct LastEmitted {
    std::string display_text;
    std::string status_text;
    bool speaking { false };
    bool paused { false };
    std::uint64_t queue_depth { 0 };
    std::optional<std::uint64_t> current_index;
    std::vector<WordTiming> words;
    // Where the last index look-up in `words` ended.
    WordCursor word_cursor;
    std::uint64_t display_text_version { 0 };
    std::uint64_t words_version { 0 };
};

// One comparison of the shared state against `last`, sending what changed.
void state_watcher_cycle(EventEmitter& app, AppState const& state, LastEmitted& last);

// The "state-watcher" thread body: a cycle every 50 ms, forever.
[[noreturn]] void run_state_watcher(std::shared_ptr<EventEmitter> app, AppState state);
