#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "app_state.h"
#include "config.h"
#include "rewrite_cache.h"
#include "scheduler.h"

// The two rewrite-and-speak paths and the route that chooses between them.
//
// Both paths hold `speaking` set from their spawn until their end, or until
// their speech takes over, so that the speech worker waits for them. Both
// draw a generation number when they start: a path whose item has been
// superseded by a newer one writes nothing more to the shared state.

// What the single-shot thread needs; the handles are shared with the context.
struct FullRewriteJob {
    std::string text; // the cleaned text; also the fall-back text
    LlmRewriter llm;
    Shared<RewriteCache> cache;
    std::string api_key;
    std::string voice_id;
    std::string model_id;
    SharedText status_text;
    SharedFlag speaking;
    SharedText display_text;
    SharedSink current_sink;
    SharedCounter generation;
    SharedInstant playback_start;
    SharedWords word_timings;
    double speed { 1.2 };
    double stability { 0.5 };
    double similarity_boost { 0.75 };
    // The generation drawn when the rewrite started; the item is current
    // while `generation` still holds it.
    std::uint64_t gen { 0 };
    Shared<std::mutex> current_guard;
};

// The streaming thread's job: the same fields.
using ChunkedRewriteJob = FullRewriteJob;

// A field-by-field copy of the rewrite settings for a job.
LlmRewriter clone_llm_rewriter(LlmRewriter const& settings);

// Both spawns run on the speech worker's thread and start a detached thread.
void spawn_single_rewrite(std::string text, LlmRewriter llm, Shared<RewriteCache> cache, std::string api_key,
    std::string voice_id, std::string model_id, double speed, double stability, double similarity_boost,
    SharedFlag speaking, SharedSink current_sink, SharedText status_text, SharedCounter generation,
    SharedInstant playback_start, SharedWords word_timings, SharedText display_text, Shared<std::mutex> current_guard);

void spawn_chunked_rewrite(std::string text, LlmRewriter llm, Shared<RewriteCache> cache, std::string api_key,
    std::string voice_id, std::string model_id, double speed, double stability, double similarity_boost,
    SharedFlag speaking, SharedSink current_sink, SharedText status_text, SharedCounter generation,
    SharedInstant playback_start, SharedWords word_timings, SharedText display_text, Shared<std::mutex> current_guard);

// The thread bodies.
void speak_rewritten_full(FullRewriteJob job);
void speak_chunked(ChunkedRewriteJob job);

// Whether a text calls for a rewrite under these settings: expression tags
// or pirate mode, or a Box Drawing (U+2500..257F) or Arrows (U+2190..21FF)
// character.
bool rewrite_triggered(std::string_view text, LlmRewriter const& settings);

// Offers a cleaned item to the rewrite stage. True when the stage has taken
// it (a cached rewrite is being spoken or a rewrite thread was started);
// false when the item is to be spoken as it is.
bool try_rewrite_route(SpeechContext& ctx, std::string const& cleaned, ItemSource source);
