#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "clipboard_poller.h"
#include "commands.h"
#include "support/test_deadline.h"
#include "support/recording_emitter.h"
#include "support/worker_idle_reports.h"

using namespace push_outcome;
using namespace std::chrono_literals;

namespace {

// A clipboard whose contents and owner the test sets between cycles.
class ScriptedClipboard final : public ClipboardReader {
public:
    std::expected<std::string, ClipboardReadError> read_clipboard_text() override
    {
        ++reads;
        return contents;
    }
    std::string clipboard_owner_path() override { return owner; }

    std::expected<std::string, ClipboardReadError> contents = std::unexpected(ClipboardReadError::NoText);
    std::string owner = "/usr/bin/gedit";
    int reads = 0;
};

// A clipboard whose changes are reported to a waiting reader, the way the
// desktop's clipboard notices are; the test copies from its own thread.
class NotifyingClipboard final : public ClipboardReader {
public:
    std::expected<std::string, ClipboardReadError> read_clipboard_text() override
    {
        std::lock_guard lock(m_mutex);
        ++m_reads;
        m_changed = false;
        return m_contents;
    }
    std::string clipboard_owner_path() override { return "/usr/bin/gedit"; }
    bool notifies_changes() const override { return true; }

    // Ends at once while a change is left unread, as the real readers do.
    void wait_for_change(std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(m_mutex);
        ++m_waits;
        m_wake.notify_all();
        m_wake.wait_for(lock, timeout, [&] { return m_changed || m_interrupted; });
        m_interrupted = false;
    }

    void interrupt_wait() override
    {
        std::lock_guard lock(m_mutex);
        m_interrupted = true;
        m_wake.notify_all();
    }

    void copy(std::string text)
    {
        std::lock_guard lock(m_mutex);
        m_contents = std::move(text);
        m_changed = true;
        m_wake.notify_all();
    }

    // Waits until the poller has begun `count` waits in all.
    bool wait_for_waits(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(lock, test_deadline(10s), [&] { return m_waits >= count; });
    }

    int waits()
    {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }

    int reads()
    {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::expected<std::string, ClipboardReadError> m_contents = std::unexpected(ClipboardReadError::NoText);
    bool m_changed { false };
    bool m_interrupted { false };
    int m_waits { 0 };
    int m_reads { 0 };
};

struct Harness {
    explicit Harness(SchedulerConfig settings = {}, std::vector<std::string> owners = { "wispr", "wisprflow" })
    {
        auto ctx = make_speech_context(default_config(), "initial");
        state = make_app_state(ctx, std::make_shared<SpeechQueue>(settings), std::make_shared<std::atomic<bool>>(true));
        emitter = std::make_shared<RecordingEmitter>();
        poller.emplace(make_clipboard_poller_context(emitter, state, std::move(owners)), clipboard);
    }

    // Copies `text` (or clears to an image) and runs one cycle.
    void copy(std::optional<std::string> text)
    {
        if (text)
            clipboard.contents = *text;
        else
            clipboard.contents = std::unexpected(ClipboardReadError::NoText);
        poller->cycle();
    }

    std::vector<std::string> queued()
    {
        std::vector<std::string> out;
        while (state.queue->len() > 0)
            out.push_back(state.queue->pop_front_blocking().text);
        return out;
    }

    std::string status() { return state.ctx.status_text->with_locked([](std::string& s) { return s; }); }

