#include <benchmark/benchmark.h>

#include "app_state.h"
#include "scheduler.h"
#include "state_watcher.h"

namespace {

class NullEmitter final : public EventEmitter {
public:
    void emit(std::string_view, std::string) override { }
};

// One idle cycle: nothing changed since the last one, so nothing is sent.
// This is what the watcher costs twenty times a second while the app waits.
void BM_IdleWatcherCycle(benchmark::State& s)
{
    auto ctx = make_speech_context(default_config(), "Watching clipboard... (TTS ready)");
    auto state = make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}), std::make_shared<std::atomic<bool>>(true));
    state.ctx.display_text->with_locked([](std::string& t) { t = std::string(2000, 'x'); });
    NullEmitter app;
    LastEmitted last;
    state_watcher_cycle(app, state, last);
    for (auto _ : s)
        state_watcher_cycle(app, state, last);
}
BENCHMARK(BM_IdleWatcherCycle);

// An idle cycle while a large item is on show: a 50 MB display text and a
// list of 500,000 words. Nothing is copied or compared while neither is
// written, so this costs what the small idle cycle costs.
void BM_IdleWatcherCycleLargeItem(benchmark::State& s)
{
    auto ctx = make_speech_context(default_config(), "Watching clipboard... (TTS ready)");
    auto state = make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}), std::make_shared<std::atomic<bool>>(true));
    state.ctx.display_text->with_locked([](std::string& t) { t = std::string(50'000'000, 'x'); });
    state.ctx.word_timings->with_locked([](std::vector<WordTiming>& words) {
        for (std::uint64_t i = 0; i < 500'000; ++i)
            words.push_back(WordTiming { "word", i * 100 });
    });
    NullEmitter app;
    LastEmitted last;
    state_watcher_cycle(app, state, last);
    for (auto _ : s)
        state_watcher_cycle(app, state, last);
}
BENCHMARK(BM_IdleWatcherCycleLargeItem);

}

BENCHMARK_MAIN();
