#include "rewrite_paths.h"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "llm_rewriter.h"
#include "playback.h"
#include "util/log.h"
#include "util/utf8.h"

namespace {

constexpr auto wait_step = std::chrono::milliseconds(50);

using GuardLock = std::unique_lock<std::mutex>;

// The currency guard serialises "is this item still current?" with the
// writes that test guards, against a start of newer speech on another
// thread (start_speaking takes it too).
GuardLock hold_currency(Shared<std::mutex> const& guard)
{
    return guard ? GuardLock(*guard) : GuardLock();
}

bool is_current(FullRewriteJob const& job)
{
    return job.generation->load() == job.gen;
}

// A rewrite thread fails where it meets an abandoned lock; its top level
// ends it there.
template<typename T, typename V>
void write(Shared<Guarded<T>> const& target, V&& value)
{
    target->with_locked_or_throw([&](T& held) { held = std::forward<V>(value); });
}

void clear_words(SharedWords const& words)
{
    words->with_locked_or_throw([](std::vector<WordTiming>& list) { list.clear(); });
}

// Called with the currency guard held and the item current. Starts the
// speech of `text` as start_speaking does (the published sink stopped, the
// playback start and the words reset, a new generation, "Speaking...", a
// speech thread), except that the speaking flag is left set all the way:
// start_speaking clears it before it sets it again, and the speech worker,
// which takes the next item as soon as it sees the flag clear, could slip
// in between the rewrite and its speech.
void hand_over_to_speech(FullRewriteJob const& job, std::string text)
{
    auto taken = job.current_sink->with_locked_or_throw([](std::optional<SinkHandle>& held) {
        std::optional<SinkHandle> out;
        out.swap(held);
        return out;
    });
    if (taken && *taken)
        (*taken)->stop();
    write(job.playback_start, std::nullopt);
    clear_words(job.word_timings);
    std::uint64_t const gen = job.generation->fetch_add(1) + 1;
    write(job.status_text, "Speaking...");

    SpeakJob speech {
        job.api_key,
        std::move(text),
        job.voice_id,
        job.model_id,
        job.generation,
        job.speaking,
        job.word_timings,
        job.status_text,
        job.current_sink,
        job.playback_start,
        job.pause_started,
        job.speed,
        job.stability,
        job.similarity_boost,
        gen,
        job.current_guard,
    };
    std::thread(run_speak_job, std::move(speech)).detach();
}

// The ending of a stopped single-shot rewrite; guard held, item current.
void end_cancelled(FullRewriteJob const& job)
{
    write(job.status_text, "Rewrite cancelled");
    job.speaking->store(false);
}

void run_single(FullRewriteJob& job)
{
    StatusCurrency const currency { job.generation, job.gen, job.current_guard };
    auto rewritten = rewrite_full(job.llm, job.text, *job.cache, job.status_text, *job.speaking, &currency);

    auto guard = hold_currency(job.current_guard);
    // Stopped and followed by a newer item: everything shared is the newer
    // item's now.
    if (!is_current(job))
        return;
    // A stop that came after the last read is honoured too: nothing more is
    // spoken for a stopped item.
    if (!job.speaking->load() || (!rewritten && rewritten.error().kind == RewriteError::Kind::Cancelled)) {
        end_cancelled(job);
        return;
    }
    if (rewritten) {
        write(job.display_text, *rewritten);
        hand_over_to_speech(job, std::move(*rewritten));
        return;
    }
    std::string const why = rewritten.error().text();
    log_line("speak_rewritten_full: rewrite failed (" + why + "), falling back");
    write(job.status_text, "Rewriter fallback: " + why);
    write(job.display_text, job.text);
    hand_over_to_speech(job, job.text);
}

void run_chunked(ChunkedRewriteJob& job)
{
    auto fail_to_start = [&](char const* status) {
        auto guard = hold_currency(job.current_guard);
        if (!is_current(job))
            return;
        write(job.status_text, status);
        job.speaking->store(false);
    };
    auto opened = ItemOutput::open(job.gen);
    if (!opened) {
        fail_to_start("No audio output device");
        return;
    }
    std::optional<ItemOutput> device(std::move(*opened));
    auto created = device->device().create_sink();
    if (!created) {
        fail_to_start("Failed to create audio sink");
        return;
    }
    SinkHandle sink = *created;
    {
        auto guard = hold_currency(job.current_guard);
        if (!is_current(job))
            return;
        write(job.current_sink, sink);
        // A pause pressed before the sink was published found no sink to
        // hold; the sink starts paused then, as ordinary speech does. Decided
        // under pause_started after the sink is published, so that a pause
        // pressed now either is seen here or finds the published sink, and a
        // resume either comes first (no pause seen) or finds the sink to
        // resume.
        job.pause_started->with_locked_or_throw([&](std::optional<Instant>& paused_at) {
            if (paused_at)
                sink->pause();
        });
    }

    std::expected<std::string, RewriteError> rewritten;
    {
        ChunkContext const context {
            job.api_key,
            job.voice_id,
            job.model_id,
            job.generation,
            job.speaking,
            sink,
            std::make_shared<Guarded<bool>>(true),
            job.playback_start,
            job.pause_started,
            job.display_text,
            std::make_shared<Guarded<std::uint64_t>>(0),
            job.word_timings,
            job.status_text,
            job.gen,
            job.speed,
            job.stability,
            job.similarity_boost,
            job.current_guard,
        };
        StatusCurrency const currency { job.generation, job.gen, job.current_guard };
        rewritten = rewrite_streaming(
            job.llm, job.text, *job.cache, job.status_text, *job.speaking,
            [&](std::string sentence) { return dispatch_sentence(context, std::move(sentence)); }, &currency);
    }

    if (rewritten) {
        // A paused sink still holds its sound, so a pause prolongs the wait.
        while (!sink->is_empty() && job.speaking->load() && is_current(job))
            std::this_thread::sleep_for(wait_step);
        bool const lost = sink->output_lost();
        sink->stop();
        {
            auto guard = hold_currency(job.current_guard);
            if (!is_current(job))
                return;
            write(job.current_sink, std::nullopt);
            write(job.status_text, ending_status(job.speaking->load(), lost));
            write(job.playback_start, std::nullopt);
        }
        // The output closes, and is given up, before the next item may start.
        created->reset();
        sink.reset();
        device.reset();
        auto guard = hold_currency(job.current_guard);
        if (is_current(job))
            job.speaking->store(false);
        return;
    }

    auto guard = hold_currency(job.current_guard);
    bool const lost = sink->output_lost();
    sink->stop();
    if (!is_current(job))
        return;
    if (rewritten.error().kind == RewriteError::Kind::Cancelled || !job.speaking->load()) {
        write(job.current_sink, std::nullopt);
        write(job.status_text, "Rewrite cancelled");
        write(job.playback_start, std::nullopt);
        job.speaking->store(false);
        return;
    }
    // The output went away under the stream: the text as it came in would
    // find no output either (or a new one, from its start, after sentences
    // already heard), so the item ends here, as a missing device ends it.
    if (lost) {
        write(job.current_sink, std::nullopt);
        write(job.playback_start, std::nullopt);
        write(job.status_text, audio_output_lost);
        job.speaking->store(false);
        return;
    }
    std::string const why = rewritten.error().text();
    log_line("speak_chunked: rewrite failed (" + why + "), falling back");
    write(job.current_sink, std::nullopt);
    clear_words(job.word_timings);
    write(job.playback_start, std::nullopt);
    write(job.status_text, "Rewriter fallback: " + why);
    // The text as it came in is spoken from its start as a normal item, so
    // the page shows it in place of the rewritten sentences its words would
    // no longer match.
    write(job.display_text, job.text);
    hand_over_to_speech(job, job.text);
}

// Runs a rewrite thread's body; the thread is detached, so a failure (an
// abandoned lock) ends it here with one line rather than ending the process.
template<typename Body>
void run_detached(char const* name, Body&& body)
{
    try {
        body();
    } catch (std::exception const& e) {
        log_line(std::string(name) + ": failed (" + e.what() + ")");
    }
}

FullRewriteJob make_job(std::string text, LlmRewriter llm, Shared<RewriteCache> cache, std::string api_key,
    std::string voice_id, std::string model_id, double speed, double stability, double similarity_boost,
    SharedFlag speaking, SharedSink current_sink, SharedText status_text, SharedCounter generation,
    SharedInstant playback_start, SharedInstant pause_started, SharedWords word_timings, SharedText display_text,
    Shared<std::mutex> current_guard,
    std::uint64_t gen)
{
    FullRewriteJob job;
    job.text = std::move(text);
    job.llm = std::move(llm);
    job.cache = std::move(cache);
    job.api_key = std::move(api_key);
    job.voice_id = std::move(voice_id);
    job.model_id = std::move(model_id);
    job.status_text = std::move(status_text);
    job.speaking = std::move(speaking);
    job.display_text = std::move(display_text);
    job.current_sink = std::move(current_sink);
    job.generation = std::move(generation);
    job.playback_start = std::move(playback_start);
    job.pause_started = std::move(pause_started);
    job.word_timings = std::move(word_timings);
    job.speed = speed;
    job.stability = stability;
    job.similarity_boost = similarity_boost;
    job.gen = gen;
    job.current_guard = std::move(current_guard);
    return job;
}

bool is_diagram_character(char32_t c)
{
    return (c >= 0x2500 && c <= 0x257F) || (c >= 0x2190 && c <= 0x21FF);
}

}

