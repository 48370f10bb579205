// labels: unit concurrency
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "app_state.h"
#include "commands.h"
#include "platform/audio.h"
#include "playback.h"
#include "scheduler.h"
#include "support/paths.h"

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

TEST(Commands, StopAndClear)
{
    auto state = make_state();
    EXPECT_EQ(command_stop(state), "null");
    EXPECT_EQ(status(state), "Speech stopped");
    EXPECT_EQ(command_clear_queue(state), "0");
    EXPECT_EQ(status(state), "Stopped");

    auto playing = start_playing(state);
    ASSERT_TRUE(playing.sink) << "no audio device on the dummy driver";
    state.ctx.paused->store(true);
    state.ctx.pause_started->with_locked([](std::optional<Instant>& p) { p = Clock::now(); });
    for (int i = 0; i < 3; ++i)
        push(state, "item " + std::to_string(i));
    EXPECT_EQ(command_clear_queue(state), "3");
    EXPECT_EQ(status(state), "Stopped; cleared 3 queued");
    EXPECT_EQ(state.queue->len(), 0u);
    EXPECT_FALSE(state.ctx.speaking->load());
    EXPECT_FALSE(state.ctx.paused->load());
    EXPECT_FALSE(state.ctx.pause_started->with_locked([](std::optional<Instant>& p) { return p.has_value(); }));
    EXPECT_FALSE(state.ctx.current_sink->with_locked([](std::optional<SinkHandle>& s) { return s.has_value(); }));
    EXPECT_TRUE(playing.sink->is_empty());
}

TEST(Commands, TogglePause)
{
    auto state = make_state();
    auto& ctx = state.ctx;

    // Nothing speaking: false, nothing changes.
    EXPECT_EQ(command_toggle_pause(state), "false");
    EXPECT_FALSE(ctx.paused->load());
    EXPECT_EQ(status(state), "Watching clipboard... (TTS ready)");

    // The request still runs: flags and status only.
    ctx.speaking->store(true);
    EXPECT_EQ(command_toggle_pause(state), "true");
    EXPECT_TRUE(ctx.paused->load());
    EXPECT_EQ(status(state), "Paused");
    EXPECT_EQ(command_toggle_pause(state), "false");
    EXPECT_EQ(status(state), "Speaking...");
}

TEST(Commands, PauseKeepsTheWordIndexOnTheAudio)
{
    auto state = make_state();
    auto& ctx = state.ctx;
    auto playing = start_playing(state);
    ASSERT_TRUE(playing.sink) << "no audio device on the dummy driver";
    std::vector<WordTiming> words { { "a", 0 }, { "b", 200 }, { "c", 500 }, { "d", 100000 } };
    ctx.word_timings->with_locked([&](std::vector<WordTiming>& w) { w = words; });
    ctx.playback_start->with_locked([](std::optional<Instant>& p) { p = Clock::now() - 250ms; });
    ASSERT_EQ(current_word_index(ctx.playback_start, ctx.pause_started, words), std::optional<std::size_t>(1));

    EXPECT_TRUE(toggle_pause(state));
    EXPECT_EQ(status(state), "Paused");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(current_word_index(ctx.playback_start, ctx.pause_started, words), std::optional<std::size_t>(1));
    EXPECT_FALSE(playing.sink->is_empty());

    EXPECT_FALSE(toggle_pause(state));
    EXPECT_EQ(status(state), "Speaking...");
    EXPECT_FALSE(ctx.paused->load());
    // Without the shift the index would have moved on to word 2 by now.
    EXPECT_EQ(current_word_index(ctx.playback_start, ctx.pause_started, words), std::optional<std::size_t>(1));
    stop_current_audio(ctx.speaking, ctx.current_sink);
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
    for (int i = 0; i < 200 && started_count() < 1; ++i)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(started_count(), 1u);

    Instant stopped = Clock::now();
    command_stop(state);
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(handler->mutex);
            if (handler->started.size() == 2)
                break;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(handler->mutex);
    ASSERT_EQ(handler->started.size(), 2u);
    EXPECT_EQ(handler->started[1].first, "second");
    // The worker looks every 50 ms; allow for a loaded machine.
    EXPECT_LT(handler->started[1].second - stopped, 500ms);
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
