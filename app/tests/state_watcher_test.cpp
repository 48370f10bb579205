// labels: unit concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <thread>

#include "app_state.h"
#include "clipboard_poller.h"
#include "scheduler.h"
#include "state_watcher.h"
#include "support/recording_emitter.h"
#include "support/test_deadline.h"

using namespace std::chrono_literals;
using Events = std::vector<std::pair<std::string, std::string>>;

namespace {

AppState make_state(std::string status = "Watching clipboard... (TTS ready)")
{
    auto ctx = make_speech_context(default_config(), std::move(status));
    auto queue = std::make_shared<SpeechQueue>(SchedulerConfig {});
    return make_app_state(ctx, queue, std::make_shared<std::atomic<bool>>(true));
}

template<typename T, typename V>
void set(Shared<Guarded<T>> const& g, V value)
{
    g->with_locked([&](T& v) { v = std::move(value); });
}

template<typename T>
void poison(Shared<Guarded<T>> const& g)
{
    try {
        g->with_locked([](T&) { throw std::runtime_error("holder failed"); });
    } catch (std::runtime_error const&) {
    }
}

TEST(StateWatcher, PayloadTexts)
{
    struct Case {
        std::string json;
        char const* expected;
    };
    Case const cases[] = {
        { to_json(DisplayTextPayload { "a \"q\" \\ \n é" }), R"J({"text":"a \"q\" \\ \n é"})J" },
        { to_json(StatusPayload { "Speaking...", true, false, true, 3 }),
            R"J({"text":"Speaking...","speaking":true,"paused":false,"monitoring":true,"queueDepth":3})J" },
        { to_json(QueuePayload { 18446744073709551615ull }), R"J({"depth":18446744073709551615})J" },
        { to_json(PlaybackPositionPayload { { { "a", 0 }, { "b<", 420 }, { "c", 900 } }, 1, 900 }),
            R"J({"words":[{"word":"a","startMs":0},{"word":"b<","startMs":420},{"word":"c","startMs":900}],"currentIdx":1,"totalMs":900})J" },
        { to_json(PlaybackPositionPayload { {}, std::nullopt, 0 }), R"J({"words":[],"currentIdx":null,"totalMs":0})J" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.json, c.expected);
}

TEST(StateWatcher, FirstCycleThenQuiet)
{
    auto state = make_state();
    RecordingEmitter app;
    LastEmitted last;
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take(),
        (Events {
            { "status-changed",
                R"J({"text":"Watching clipboard... (TTS ready)","speaking":false,"paused":false,"monitoring":true,"queueDepth":0})J" },
            { "queue-changed", R"J({"depth":0})J" },
        }));

    state_watcher_cycle(app, state, last);
    EXPECT_TRUE(app.take().empty());

    // Monitoring alone is sent, never compared.
    state.monitoring->store(false);
    state_watcher_cycle(app, state, last);
    EXPECT_TRUE(app.take().empty());

    // A change undone within one cycle is never sent.
    set(state.ctx.status_text, std::string("Speaking..."));
    set(state.ctx.status_text, std::string("Watching clipboard... (TTS ready)"));
    state_watcher_cycle(app, state, last);
    EXPECT_TRUE(app.take().empty());

    // The queue grows: status (with monitoring as it now is), then queue.
    state.queue->push(SpeechItem { "x", Clock::now(), ItemSource::Clipboard });
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take(),
        (Events {
            { "status-changed",
                R"J({"text":"Watching clipboard... (TTS ready)","speaking":false,"paused":false,"monitoring":false,"queueDepth":1})J" },
            { "queue-changed", R"J({"depth":1})J" },
        }));
}