LlmRewriter clone_llm_rewriter(LlmRewriter const& settings)
{
    return settings;
}

void spawn_single_rewrite(std::string text, LlmRewriter llm, Shared<RewriteCache> cache, std::string api_key,
    std::string voice_id, std::string model_id, double speed, double stability, double similarity_boost,
    SharedFlag speaking, SharedSink current_sink, SharedText status_text, SharedCounter generation,
    SharedInstant playback_start, SharedInstant pause_started, SharedWords word_timings, SharedText display_text,
    Shared<std::mutex> current_guard)
{
    std::uint64_t gen = 0;
    {
        // The single-shot rewrite draws a generation number of its own. A
        // speech thread of the previous item that is still finishing after a
        // stop is then stale, and can neither clear this rewrite's flag nor
        // overwrite its status; and this rewrite can tell when a newer item
        // has started after a stop. Audio, the word list and the sink are left
        // as they are; the playback start is cleared, which that stale thread
        // would have done had it still been current.
        auto guard = hold_currency(current_guard);
        speaking->store(true);
        gen = generation->fetch_add(1) + 1;
        write(playback_start, std::nullopt);
        write(status_text, "Rewriting...");
    }
    std::thread(speak_rewritten_full,
        make_job(std::move(text), std::move(llm), std::move(cache), std::move(api_key), std::move(voice_id),
            std::move(model_id), speed, stability, similarity_boost, std::move(speaking), std::move(current_sink),
            std::move(status_text), std::move(generation), std::move(playback_start), std::move(pause_started),
            std::move(word_timings),
            std::move(display_text), std::move(current_guard), gen))
        .detach();
}