    AppState state;
    std::shared_ptr<RecordingEmitter> emitter;
    ScriptedClipboard clipboard;
    std::optional<ClipboardPoller> poller;
};

TEST(ClipboardPoller, WhatGetsQueued)
{
    struct Step {
        std::optional<std::string> copy; // nullopt: an image
        bool monitoring { true };
        std::string owner { "/usr/bin/gedit" };
    };
    struct Case {
        char const* name;
        std::optional<std::string> at_start;
        std::vector<Step> steps;
        std::vector<std::string> queued;
        std::vector<std::string> suppressed_owners { "wispr", "wisprflow" };
    };
    Case const cases[] = {
        { "same text twice", std::nullopt, { { "A" }, { "A" } }, { "A" } },
        { "A B A", std::nullopt, { { "A" }, { "B" }, { "A" } }, { "A", "B", "A" } },
        { "image in between", std::nullopt, { { "A" }, { std::nullopt }, { "A" } }, { "A" } },
        { "text at start is not spoken", "A", { { "A" }, { "B" } }, { "B" } },
        { "copied while monitoring off", std::nullopt, { { "A", false }, { "A", true } }, { "A" } },
        { "suppressed owner then another owner", std::nullopt,
            { { "A", true, "/opt/wisprflow/wispr flow" }, { "A", true, "/opt/WISPR/x" }, { "A", true, "/usr/bin/xclip" } },
            { "A" } },
        { "secret then the same secret", std::nullopt, { { "sk-abcdef" }, { "sk-abcdef" }, { "plain" } }, { "plain" } },
        // The copy is told apart by its text as read, not as repaired.
        { "mis-decoded text twice", std::nullopt,
            { { "caf\xE2\x94\x9C\xE2\x8C\x90" }, { "caf\xE2\x94\x9C\xE2\x8C\x90" } }, { "caf\xC3\xA9" } },
        { "white space only", std::nullopt, { { "   " } }, { "   " } },
        { "empty text", std::nullopt, { { "" } }, {} },
        // An owner that cannot be found has the empty path: only an empty
        // entry, which matches every path, suppresses its copies.
        { "empty entry, owner not found", std::nullopt, { { "A", true, "" }, { "B", true, "" } }, {}, { "" } },
        { "empty entry, owner found", std::nullopt, { { "A", true, "/usr/bin/gedit" } }, {}, { "" } },
        { "entries, owner not found", std::nullopt, { { "A", true, "" } }, { "A" } },
        { "no entries, owner not found", std::nullopt, { { "A", true, "" } }, { "A" }, {} },
    };
    for (auto const& c : cases) {
        Harness h({}, c.suppressed_owners);
        if (c.at_start)
            h.clipboard.contents = *c.at_start;
        h.poller->start();
        for (auto const& step : c.steps) {
            h.state.monitoring->store(step.monitoring);
            h.clipboard.owner = step.owner;
            h.copy(step.copy);
        }
        EXPECT_EQ(h.queued(), c.queued) << c.name;
    }
}

TEST(ClipboardPoller, MonitoringOffDoesNotRead)
{
    Harness h;
    h.poller->start();
    h.state.monitoring->store(false);
    int before = h.clipboard.reads;
    h.copy("A");
    EXPECT_EQ(h.clipboard.reads, before);
}

TEST(ClipboardPoller, StatusTextsAndEvents)
{
    Harness h;
    h.poller->start();
    h.copy("caf\xE2\x94\x9C\xE2\x8C\x90"); // caf├⌐
    EXPECT_EQ(h.status(), "New clipboard: 4 chars (fixed encoding)");
    EXPECT_EQ(h.emitter->take(),
        (std::vector<std::pair<std::string, std::string>> {
            { "status-changed",
                R"J({"text":"New clipboard: 4 chars (fixed encoding)","speaking":false,"paused":false,"monitoring":true,"queueDepth":1})J" },
            { "queue-changed", R"J({"depth":1})J" },
        }));
    h.copy("second one");
    EXPECT_EQ(h.status(), "New clipboard: 10 chars \xC2\xB7 Speaking now, 1 queued");
    EXPECT_EQ(h.queued(), (std::vector<std::string> { "caf\xC3\xA9", "second one" }));

    h.emitter->take();
    h.copy("password=hunter2 now");
    EXPECT_EQ(h.status(), "Skipped \xE2\x80\x94 looks like a secret");
    EXPECT_EQ(h.emitter->take(),
        (std::vector<std::pair<std::string, std::string>> {
            { "status-changed",
                R"J({"text":"Skipped — looks like a secret","speaking":false,"paused":false,"monitoring":true,"queueDepth":0})J" },
        }));

    // The secret left on the clipboard is no new copy: a later status stays,
    // and the page hears nothing.
    h.state.ctx.status_text->with_locked([](std::string& s) { s = "other"; });
    h.copy("password=hunter2 now");
    EXPECT_EQ(h.status(), "other");
    EXPECT_TRUE(h.emitter->take().empty());

    // A suppressed copy changes nothing and sends nothing.
    h.clipboard.owner = "/home/u/wispr/app";
    h.copy("quiet");
    EXPECT_EQ(h.status(), "other");
    EXPECT_TRUE(h.emitter->take().empty());
}

TEST(ClipboardPoller, QueueOutcomes)
{
    struct Case {
        PushOutcome outcome;
        bool fixed;
        char const* expected;
    };
    Case const cases[] = {
        { Accepted { 1 }, false, "New clipboard: 3 chars" },
        { Accepted { 4 }, false, "New clipboard: 3 chars \xC2\xB7 Speaking now, 3 queued" },
        { Filtered { "source-disabled" }, true, "Clipboard filtered: source-disabled" },
        { Dropped { true }, false, "New clipboard: 3 chars \xC2\xB7 queue full \xE2\x80\x94 dropped oldest" },
        { Dropped { false }, true, "New clipboard: 3 chars (fixed encoding) \xC2\xB7 queue full \xE2\x80\x94 dropped newest" },
        { Coalesced { 0 }, false, "New clipboard: 3 chars \xC2\xB7 coalesced into queue head" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(clipboard_status_text(c.outcome, 3, c.fixed), c.expected);

    SchedulerConfig off;
    off.clipboard_enabled = false;
    Harness h(off);
    h.poller->start();
    h.copy("one");
    EXPECT_EQ(h.status(), "Clipboard filtered: source-disabled");
    h.state.ctx.status_text->with_locked([](std::string& s) { s = "other"; });
    h.copy("one");
    EXPECT_EQ(h.status(), "other"); // once per distinct text
}

TEST(ClipboardPoller, TooLargeStatusTexts)
{
    struct Case {
        RefusedTextSize size;
        char const* expected;
    };
    Case const cases[] = {
        { { 16 * 1024 * 1024 + 1, false }, "Clipboard text too large (16.7 MB); not read" },
        { { 16 * 1024 * 1024 + 64 * 1024, true }, "Clipboard text too large (over 16.8 MB); not read" },
        { { 20'000'000, false }, "Clipboard text too large (20.0 MB); not read" },
        { { 1'234'567'890, false }, "Clipboard text too large (1234.5 MB); not read" },
        { { 99'999, true }, "Clipboard text too large (over 0.0 MB); not read" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(clipboard_too_large_text(c.size), c.expected);
}

// A reader that cannot tell a change refuses the same text at every read:
// the status is told once, and again only after something else was read.
TEST(ClipboardPoller, TooLargeTextIsToldOncePerCopy)
{
    class Refusing final : public ClipboardReader {
    public:
        std::expected<std::string, ClipboardReadError> read_clipboard_text() override { return result; }
        std::string clipboard_owner_path() override { return owner; }
        RefusedTextSize refused_text_size() const override { return size; }
        std::expected<std::string, ClipboardReadError> result = std::unexpected(ClipboardReadError::TooLarge);
        RefusedTextSize size { 20'000'000, false };
        std::string owner = "/usr/bin/gedit";
    } clipboard;
    auto ctx = make_speech_context(default_config(), "initial");
    AppState state = make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}),
        std::make_shared<std::atomic<bool>>(true));
    auto emitter = std::make_shared<RecordingEmitter>();
    ClipboardPoller poller(make_clipboard_poller_context(emitter, state, { "wispr" }), clipboard);
    poller.start();
    auto status = [&] { return state.ctx.status_text->with_locked([](std::string& s) { return s; }); };
    auto set_status = [&](char const* text) { state.ctx.status_text->with_locked([&](std::string& s) { s = text; }); };

    struct Step {
        std::expected<std::string, ClipboardReadError> result;
        std::string owner;
        char const* status; // after the step, from "other"
        std::size_t events;
    };
    auto const too_large = std::unexpected(ClipboardReadError::TooLarge);
    Step const steps[] = {
        { too_large, "/usr/bin/gedit", "Clipboard text too large (20.0 MB); not read", 1 },
        { too_large, "/usr/bin/gedit", "other", 0 },
        { std::unexpected(ClipboardReadError::Unchanged), "/usr/bin/gedit", "other", 0 },
        { too_large, "/usr/bin/gedit", "Clipboard text too large (20.0 MB); not read", 1 },
        { std::unexpected(ClipboardReadError::NoText), "/usr/bin/gedit", "other", 0 },
        { too_large, "/opt/wispr/app", "other", 0 },
        { too_large, "/usr/bin/gedit", "Clipboard text too large (20.0 MB); not read", 1 },
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        set_status("other");
        clipboard.result = steps[i].result;
        clipboard.owner = steps[i].owner;
        poller.cycle();
        EXPECT_EQ(status(), steps[i].status);
        EXPECT_EQ(emitter->take().size(), steps[i].events);
    }
    EXPECT_EQ(state.queue->len(), 0u);
}

// Waits (generously) until the queue holds an item and takes it.
std::optional<std::string> next_queued(AppState const& state)
{
    auto const give_up = std::chrono::steady_clock::now() + test_deadline(10s);
    while (state.queue->len() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    if (state.queue->len() == 0)
        return std::nullopt;
    return state.queue->pop_front_blocking().text;
}

// With both intervals far too long to end a wait, only a reported change
// makes the poller read; a stop ends the wait under way at once.
TEST(ClipboardPoller, RunReadsWhenTheReaderReportsAChange)
{
    auto ctx = make_speech_context(default_config(), "initial");
    AppState state = make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}),
        std::make_shared<std::atomic<bool>>(true));
    NotifyingClipboard clipboard;
    ClipboardPoller poller(make_clipboard_poller_context(std::make_shared<RecordingEmitter>(), state, {}), clipboard);
    poller.start();
    std::jthread running([&](std::stop_token stop) { poller.run(stop, { 1h, 1h }); });

    for (std::string text : { "first", "second" }) {
        clipboard.copy(text);
        EXPECT_EQ(next_queued(state), text);
    }
    ASSERT_TRUE(clipboard.wait_for_waits(3));
    running.request_stop();
    running.join();
}

// A notifying reader would report a change left unread while monitoring is
// off at every wait, so the poller reads on its timer then, and takes the
// copy when monitoring comes back on.
TEST(ClipboardPoller, RunWithMonitoringOffSleepsUntilItIsSwitchedOn)
{
    auto ctx = make_speech_context(default_config(), "initial");
    AppState state = make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}),
        std::make_shared<std::atomic<bool>>(false));
    NotifyingClipboard clipboard;
    ClipboardPoller poller(make_clipboard_poller_context(std::make_shared<RecordingEmitter>(), state, {}), clipboard);
    poller.start();
    clipboard.copy("copied while off");
    // Both intervals far longer than the test: only a wake-up reads.
    std::jthread running([&](std::stop_token stop) { poller.run(stop, { 1h, 1h }); });
    // Time for a poller that waited on the reader to spin through many
    // waits; one that sleeps until the switch waits in none.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(clipboard.waits(), 0);
    EXPECT_EQ(clipboard.reads(), 1) << "only the start read";

