// labels: unit concurrency
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "commands.h"
#include "platform/audio.h"
#include "playback.h"
#include "scheduler.h"
#include "support/paths.h"
#include "support/test_deadline.h"

using namespace std::chrono_literals;

namespace {

AppState make_state()
{
    auto ctx = make_speech_context(default_config(), "Watching clipboard... (TTS ready)");
    auto queue = std::make_shared<SpeechQueue>(SchedulerConfig {});
    return make_app_state(ctx, queue, std::make_shared<std::atomic<bool>>(true));
}

std::string status(AppState& state)
{
    return state.ctx.status_text->with_locked([](std::string& s) { return s; });
}

void push(AppState& state, std::string text)
{
    state.queue->push(SpeechItem { std::move(text), Clock::now(), ItemSource::Clipboard });
}

// A real sink on the dummy audio driver playing a real MP3.
struct Playing {
    std::unique_ptr<AudioDevice> device;
    SinkHandle sink;
};

Playing start_playing(AppState& state)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    auto device = open_default_audio_device();
    if (!device)
        return {};
    auto sink = (*device)->create_sink();
    auto audio = decode_mp3(test_paths::read_file(test_paths::fixture("speech10s.mp3")));
    if (!sink || !audio)
        return {};
    (*sink)->append(std::move(*audio));
    state.ctx.speaking->store(true);
    state.ctx.current_sink->with_locked([&](std::optional<SinkHandle>& s) { s = *sink; });
    return Playing { std::move(*device), *sink };
}

// A sink that keeps the calls made on it, in order: what a command did to
// the published sink, which a real sink does not show without timing it.
class RecordingSink final : public AudioSink {
public:
    void append(DecodedAudio) override { record("append"); }
    void pause() override { record("pause"); }
    void resume() override { record("resume"); }
    void stop() override { record("stop"); }
    bool is_empty() override { return false; }
    bool output_lost() override { return false; }

    std::vector<std::string> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_calls, {});
    }

private:
    void record(std::string call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

nlohmann::json snapshot(AppState& state)
{
    return nlohmann::json::parse(*handle_command("get_snapshot", state));
}

template<typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = test_deadline(10s))
{
    auto const deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return predicate();
}

TEST(Commands, SnapshotBeforeAnythingAndUnknownNames)
{
    auto state = make_state();
    EXPECT_EQ(handle_command("get_snapshot", state),
        std::optional<std::string>(
            R"J({"statusText":"Watching clipboard... (TTS ready)","speaking":false,"paused":false,"monitoring":true,"queueDepth":0,"bodyText":"","words":[],"currentIdx":null})J"));
    for (auto name : { "Stop", "stop ", "", "get-snapshot", "plugin:event|listen" })
        EXPECT_FALSE(handle_command(name, state)) << name;
}

TEST(Commands, SnapshotWithStateAndAbandonedLocks)
{
    auto state = make_state();
    auto& ctx = state.ctx;
    ctx.display_text->with_locked([](std::string& s) { s = "a \"b\""; });
    ctx.word_timings->with_locked([](std::vector<WordTiming>& w) { w = { { "a", 0 }, { "b", 200 } }; });
    ctx.playback_start->with_locked([](std::optional<Instant>& p) { p = Clock::now() - 250ms; });
    push(state, "waiting");
    EXPECT_EQ(command_get_snapshot(state),
        R"J({"statusText":"Watching clipboard... (TTS ready)","speaking":false,"paused":false,"monitoring":true,"queueDepth":1,"bodyText":"a \"b\"","words":[{"word":"a","startMs":0},{"word":"b","startMs":200}],"currentIdx":1})J");

    auto poison = [](auto& guarded) {
        try {
            guarded->with_locked([](auto&) { throw std::runtime_error("x"); });
        } catch (std::runtime_error const&) {
        }
    };
    poison(ctx.status_text);
    poison(ctx.display_text);
    poison(ctx.word_timings);
    EXPECT_EQ(command_get_snapshot(state),
        R"J({"statusText":"","speaking":false,"paused":false,"monitoring":true,"queueDepth":1,"bodyText":"","words":[],"currentIdx":null})J");
    // Status writes are skipped on an abandoned lock; the action goes ahead.
    ctx.speaking->store(true);
    EXPECT_EQ(command_stop(state), "null");
    EXPECT_FALSE(ctx.speaking->load());
}

TEST(Commands, Stop)
{
    auto state = make_state();
    EXPECT_EQ(command_stop(state), "null");
    EXPECT_EQ(status(state), "Speech stopped");
}

