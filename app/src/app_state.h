#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "guarded.h"
#include "platform/audio.h"
#include "rewrite_cache.h"
#include "tts_client.h"

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

template<typename T>
using Shared = std::shared_ptr<T>;

using SharedFlag = Shared<std::atomic<bool>>;
using SharedCounter = Shared<std::atomic<std::uint64_t>>;
using SharedText = Shared<Guarded<std::string>>;
using SharedInstant = Shared<Guarded<std::optional<Instant>>>;
using SharedWords = Shared<Guarded<std::vector<WordTiming>>>;
using SharedSink = Shared<Guarded<std::optional<SinkHandle>>>;

class SpeechQueue;

// One holder's view of the speech state: settings copied, handles shared.
struct SpeechContext {
    std::string voice_id;
    std::string model_id;
    LlmRewriter llm_rewriter;
    std::optional<std::string> api_key;
    SharedFlag speaking;
    SharedSink current_sink;
    SharedText status_text;
    SharedCounter generation;
    SharedFlag paused;
    SharedInstant pause_started;
    SharedInstant playback_start;
    SharedWords word_timings;
    SharedText display_text;
    Shared<RewriteCache> rewrite_cache;
    double speed { 1.2 };
    double stability { 0.5 };
    double similarity_boost { 0.75 };
    bool bypass_rewriter { false };

    // Serialises "is this speech still current?" with the write it guards
    // against a newer start on another thread. start_speaking holds it while
    // it bumps the generation; a speech thread holds it from its check to the
    // end of its write. Always taken before any value lock.
    Shared<std::mutex> current_guard;
};

struct AppState {
    SpeechContext ctx;
    Shared<SpeechQueue> queue;
    SharedFlag monitoring;
};

SpeechContext clone_speech_context(SpeechContext const&);

// Builds the speech context from the final configuration: its settings
// copied, a fresh shared handle for each value (nothing speaking, no pause,
// an empty word list and display text), the rewrite cache, and the first
// status text as the initial status.
SpeechContext make_speech_context(Config const&, std::string first_status_text);

// A fresh AppState sharing `queue` and `monitoring`.
AppState make_app_state(SpeechContext const&, Shared<SpeechQueue> queue, SharedFlag monitoring);