void spawn_chunked_rewrite(std::string text, LlmRewriter llm, Shared<RewriteCache> cache, std::string api_key,
    std::string voice_id, std::string model_id, double speed, double stability, double similarity_boost,
    SharedFlag speaking, SharedSink current_sink, SharedText status_text, SharedCounter generation,
    SharedInstant playback_start, SharedInstant pause_started, SharedWords word_timings, SharedText display_text,
    Shared<std::mutex> current_guard)
{
    std::uint64_t gen = 0;
    {
        // The same start as start_speaking's, under the same guard.
        auto guard = hold_currency(current_guard);
        stop_current_audio(speaking, current_sink);
        write(playback_start, std::nullopt);
        clear_words(word_timings);
        speaking->store(true);
        gen = generation->fetch_add(1) + 1;
        write(status_text, "Rewriting + speaking...");
    }
    std::thread(speak_chunked,
        make_job(std::move(text), std::move(llm), std::move(cache), std::move(api_key), std::move(voice_id),
            std::move(model_id), speed, stability, similarity_boost, std::move(speaking), std::move(current_sink),
            std::move(status_text), std::move(generation), std::move(playback_start), std::move(pause_started),
            std::move(word_timings),
            std::move(display_text), std::move(current_guard), gen))
        .detach();
}

void speak_rewritten_full(FullRewriteJob job)
{
    run_detached("speak_rewritten_full", [&] { run_single(job); });
}

void speak_chunked(ChunkedRewriteJob job)
{
    run_detached("speak_chunked", [&] { run_chunked(job); });
}

bool rewrite_triggered(std::string_view text, LlmRewriter const& settings)
{
    if (settings.inject_expression_tags || settings.pirate_mode)
        return true;
    // Three backticks in a row are not a trigger: the clean-up has already
    // removed code blocks and every backtick outside square brackets, so such
    // a run can only be literal bracketed text, which is no code to
    // summarize and would cost a request for nothing.
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_diagram_character(utf8::decode_at(text, i)))
            return true;
    }
    return false;
}

bool try_rewrite_route(SpeechContext& ctx, std::string const& cleaned, ItemSource source)
{
    LlmRewriter const& llm = ctx.llm_rewriter;
    if (source != ItemSource::Clipboard && ctx.bypass_rewriter)
        return false;
    if (!llm.enabled || !llm.anthropic_api_key || !ctx.api_key)
        return false;
    if (utf8::count_chars(cleaned) > llm.max_input_chars)
        return false;
    if (!rewrite_triggered(cleaned, llm))
        return false;

    RewriteCacheKey const key = rewrite_cache_key(cleaned, llm);
    if (auto cached = ctx.rewrite_cache->get(key)) {
        ctx.display_text->with_locked_or_throw([&](std::string& display) { display = *cached; });
        start_speaking(std::move(*cached), *ctx.api_key, ctx.voice_id, ctx.model_id, ctx.speed, ctx.stability,
            ctx.similarity_boost, ctx.speaking, ctx.current_sink, ctx.status_text, ctx.generation, ctx.playback_start,
            ctx.pause_started, ctx.word_timings, ctx.current_guard);
        return true;
    }

    auto const spawn = cleaned.size() < llm.min_chunked_chars ? spawn_single_rewrite : spawn_chunked_rewrite;
    spawn(cleaned, clone_llm_rewriter(llm), ctx.rewrite_cache, *ctx.api_key, ctx.voice_id, ctx.model_id, ctx.speed,
        ctx.stability, ctx.similarity_boost, ctx.speaking, ctx.current_sink, ctx.status_text, ctx.generation,
        ctx.playback_start, ctx.pause_started, ctx.word_timings, ctx.display_text, ctx.current_guard);
    return true;
}