TEST(StateWatcher, DisplayText)
{
    auto state = make_state();
    RecordingEmitter app;
    LastEmitted last;
    state_watcher_cycle(app, state, last);
    app.take();

    set(state.ctx.display_text, std::string("Hello <b>"));
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take(), (Events { { "display-text-changed", R"J({"text":"Hello <b>"})J" } }));
    set(state.ctx.display_text, std::string("Hello <b>"));
    state_watcher_cycle(app, state, last);
    EXPECT_TRUE(app.take().empty());
    set(state.ctx.display_text, std::string());
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take(), (Events { { "display-text-changed", R"J({"text":""})J" } }));
}

TEST(StateWatcher, WordListAndIndex)
{
    auto state = make_state();
    auto& ctx = state.ctx;
    RecordingEmitter app;
    LastEmitted last;
    state_watcher_cycle(app, state, last);
    app.take();

    std::vector<WordTiming> words { { "a", 0 }, { "b", 420 }, { "c", 900 } };
    // The list arrives while no playback start is set: sent with a null index.
    set(ctx.word_timings, words);
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take(),
        (Events { { "playback-position-changed",
            R"J({"words":[{"word":"a","startMs":0},{"word":"b","startMs":420},{"word":"c","startMs":900}],"currentIdx":null,"totalMs":900})J" } }));

    // Same length, other words, still no index: a new list is sent all the
    // same. Nothing is sent again while the list stays as it is.
    set(ctx.word_timings, std::vector<WordTiming> { { "x", 1 }, { "y", 2 }, { "z", 3 } });
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take(),
        (Events { { "playback-position-changed",
            R"J({"words":[{"word":"x","startMs":1},{"word":"y","startMs":2},{"word":"z","startMs":3}],"currentIdx":null,"totalMs":3})J" } }));
    state_watcher_cycle(app, state, last);
    EXPECT_TRUE(app.take().empty());
    set(ctx.word_timings, words);
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take().size(), 1u);

    // Playback begins: index 0, then advancing to 1. The page has the list
    // already, so an index that moves goes without it.
    set(ctx.playback_start, std::optional<Instant>(Clock::now()));
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take(), (Events { { "playback-position-changed", R"J({"currentIdx":0,"totalMs":900})J" } }));
    set(ctx.playback_start, std::optional<Instant>(Clock::now() - 500ms));
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take(), (Events { { "playback-position-changed", R"J({"currentIdx":1,"totalMs":900})J" } }));

    // A pause holds the index: the pause began when word 1 was current.
    set(ctx.pause_started, std::optional<Instant>(Clock::now()));
    set(ctx.playback_start, std::optional<Instant>(Clock::now() - 500ms));
    state_watcher_cycle(app, state, last);
    EXPECT_TRUE(app.take().empty());
    set(ctx.pause_started, std::optional<Instant>());

    // The item ends: index null, words kept.
    set(ctx.playback_start, std::optional<Instant>());
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take(), (Events { { "playback-position-changed", R"J({"currentIdx":null,"totalMs":900})J" } }));

    // The next item clears the list.
    set(ctx.word_timings, std::vector<WordTiming> {});
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take(),
        (Events { { "playback-position-changed", R"J({"words":[],"currentIdx":null,"totalMs":0})J" } }));
}

TEST(StateWatcher, NextItemWithTheSameLengthAndIndexIsSent)
{
    // With a fast server the next item's list replaces the last one within
    // one cycle (cleared, then filled), and its first word is current just
    // as the last item's first word was: same length, same index.
    auto state = make_state();
    auto& ctx = state.ctx;
    RecordingEmitter app;
    LastEmitted last;
    set(ctx.word_timings, std::vector<WordTiming> { { "old", 0 }, { "words", 5000 } });
    set(ctx.playback_start, std::optional<Instant>(Clock::now()));
    state_watcher_cycle(app, state, last);
    app.take();

    set(ctx.word_timings, std::vector<WordTiming> {});
    set(ctx.word_timings, std::vector<WordTiming> { { "new", 0 }, { "text", 5000 } });
    set(ctx.playback_start, std::optional<Instant>(Clock::now()));
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take(),
        (Events { { "playback-position-changed",
            R"J({"words":[{"word":"new","startMs":0},{"word":"text","startMs":5000}],"currentIdx":0,"totalMs":5000})J" } }));

    // Reading the state (as the page's snapshot does) is no new list.
    (void)read_or_empty(*ctx.word_timings);
    (void)read_or_empty(*ctx.display_text);
    state_watcher_cycle(app, state, last);
    EXPECT_TRUE(app.take().empty());
}

