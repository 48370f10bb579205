#include "app_state.h"

#include <utility>

#include "scheduler.h"

SpeechContext clone_speech_context(SpeechContext const& ctx)
{
    // Every member is either a value (copied) or a shared handle (shared);
    // the struct's copy does exactly that.
    return ctx;
}

SpeechContext make_speech_context(Config const& config, std::string first_status_text)
{
    SpeechContext ctx;
    ctx.voice_id = config.voice_id;
    ctx.model_id = config.model_id;
    ctx.llm_rewriter = config.llm_rewriter;
    ctx.api_key = config.api_key;
    ctx.rewrite_cache = std::make_shared<RewriteCache>(config.llm_rewriter.cache_size);
    ctx.speaking = std::make_shared<Flag>(false);
    ctx.paused = std::make_shared<Flag>(false);
    ctx.pause_started = std::make_shared<Guarded<std::optional<Instant>>>();
    ctx.current_sink = std::make_shared<Guarded<std::optional<SinkHandle>>>();
    ctx.status_text = std::make_shared<Guarded<std::string>>(std::move(first_status_text));
    ctx.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx.playback_start = std::make_shared<Guarded<std::optional<Instant>>>();
    ctx.word_timings = std::make_shared<Guarded<std::vector<WordTiming>>>();
    ctx.display_text = std::make_shared<Guarded<std::string>>();
    ctx.speed = config.speed;
    ctx.stability = config.stability;
    ctx.similarity_boost = config.similarity_boost;
    ctx.bypass_rewriter = config.direct_channel.bypass_rewriter;
    ctx.current_guard = std::make_shared<std::mutex>();

    ctx.changes = std::make_shared<ChangeSignal>();
    ctx.sent_status = std::make_shared<SentStatus>();
    ctx.speaking->notify_on_write(ctx.changes);
    ctx.paused->notify_on_write(ctx.changes);
    ctx.status_text->notify_on_write(ctx.changes);
    ctx.display_text->notify_on_write(ctx.changes);
    ctx.word_timings->notify_on_write(ctx.changes);
    ctx.playback_start->notify_on_write(ctx.changes);
    ctx.pause_started->notify_on_write(ctx.changes);
    return ctx;
}

AppState make_app_state(SpeechContext const& ctx, Shared<SpeechQueue> queue, Shared<std::atomic<bool>> monitoring)
{
    queue->notify_changes_to(ctx.changes);
    return AppState { clone_speech_context(ctx), std::move(queue), std::move(monitoring) };
}
