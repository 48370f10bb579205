// From the moment the first complete sentence of a streamed rewrite leaves
// the (loopback) Anthropic stand-in to the moment its synthesis request
// reaches the (loopback) ElevenLabs stand-in: reading the event stream,
// parsing the event, cutting the sentence and dispatching it.
// Target: at most 5 ms.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_state.h"
#include "llm_rewriter.h"
#include "playback.h"
#include "support/fake_anthropic.h"
#include "support/fake_elevenlabs.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void first_sentence_to_its_speech_request(benchmark::State& state)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    auto mp3 = test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3"));
    FakeElevenLabs tts(mp3.substr(0, mp3.size() / 8));
    FakeAnthropic anthropic;
    ScopedEnv tts_url("QUORLIN_ELEVENLABS_BASE_URL", tts.base_url());
    ScopedEnv anthropic_url("QUORLIN_ANTHROPIC_BASE_URL", anthropic.base_url());

    std::mutex mutex;
    std::optional<Clock::time_point> asked_at;
    tts.set_responder([&](FakeElevenLabs::Request const&) {
        {
            std::lock_guard lock(mutex);
            if (!asked_at)
                asked_at = Clock::now();
        }
        return FakeElevenLabs::Response { 200, FakeElevenLabs::default_body("first", tts.audio(), 0.1) };
    });
    // The sentence's closing mark and blank arrive in a piece of their own,
    // after a pause, so that the sentence is complete at a known moment.
    anthropic.set_script(
        FakeAnthropic::answer({ "The first sentence of the rewrite is here", ". And then", " some more." }, 30ms));

    LlmRewriter settings;
    settings.enabled = true;
    settings.anthropic_api_key = "sk-ant-bench";
    Config config = default_config();
    config.api_key = "el-bench";
    SpeechContext ctx = make_speech_context(config, "Ready");
    RewriteCache cache(1);
    std::size_t exchange = 0;
    // The two parts of the span: reading the stream up to the sentence's
    // dispatch, and the synthesis request reaching the stand-in.
    double read_ms = 0;
    double request_ms = 0;

    for (auto _ : state) {
        // One output and one sink per stream, as the streamed path has.
        auto device = open_default_audio_device();
        auto sink = device ? (*device)->create_sink() : std::unexpected(device.error());
        if (!sink) {
            state.SkipWithError(sink.error().c_str());
            return;
        }
        ctx.speaking->store(true);
        std::uint64_t const gen = ctx.generation->fetch_add(1) + 1;
        ChunkContext context { "el-bench", ctx.voice_id, ctx.model_id, ctx.generation, ctx.speaking, *sink,
            std::make_shared<Guarded<bool>>(true), ctx.playback_start, ctx.pause_started, ctx.display_text,
            std::make_shared<Guarded<std::uint64_t>>(0), ctx.word_timings, ctx.status_text, gen, ctx.speed,
            ctx.stability, ctx.similarity_boost, ctx.current_guard };
        {
            std::lock_guard lock(mutex);
            asked_at.reset();
        }
        std::optional<Clock::time_point> handed_at;
        // A new text each time, so that the cache never answers.
        auto rewritten = rewrite_streaming(settings, "a \xE2\x86\x92 b " + std::to_string(exchange), cache,
            ctx.status_text, *ctx.speaking,
            [&](std::string sentence) {
                if (!handed_at)
                    handed_at = Clock::now();
                return dispatch_sentence(context, std::move(sentence));
            });
        (*sink)->stop();
        if (!rewritten) {
            state.SkipWithError(rewritten.error().text().c_str());
            return;
        }
        auto const sent = anthropic.chunks_sent_at(exchange++);
        std::optional<Clock::time_point> asked;
        {
            std::lock_guard lock(mutex);
            asked = asked_at;
        }
        if (sent.size() < 3 || !asked) {
            state.SkipWithError("the stand-ins did not see the exchange");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*asked - sent[2]).count());
        if (!handed_at) {
            state.SkipWithError("no sentence was dispatched");
            return;
        }
        read_ms += std::chrono::duration<double, std::milli>(*handed_at - sent[2]).count();
        request_ms += std::chrono::duration<double, std::milli>(*asked - *handed_at).count();
    }

    state.counters["stream_to_dispatch_ms"] = benchmark::Counter(read_ms, benchmark::Counter::kAvgIterations);
    state.counters["dispatch_to_request_ms"] = benchmark::Counter(request_ms, benchmark::Counter::kAvgIterations);
}

BENCHMARK(first_sentence_to_its_speech_request)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}