TEST(StateWatcher, AbandonedLocksReadEmpty)
{
    auto state = make_state();
    auto& ctx = state.ctx;
    set(ctx.display_text, std::string("shown"));
    set(ctx.word_timings, std::vector<WordTiming> { { "a", 0 } });
    set(ctx.playback_start, std::optional<Instant>(Clock::now()));
    RecordingEmitter app;
    LastEmitted last;
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take().size(), 4u);

    poison(ctx.status_text);
    poison(ctx.display_text);
    poison(ctx.word_timings);
    state_watcher_cycle(app, state, last);
    EXPECT_EQ(app.take(),
        (Events {
            { "display-text-changed", R"J({"text":""})J" },
            { "status-changed", R"J({"text":"","speaking":false,"paused":false,"monitoring":true,"queueDepth":0})J" },
            { "queue-changed", R"J({"depth":0})J" },
            { "playback-position-changed", R"J({"words":[],"currentIdx":null,"totalMs":0})J" },
        }));
    state_watcher_cycle(app, state, last);
    EXPECT_TRUE(app.take().empty());
}


std::vector<std::string> names(Events const& events)
{
    std::vector<std::string> out;
    for (auto const& e : events)
        out.push_back(e.first);
    return out;
}

template<typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = test_deadline(10s))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return predicate();
}

// The watcher's loop on a thread of its own, with a step that returns at
// once: the steps count the cycles, and no time passes between them.
struct WatcherThread {
    explicit WatcherThread(AppState const& state)
        : state(state)
        , thread([this](std::stop_token stop) { watch_state(app, this->state, [this] { ++cycles; }, stop); })
    {
    }

    // True once the loop waits for a change after exactly `n` cycles.
    bool waits_after(int n)
    {
        return eventually([&] { return cycles.load() == n && state.ctx.changes->waiting() == 1; });
    }

    AppState state;
    RecordingEmitter app;
    std::atomic<int> cycles { 0 };
    std::jthread thread;
};