// Clearing says how many waiting items it dropped, and stops a paused
// item as well.
TEST(Commands, ClearQueue)
{
    struct Case {
        int waiting;
        char const* answer;
        char const* status;
    };
    Case const cases[] = {
        { 0, "0", "Stopped" },
        { 1, "1", "Stopped; cleared 1 queued" },
        { 3, "3", "Stopped; cleared 3 queued" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.waiting) + " waiting");
        auto state = make_state();
        auto playing = start_playing(state);
        ASSERT_TRUE(playing.sink) << "no audio device on the dummy driver";
        state.ctx.paused->store(true);
        state.ctx.pause_started->with_locked([](std::optional<Instant>& p) { p = Clock::now(); });
        for (int i = 0; i < c.waiting; ++i)
            push(state, "item " + std::to_string(i));
        EXPECT_EQ(handle_command("clear_queue", state), std::optional<std::string>(c.answer));
        EXPECT_EQ(status(state), c.status);
        EXPECT_EQ(state.queue->len(), 0u);
        EXPECT_FALSE(state.ctx.speaking->load());
        EXPECT_FALSE(state.ctx.paused->load());
        EXPECT_FALSE(state.ctx.pause_started->with_locked([](std::optional<Instant>& p) { return p.has_value(); }));
        EXPECT_FALSE(state.ctx.current_sink->with_locked([](std::optional<SinkHandle>& s) { return s.has_value(); }));
        EXPECT_TRUE(playing.sink->is_empty());
    }
}

// Each press acts on the sink published at that moment; while the speech
// request still runs none is published, and only the flags and the status
// change. The page's snapshot shows the flags as they are.
TEST(Commands, TogglePause)
{
    struct Step {
        bool speaking;
        char const* answer;
        bool paused;
        char const* status;
        std::vector<std::string> sink_calls;
    };
    Step const steps[] = {
        { false, "false", false, "Watching clipboard... (TTS ready)", {} },
        { true, "true", true, "Paused", { "pause" } },
        { true, "false", false, "Speaking...", { "resume" } },
        { true, "true", true, "Paused", { "pause" } },
        { true, "false", false, "Speaking...", { "resume" } },
    };
    for (bool published : { true, false }) {
        SCOPED_TRACE(published ? "sink published" : "no sink published");
        auto state = make_state();
        auto& ctx = state.ctx;
        auto sink = std::make_shared<RecordingSink>();
        if (published)
            ctx.current_sink->with_locked([&](std::optional<SinkHandle>& s) { s = sink; });
        int n = 0;
        for (auto const& step : steps) {
            SCOPED_TRACE("press " + std::to_string(++n));
            ctx.speaking->store(step.speaking);
            EXPECT_EQ(handle_command("toggle_pause", state), std::optional<std::string>(step.answer));
            EXPECT_EQ(ctx.paused->load(), step.paused);
            EXPECT_EQ(ctx.pause_started->with_locked([](std::optional<Instant>& p) { return p.has_value(); }),
                step.paused);
            EXPECT_EQ(status(state), step.status);
            EXPECT_EQ(sink->take(), published ? step.sink_calls : std::vector<std::string> {});
            auto const shown = snapshot(state);
            EXPECT_EQ(shown["speaking"], step.speaking);
            EXPECT_EQ(shown["paused"], step.paused);
        }
    }
}

// The word position counts playing time only: a pause holds the word that
// was current, and a resume goes on from that word. Each check sets the
// word list just before it reads the page's view, with the next word's start
// just past the furthest the playing time can have got by then; so it holds
// however slowly the machine runs, and a position that counted the paused
// span lands on that next word.
TEST(Commands, PauseHoldsTheWordAndResumeGoesOnFromIt)
{
    auto state = make_state();
    auto& ctx = state.ctx;
    ctx.speaking->store(true);
    constexpr auto played_before = 250ms;
    auto const ms = [](Clock::duration d) {
        return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
    };
    // The page's current word, with word 1 starting at the playing time
    // reached before the first pause and word 2 just past `most`.
    auto const current_word = [&](Clock::duration most) -> std::optional<std::uint64_t> {
        std::vector<WordTiming> words { { "before", 0 }, { "held", ms(played_before) }, { "later", ms(most) + 1 } };
        ctx.word_timings->with_locked([&](std::vector<WordTiming>& w) { w = words; });
        auto const index = snapshot(state)["currentIdx"];
        if (index.is_null())
            return std::nullopt;
        return index.get<std::uint64_t>();
    };

    Instant const started = Clock::now();
    ctx.playback_start->with_locked([&](std::optional<Instant>& p) { p = started - played_before; });
    ASSERT_EQ(handle_command("toggle_pause", state), std::optional<std::string>("true"));
    Instant const paused = Clock::now();
    // The pause lasts a while: that span is what must not count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(current_word(played_before + (paused - started)), 1u) << "the pause did not hold the word";

    Instant const resuming = Clock::now();
    ASSERT_EQ(handle_command("toggle_pause", state), std::optional<std::string>("false"));
    // Paused again to fix the end point: played since the start, less the
    // part of the pause that certainly passed.
    ASSERT_EQ(handle_command("toggle_pause", state), std::optional<std::string>("true"));
    auto const most_played = played_before + (Clock::now() - started) - (resuming - paused);
    EXPECT_EQ(current_word(most_played), 1u) << "the resume did not go on from the held word";

    // Playing again, the position moves on.
    ASSERT_EQ(handle_command("toggle_pause", state), std::optional<std::string>("false"));
    EXPECT_TRUE(eventually([&] { return current_word(most_played) == 2u; })) << "the position stayed held";
}

