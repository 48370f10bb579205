#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "change_signal.h"
#include "config.h"
#include "guarded.h"
#include "platform/audio.h"
#include "rewrite_cache.h"
#include "tts_client.h"

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

template<typename T>
using Shared = std::shared_ptr<T>;

// An on/off value shared between threads whose writes can be told to a
// ChangeSignal, as Guarded's are.
class Flag {
public:
    explicit Flag(bool value = false)
        : m_value(value)
    {
    }
    Flag(Flag const&) = delete;
    Flag& operator=(Flag const&) = delete;

    // Called before the flag is shared with other threads.
    void notify_on_write(std::shared_ptr<ChangeSignal> signal) { m_signal = std::move(signal); }

    bool load() const { return m_value.load(); }
    void store(bool value)
    {
        m_value.store(value);
        if (m_signal)
            m_signal->notify();
    }

    // For readers that take a plain atomic flag.
    operator std::atomic<bool> const&() const { return m_value; }

private:
    std::atomic<bool> m_value;
    std::shared_ptr<ChangeSignal> m_signal;
};

using SharedFlag = Shared<Flag>;
using SharedCounter = Shared<std::atomic<std::uint64_t>>;
using SharedText = Shared<Guarded<std::string>>;
using SharedInstant = Shared<Guarded<std::optional<Instant>>>;
using SharedWords = Shared<Guarded<std::vector<WordTiming>>>;
using SharedSink = Shared<Guarded<std::optional<SinkHandle>>>;

class SpeechQueue;

// What the page was last sent by status-changed. The state watcher and the
// clipboard poller both send the status; every send goes through this record
// and happens under its lock, so the record holds what the page got last
// whoever sent it, and the watcher corrects a page that another sender left
// on an older value. The sending itself is the state watcher's.
struct SentStatus {
    std::mutex mutex;
    std::string text;
    bool speaking { false };
    bool paused { false };
    std::uint64_t queue_depth { 0 };
    // Test seam: runs when a sender other than the watcher is about to send,
    // before it takes the lock.
    std::function<void()> before_other_send;
};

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

    // Told of every write to what the state watcher compares: the status
    // and display texts, the word list, the playback start and pause start,
    // the speaking and paused flags, the speech queue and the sent status.
    Shared<ChangeSignal> changes;
    Shared<SentStatus> sent_status;
};

struct AppState {
    SpeechContext ctx;
    Shared<SpeechQueue> queue;
    // Sent with the status, never compared: a plain atomic, not a Flag.
    Shared<std::atomic<bool>> monitoring;
};

SpeechContext clone_speech_context(SpeechContext const&);

// Builds the speech context from the final configuration: its settings
// copied, a fresh shared handle for each value (nothing speaking, no pause,
// an empty word list and display text), the rewrite cache, and the first
// status text as the initial status.
SpeechContext make_speech_context(Config const&, std::string first_status_text);

// A fresh AppState sharing `queue` and `monitoring`; the queue's changes are
// told to the context's change signal.
AppState make_app_state(SpeechContext const&, Shared<SpeechQueue> queue, Shared<std::atomic<bool>> monitoring);