TEST(StateWatcherLoop, IdleItWaitsAndEachWriteWakesItOnce)
{
    auto state = make_state();
    auto& ctx = state.ctx;
    // An item has ended: its words stay on show, no word is current.
    set(ctx.word_timings, std::vector<WordTiming> { { "a", 0 }, { "b", 420 } });
    WatcherThread watcher(state);
    ASSERT_TRUE(watcher.waits_after(1)) << "cycles: " << watcher.cycles.load();
    EXPECT_EQ(names(watcher.app.take()),
        (std::vector<std::string> { "status-changed", "queue-changed", "playback-position-changed" }));

    struct Write {
        char const* what;
        std::function<void()> write;
        std::vector<std::string> events;
    };
    std::vector<std::string> const status_events { "status-changed", "queue-changed" };
    Write const writes[] = {
        { "status text", [&] { set(ctx.status_text, std::string("Speech stopped")); }, status_events },
        { "display text", [&] { set(ctx.display_text, std::string("shown")); }, { "display-text-changed" } },
        { "word list", [&] { set(ctx.word_timings, std::vector<WordTiming> {}); }, { "playback-position-changed" } },
        { "queue push", [&] { state.queue->push(SpeechItem { "x", Clock::now(), ItemSource::Clipboard }); },
            status_events },
        { "queue pop", [&] { state.queue->pop_front_blocking(); }, status_events },
        { "paused flag", [&] { ctx.paused->store(true); }, status_events },
        { "paused flag back", [&] { ctx.paused->store(false); }, status_events },
        // Another sender's status reaches the page; the watcher then puts
        // the page back on the status as it stands.
        { "status sent by another sender",
            [&] {
                send_status(watcher.app, *ctx.sent_status, *ctx.changes,
                    StatusPayload { "older", false, false, true, 0 }, true);
            },
            { "status-changed", "queue-changed", "status-changed", "queue-changed" } },
    };
    int cycles = 1;
    for (auto const& w : writes) {
        SCOPED_TRACE(w.what);
        w.write();
        ++cycles;
        ASSERT_TRUE(watcher.waits_after(cycles)) << "cycles: " << watcher.cycles.load();
        EXPECT_EQ(names(watcher.app.take()), w.events);
    }

    // While an item speaks the word index moves with time: the loop keeps
    // stepping without any write.
    ctx.speaking->store(true);
    EXPECT_TRUE(eventually([&] { return watcher.cycles.load() > cycles + 10; }));
    // Its end is sent, and the loop waits again. A waiter just woken still
    // counts as waiting until it runs, so the event is waited for first.
    ctx.speaking->store(false);
    std::string const ended = R"J({"text":"Speech stopped","speaking":false,"paused":false,"monitoring":true,"queueDepth":0})J";
    std::vector<std::pair<std::string, std::string>> events;
    EXPECT_TRUE(eventually([&] {
        for (auto& e : watcher.app.take())
            events.push_back(std::move(e));
        return events.size() >= 2 && events[events.size() - 2].second == ended;
    })) << (events.size() >= 2 ? events[events.size() - 2].second : std::string("fewer than two events"));
    EXPECT_TRUE(eventually([&] { return ctx.changes->waiting() == 1; }));
}

// The clipboard poller sends the status it wrote; the worker may have
// written another one since, and the watcher may have sent that one before
// the poller's send reaches the page. The page still ends on the status as
// it stands.
TEST(StateWatcher, PageEndsOnTheCurrentStatusWhateverOrderTheSendersTakeTurns)
{
    auto state = make_state();
    auto app = std::make_shared<RecordingEmitter>();
    class OneText final : public ClipboardReader {
    public:
        std::expected<std::string, ClipboardReadError> read_clipboard_text() override { return text; }
        std::string clipboard_owner_path() override { return "/usr/bin/gedit"; }
        std::string text;
    } clipboard;
    ClipboardPoller poller(make_clipboard_poller_context(app, state, {}), clipboard);
    poller.start();
    LastEmitted last;
    state_watcher_cycle(*app, state, last);
    app->take();

    // Between the poller's status write and its send: the worker writes its
    // own status and the watcher sends it.
    state.ctx.sent_status->before_other_send = [&] {
        set(state.ctx.status_text, std::string("No API key"));
        state_watcher_cycle(*app, state, last);
    };
    clipboard.text = "hello";
    poller.cycle();
    state.ctx.sent_status->before_other_send = nullptr;
    auto events = app->take();
    ASSERT_EQ(names(events), (std::vector<std::string> { "status-changed", "queue-changed", "status-changed", "queue-changed" }));
    EXPECT_NE(events[0].second.find(R"J("text":"No API key")J"), std::string::npos) << events[0].second;
    EXPECT_NE(events[2].second.find(R"J("text":"New clipboard: 5 chars")J"), std::string::npos) << events[2].second;

    state_watcher_cycle(*app, state, last);
    EXPECT_EQ(app->take(),
        (Events {
            { "status-changed",
                R"J({"text":"No API key","speaking":false,"paused":false,"monitoring":true,"queueDepth":1})J" },
            { "queue-changed", R"J({"depth":1})J" },
        }));
    state_watcher_cycle(*app, state, last);
    EXPECT_TRUE(app->take().empty());
}

}