    // The hotkey while nothing speaks switches watching back on.
    on_hotkey(state, false);
    ASSERT_TRUE(state.monitoring->load());
    EXPECT_EQ(next_queued(state), "copied while off");
}

// A reader that is not told of changes is read on the short timer; a stop
// ends that sleep at once too.
TEST(ClipboardPoller, RunReadsAnUnwatchedClipboardOnTheTimer)
{
    Harness h;
    h.poller->start();
    // Set before the poller's thread starts: it reads the scripted
    // clipboard from then on.
    h.clipboard.contents = "timed";
    {
        std::jthread running([&](std::stop_token stop) { h.poller->run(stop, { 10ms, 1h }); });
        EXPECT_EQ(next_queued(h.state), "timed");
    }
    std::jthread idle([&](std::stop_token stop) { h.poller->run(stop, { 1h, 1h }); });
    idle.request_stop();
    idle.join();
}

// Without a key nothing can be spoken, and the status says why after every
// copy: the worker takes each item the moment it is queued, and its outcome
// must not be overwritten by the copy's own "New clipboard" note.
TEST(ClipboardPoller, WithoutAKeyEveryCopyEndsWithTheNoKeyStatus)
{
    // The worker and the intake on one CPU: the worker, woken by the push,
    // then takes the item before the intake's next step.
    OnOneCpu one_cpu;
    ASSERT_TRUE(one_cpu.pinned());
    Harness h;
    SpeechContext worker_ctx = h.state.ctx;
    worker_ctx.api_key.reset();
    WorkerIdleReports idle;
    start_speech_worker(worker_ctx, h.state.queue, idle);
    ASSERT_TRUE(idle.wait_for(1));
    h.poller->start();
    // The copies from a thread of the lowest priority, which the worker
    // displaces as soon as the push wakes it.
    std::thread([&] {
        ASSERT_TRUE(yield_to_woken_threads());
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE("copy " + std::to_string(i + 1));
            h.copy("copy number " + std::to_string(i + 1) + " with no key to say it");
            ASSERT_TRUE(idle.wait_for(i + 2)) << "the worker never took the copy";
            EXPECT_EQ(h.status(), "No API key \xE2\x80\x94 set api_key in config.toml or ELEVENLABS_API_KEY");
        }
    }).join();
}

TEST(ClipboardPoller, SuppressedOwnerMatching)
{
    struct Case {
        std::vector<std::string> owners;
        std::string path;
        bool suppressed;
    };
    Case const cases[] = {
        { { "wispr" }, "c:\\program files\\wispr flow\\wispr.exe", true },
        { { "WisprFlow" }, "/opt/wisprflow/bin/app", true },
        { { "wispr" }, "/usr/bin/WISPR", true },
        { { "wispr" }, "/usr/bin/xclip", false },
        { { "" }, "", true },
        { { "" }, "/usr/bin/xclip", true },
        { {}, "/usr/bin/xclip", false },
        { { "x" }, "", false },
        { { "ÉDIT" }, "/usr/bin/édit", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_suppressed_owner(c.owners, c.path), c.suppressed) << c.path;
}

}