// Every way of stopping speech ends a pause under way: a pause left behind
// would hold the word position of the next item and show "paused" on the page.
TEST(Commands, EveryStopWhilePausedEndsThePause)
{
    struct Case {
        char const* name;
        void (*stop)(AppState&);
    };
    Case const cases[] = {
        { "stop command", [](AppState& s) { (void)command_stop(s); } },
        { "clear command", [](AppState& s) { (void)command_clear_queue(s); } },
        { "Esc", [](AppState& s) { on_hotkey(s, true); } },
        { "hotkey while speaking", [](AppState& s) { on_hotkey(s, false); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = make_state();
        auto playing = start_playing(state);
        ASSERT_TRUE(playing.sink) << "no audio device on the dummy driver";
        ASSERT_TRUE(toggle_pause(state));
        ASSERT_TRUE(state.ctx.pause_started->with_locked([](std::optional<Instant>& p) { return p.has_value(); }));

        c.stop(state);
        EXPECT_FALSE(state.ctx.speaking->load());
        EXPECT_FALSE(state.ctx.paused->load());
        EXPECT_FALSE(state.ctx.pause_started->with_locked([](std::optional<Instant>& p) { return p.has_value(); }));
        EXPECT_TRUE(playing.sink->is_empty());
    }
}

class StartingHandler final : public SpeakHandler {
public:
    void handle(SpeechItem item, SpeechContext& ctx) override
    {
        ctx.speaking->store(true);
        std::lock_guard lock(mutex);
        started.emplace_back(item.text, Clock::now());
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, Instant>> started;
};

TEST(Commands, StopLetsTheNextItemStart)
{
    auto state = make_state();
    auto handler = std::make_shared<StartingHandler>();
    std::thread([ctx = state.ctx, queue = state.queue, handler] { run_speech_worker(ctx, queue, handler); }).detach();
    push(state, "first");
    push(state, "second");
    auto started_count = [&] {
        std::lock_guard lock(handler->mutex);
        return handler->started.size();
    };
    ASSERT_TRUE(eventually([&] { return started_count() >= 1; })) << "the first item never started";
    // A window in which a worker that did not wait for the first item to end
    // would start the second.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(started_count(), 1u);

    Instant stopped = Clock::now();
    command_stop(state);
    ASSERT_TRUE(eventually([&] { return started_count() == 2; })) << "the stop did not let the next item start";
    std::lock_guard lock(handler->mutex);
    EXPECT_EQ(handler->started[1].first, "second");
    EXPECT_GE(handler->started[1].second, stopped);
}

TEST(Shortcuts, HotkeyAndEscape)
{
    ShortcutHandlerState handler { make_state(), esc_shortcut(), Shortcut { ModControl | ModAlt, Key::R } };
    auto& state = handler.state;
    Shortcut hotkey { ModControl | ModAlt, Key::R };

    on_shortcut_event(handler, hotkey, false);
    EXPECT_TRUE(state.monitoring->load());
    on_shortcut_event(handler, hotkey, true);
    EXPECT_FALSE(state.monitoring->load());
    EXPECT_EQ(status(state), "Paused (Ctrl+Shift+S to resume)");
    on_shortcut_event(handler, hotkey, true);
    EXPECT_TRUE(state.monitoring->load());
    EXPECT_EQ(status(state), "Watching clipboard...");

    // While speaking the hotkey stops speech only.
    state.ctx.speaking->store(true);
    state.ctx.paused->store(true);
    on_shortcut_event(handler, hotkey, true);
    EXPECT_FALSE(state.ctx.speaking->load());
    EXPECT_FALSE(state.ctx.paused->load());
    EXPECT_TRUE(state.monitoring->load());
    EXPECT_EQ(status(state), "Watching clipboard...");

    push(state, "a");
    push(state, "b");
    on_shortcut_event(handler, esc_shortcut(), false);
    EXPECT_EQ(state.queue->len(), 2u);
    on_shortcut_event(handler, esc_shortcut(), true);
    EXPECT_EQ(state.queue->len(), 0u);
    EXPECT_EQ(status(state), "Stopped; cleared 2 queued");

    // Other combinations do nothing.
    on_shortcut_event(handler, Shortcut { ModControl, Key::R }, true);
    EXPECT_TRUE(state.monitoring->load());
}

TEST(Shortcuts, MissingHotkeyLeavesOnlyEscAndEscAsHotkeyTakesHotkeyAction)
{
    ShortcutHandlerState none { make_state(), esc_shortcut(), std::nullopt };
    on_shortcut_event(none, Shortcut { ModControl | ModShift, Key::S }, true);
    EXPECT_TRUE(none.state.monitoring->load());
    on_shortcut_event(none, esc_shortcut(), true);
    EXPECT_EQ(status(none.state), "Stopped");

    ShortcutHandlerState esc { make_state(), esc_shortcut(), esc_shortcut() };
    on_shortcut_event(esc, esc_shortcut(), true);
    EXPECT_FALSE(esc.state.monitoring->load());
    EXPECT_EQ(status(esc.state), "Paused (Ctrl+Shift+S to resume)");
}

}
