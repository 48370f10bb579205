// labels: unit concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "app_state.h"
#include "scheduler.h"
#include "support/stderr_capture.h"
#include "support/test_deadline.h"

using namespace std::chrono_literals;
using namespace push_outcome;

namespace {

// A fixed starting instant 1000 s past the clock's epoch, so the earliest instant built here, t0
// minus 5000 ms, is still 995 s after the epoch.
Instant const t0 = Instant {} + 1000s;

// Defaults to the clipboard source at t0. Coalescing looks at both source and instant, so tests
// vary these two to decide whether a push may join the tail.
SpeechItem item(std::string text, Instant at = t0, ItemSource source = ItemSource::Clipboard)
{
    return SpeechItem { std::move(text), at, source };
}

// Sets only depth, overflow policy and coalesce window. Every other SchedulerConfig field keeps
// its default, which the source-switch test then changes one field at a time.
SchedulerConfig settings(std::uint64_t depth, OverflowPolicy policy, std::uint64_t window_ms = 500)
{
    SchedulerConfig s;
    s.max_depth = depth;
    s.overflow = policy;
    s.coalesce_window_ms = window_ms;
    return s;
}

// Pops only while len reports items, so the blocking pop never waits on an empty queue. This holds
// only while no other thread takes from the same queue.
std::vector<std::string> drain(SpeechQueue& q)
{
    std::vector<std::string> out;
    while (q.len() > 0)
        out.push_back(q.pop_front_blocking().text);
    return out;
}

// Accepted carries the depth after the push. Dropped{false} means the new item was refused, and
// Dropped{true} means the oldest item made room for it.
TEST(SpeechQueue, OverflowPolicies)
{
    SpeechQueue newest(settings(2, OverflowPolicy::DropNewest));
    EXPECT_EQ(newest.push(item("a")), PushOutcome(Accepted { 1 }));
    EXPECT_EQ(newest.push(item("b")), PushOutcome(Accepted { 2 }));
    // DropNewest at depth 2: "c" finds both slots taken and is refused, leaving a and b untouched.
    EXPECT_EQ(newest.push(item("c")), PushOutcome(Dropped { false }));
    EXPECT_EQ(drain(newest), (std::vector<std::string> { "a", "b" }));

    SpeechQueue oldest(settings(2, OverflowPolicy::DropOldest));
    oldest.push(item("a"));
    oldest.push(item("b"));
    // DropOldest at depth 2: "a" is evicted so that "c" fits, and the depth stays at the limit.
    EXPECT_EQ(oldest.push(item("c")), PushOutcome(Dropped { true }));
    EXPECT_EQ(oldest.len(), 2u);
    EXPECT_EQ(drain(oldest), (std::vector<std::string> { "b", "c" }));

    SpeechQueue eight(settings(8, OverflowPolicy::DropNewest));
    for (int i = 0; i < 8; ++i)
        eight.push(item(std::to_string(i)));
    EXPECT_EQ(eight.push(item("ninth")), PushOutcome(Dropped { false }));
    EXPECT_EQ(eight.len(), 8u);
    // Wrapping the ring keeps order.
    EXPECT_EQ(eight.pop_front_blocking().text, "0");
    // The push lands in the slot freed at the front, so draining must still give 1 through 8 in
    // push order.
    eight.push(item("8"));
    auto rest = drain(eight);
    EXPECT_EQ(rest.front(), "1");
    EXPECT_EQ(rest.back(), "8");
}

// Depth zero differs by policy. DropOldest still holds one item, each push replacing the last and
// reporting Dropped{true}; the other two policies keep nothing.
TEST(SpeechQueue, ZeroDepth)
{
    SpeechQueue oldest(settings(0, OverflowPolicy::DropOldest));
    EXPECT_EQ(oldest.push(item("a")), PushOutcome(Dropped { true }));
    EXPECT_EQ(oldest.push(item("b")), PushOutcome(Dropped { true }));
    EXPECT_EQ(oldest.len(), 1u);
    EXPECT_EQ(drain(oldest), (std::vector<std::string> { "b" }));

    for (auto policy : { OverflowPolicy::DropNewest, OverflowPolicy::Coalesce }) {
        SpeechQueue q(settings(0, policy));
        EXPECT_EQ(q.push(item("a")), PushOutcome(Dropped { false }));
        EXPECT_EQ(q.push(item("b")), PushOutcome(Dropped { false }));
        EXPECT_EQ(q.len(), 0u);
    }
}

// Coalesced carries the index of the queued item that took the new text, 0 being the front. Joined
// texts are separated by a blank line, and the window is inclusive: 500 ms joins, 501 ms does not.
TEST(SpeechQueue, CoalesceWindow)
{
    struct Case {
        char const* name;
        std::chrono::milliseconds gap;
        ItemSource second_source;
        PushOutcome expected;
        std::vector<std::string> texts;
    };
    // A negative gap, where the second item is stamped before the first, counts as no gap at all.
    // An item from the other source starts a new entry however close in time.
    Case const cases[] = {
        { "300 ms joins", 300ms, ItemSource::Clipboard, Coalesced { 0 }, { "A\n\nB" } },
        { "500 ms joins", 500ms, ItemSource::Clipboard, Coalesced { 0 }, { "A\n\nB" } },
        { "501 ms apart", 501ms, ItemSource::Clipboard, Accepted { 2 }, { "A", "B" } },
        { "earlier instant counts as zero", -5000ms, ItemSource::Clipboard, Coalesced { 0 }, { "A\n\nB" } },
        { "other source never joins", 10ms, ItemSource::DirectChannel, Accepted { 2 }, { "A", "B" } },
    };
    for (auto const& c : cases) {
        // A fresh queue for each case, so one case's tail cannot take the next case's first item.
        SpeechQueue q(settings(8, OverflowPolicy::Coalesce));
        EXPECT_EQ(q.push(item("A", t0)), PushOutcome(Accepted { 1 })) << c.name;
        EXPECT_EQ(q.push(item("B", t0 + c.gap, c.second_source)), c.expected) << c.name;
        EXPECT_EQ(drain(q), c.texts) << c.name;
    }

    // Full precision: 500 ms and one nanosecond is outside the window.
    SpeechQueue precise(settings(8, OverflowPolicy::Coalesce));
    precise.push(item("A", t0));
    // Only a clock finer than milliseconds tells 500 ms plus 1 ns from 500 ms; a comparison in
    // whole milliseconds could not tell them apart.
    EXPECT_EQ(precise.push(item("B", t0 + 500ms + 1ns)), PushOutcome(Accepted { 2 }));

    // The largest windows mean "always join": they must not overflow when
    // compared with a gap held in the clock's finer unit.
    for (std::uint64_t window : { std::uint64_t { 9'300'000'000'000 }, std::uint64_t { 9'223'372'036'854'775'807 },
             std::numeric_limits<std::uint64_t>::max() }) {
        // Worked numbers: 9,300,000,000,000 ms is 9.3e18 ns, already past the largest signed
        // 64-bit count of about 9.22e18. The second window is that largest count itself. The
        // 100-year gap is about 3.15e18 ns, so every window must join it.
        SpeechQueue wide(settings(8, OverflowPolicy::Coalesce, window));
        wide.push(item("A", t0));
        EXPECT_EQ(wide.push(item("B", t0 + 24h * 365 * 100)), PushOutcome(Coalesced { 0 })) << window;
    }

    // A run keeps joining as the tail's instant moves forward.
    SpeechQueue run(settings(8, OverflowPolicy::Coalesce));
    run.push(item("1", t0));
    run.push(item("2", t0 + 400ms));
    // The window is measured from the tail's latest join. "3" is 400 ms after "2", so it joins,
    // even though it is 800 ms after "1", which opened the entry.
    EXPECT_EQ(run.push(item("3", t0 + 800ms)), PushOutcome(Coalesced { 0 }));
    EXPECT_EQ(drain(run), (std::vector<std::string> { "1\n\n2\n\n3" }));
}

TEST(SpeechQueue, CoalesceWhenFull)
{
    SpeechQueue q(settings(2, OverflowPolicy::Coalesce));
    q.push(item("A", t0, ItemSource::DirectChannel));
    q.push(item("B", t0 + 1s));
    // The queue is full, yet "C" joins "B" at index 1: same clipboard source, 200 ms later.
    EXPECT_EQ(q.push(item("C", t0 + 1200ms)), PushOutcome(Coalesced { 1 }));
    // "D" comes from the direct channel, so it cannot join the clipboard tail. With no room left
    // it is refused.
    EXPECT_EQ(q.push(item("D", t0 + 1300ms, ItemSource::DirectChannel)), PushOutcome(Dropped { false }));
    EXPECT_EQ(drain(q), (std::vector<std::string> { "A", "B\n\nC" }));

    // An empty queue: the item being spoken is never joined.
    EXPECT_EQ(q.push(item("E", t0 + 1301ms)), PushOutcome(Accepted { 1 }));
}

TEST(SpeechQueue, SourceSwitchesAndClear)
{
    auto s = settings(8, OverflowPolicy::DropNewest);
    s.clipboard_enabled = false;
    SpeechQueue q(s);
    // A disabled source is filtered before depth or policy are looked at, with the reason
    // "source-disabled"; the other source is unaffected.
    EXPECT_EQ(q.push(item("a")), PushOutcome(Filtered { "source-disabled" }));
    EXPECT_EQ(q.push(item("b", t0, ItemSource::DirectChannel)), PushOutcome(Accepted { 1 }));

    auto d = settings(8, OverflowPolicy::DropNewest);
    d.direct_channel_enabled = false;
    SpeechQueue r(d);
    EXPECT_EQ(r.push(item("a", t0, ItemSource::DirectChannel)), PushOutcome(Filtered { "source-disabled" }));
    EXPECT_EQ(r.push(item("b")), PushOutcome(Accepted { 1 }));
    EXPECT_EQ(r.push(item("c")), PushOutcome(Accepted { 2 }));
    // clear reports how many items it removed, so a second clear on the emptied queue gives 0.
    EXPECT_EQ(r.clear(), 2u);
    EXPECT_EQ(r.clear(), 0u);
    EXPECT_EQ(r.len(), 0u);
}

// The resident memory of this process in bytes, from /proc/self/status.
std::size_t resident_bytes()
{
    // Reads the VmRSS line, which the kernel gives in kB. The 0 returned when the line is absent
    // is caught by the caller's ASSERT_GT.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // substr(6) leaves text such as "   12345 kB". stoull skips the leading blanks and stops
        // at the space before the unit, and the kB count times 1024 gives bytes.
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

TEST(SpeechQueue, DeepQueueReservesWithoutBuildingItems)
{
    // Ten million slots of room are address space only until items arrive;
    // building every slot up front made about 500 MB resident.
    std::size_t before = resident_bytes();
    ASSERT_GT(before, 0u);
    SpeechQueue deep(settings(10'000'000, OverflowPolicy::DropNewest));
    std::size_t after = resident_bytes();
    // The 100,000,000-byte allowance leaves room for the queue's bookkeeping but not for ten
    // million built slots.
    EXPECT_LT(after, before + 100'000'000) << "resident growth " << (after - before) << " bytes";

    EXPECT_EQ(deep.push(item("a")), PushOutcome(Accepted { 1 }));
    EXPECT_EQ(deep.push(item("b")), PushOutcome(Accepted { 2 }));
    EXPECT_EQ(drain(deep), (std::vector<std::string> { "a", "b" }));

    // A depth too large to reserve still gives a working queue.
    SpeechQueue absurd(settings(std::numeric_limits<std::uint64_t>::max(), OverflowPolicy::DropNewest));
    // At the maximum uint64 depth each of 40 pushes is accepted, reporting depths 1 through 40.
    // The queue grows as items come even when the requested room cannot be set aside.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(absurd.push(item(std::to_string(i))), PushOutcome(Accepted { static_cast<std::uint64_t>(i + 1) }));
    auto texts = drain(absurd);
    ASSERT_EQ(texts.size(), 40u);
    EXPECT_EQ(texts.front(), "0");
    EXPECT_EQ(texts.back(), "39");
}

TEST(SpeechQueue, DropOldestIntoDepthZeroWakesAWaitingWorker)
{
    // The queue and promise are held by shared pointers copied into the worker. If the test gives
    // up and detaches the worker, it keeps live objects rather than the test's finished stack
    // frame.
    auto q = std::make_shared<SpeechQueue>(settings(0, OverflowPolicy::DropOldest));
    auto taken = std::make_shared<std::promise<std::string>>();
    auto result = taken->get_future();
    std::thread worker([q, taken] { taken->set_value(q->pop_front_blocking().text); });
    // The worker blocks on the empty queue first.
    auto const give_up = Clock::now() + test_deadline(5s);
    // Polls until the worker is blocked in its pop, for at most 5 s stretched by the deadline
    // factor, so the push below tests the wake-up itself.
    while (q->waiting_workers() == 0 && Clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    if (q->waiting_workers() != 1) {
        worker.detach();
        FAIL() << "the worker never waited for an item";
    }
    // At depth zero with DropOldest the push reports Dropped{true}, as in ZeroDepth, yet the item
    // is kept. The waiting worker must be woken for it all the same.
    EXPECT_EQ(q->push(item("only")), PushOutcome(Dropped { true }));
    if (result.wait_for(test_deadline(5s)) != std::future_status::ready) {
        // The worker sleeps for good beside the item; leave it there.
        worker.detach();
        FAIL() << "the waiting worker was never woken";
    }
    worker.join();
    EXPECT_EQ(result.get(), "only");
}

TEST(SpeechQueue, EverySinglePushWakesTheWaitingWorkerPromptly)
{
    // Ping-pong: one item at a time, pushed the moment the worker has taken
    // the one before, so each push races the worker's way back into its
    // wait. A lost wake-up leaves the item beside an idle worker.
    constexpr int rounds = 20'000;
    auto q = std::make_shared<SpeechQueue>(settings(8, OverflowPolicy::DropNewest));
    auto taken = std::make_shared<std::atomic<int>>(0);
    std::thread worker([q, taken] {
        for (int i = 0; i < rounds; ++i) {
            q->pop_front_blocking();
            taken->fetch_add(1);
        }
    });
    int late = -1;
    for (int i = 0; i < rounds && late < 0; ++i) {
        // The worker has taken the previous item before each push, so the queue is empty and every
        // push must report depth 1.
        EXPECT_EQ(q->push(item("x")), PushOutcome(Accepted { 1 }));
        // Each round allows 1 s, stretched, for the worker to take the item. The first round that
        // runs over is recorded in late, which ends the loop.
        auto deadline = Clock::now() + test_deadline(1s);
        while (taken->load() != i + 1) {
            if (Clock::now() > deadline) {
                late = i;
                break;
            }
            std::this_thread::yield();
        }
    }
    if (late >= 0) {
        // The worker is still blocked on an item that never comes, so joining would hang.
        worker.detach();
        FAIL() << "item " << late << " waited over " << test_deadline(1s).count() << " ms beside an idle worker";
    }
    worker.join();
}

// record_fault appends the instant and returns how many recorded faults lie within 60 s of it,
// inclusive. In the first case, at 60 s the fault at 0 still counts (3); at 90 s it is dropped
// while the one at 30 s stays (3).
TEST(RestartWindow, Counts)
{
    struct Case {
        std::vector<int> fault_seconds;
        std::vector<std::size_t> counts;
    };
    // The second case reaches 4 because its first fault is exactly 60 s old at the fourth. The
    // third spaces faults 61 s apart, so each stands alone.
    Case const cases[] = {
        { { 0, 30, 60, 90 }, { 1, 2, 3, 3 } },
        { { 0, 20, 40, 60 }, { 1, 2, 3, 4 } },
        { { 0, 61, 122, 183, 244 }, { 1, 1, 1, 1, 1 } },
    };
    for (auto const& c : cases) {
        std::vector<Instant> record;
        std::vector<std::size_t> counts;
        for (int s : c.fault_seconds)
            counts.push_back(record_fault(record, t0 + std::chrono::seconds(s)));
        EXPECT_EQ(counts, c.counts);
    }

    std::vector<Instant> aged { t0, t0 + 1s };
    prune_restart_window(aged, t0 + 60s);
    EXPECT_EQ(aged.size(), 2u); // exactly 60 s remains
    // One nanosecond past 60 s ages out t0. t0 + 1 s, only 59 s and 1 ns old, stays.
    prune_restart_window(aged, t0 + 60s + 1ns);
    EXPECT_EQ(aged.size(), 1u);
}

SpeechContext test_context()
{
    // Tests copy this context into the worker's thread and then change ctx.speaking from the test
    // thread, so the worker sees the same flag through the member's pointer.
    return make_speech_context(default_config(), "initial");
}

// Records items and can be told to fault or to leave `speaking` set.
class RecordingHandler final : public SpeakHandler {
public:
    // Faulting items throw before they are recorded, so seen lists only handled items. "fixed"
    // throws FixedFault and "composed" a plain runtime_error; the supervisor test expects these
    // logged as "(boom)" and "(?)".
    void handle(SpeechItem item, SpeechContext& ctx) override
    {
        std::lock_guard lock(mutex);
        if (item.text == "fixed")
            throw FixedFault("boom");
        if (item.text == "composed")
            throw std::runtime_error("composed " + item.text);
        // The flag stays set after the call returns, and the worker holds the next item back until
        // the test clears it.
        if (item.text.starts_with("speak"))
            ctx.speaking->store(true);
        seen.push_back(item.text);
        changed.notify_all();
    }

    // Waits up to 5 s, stretched, until at least n items are recorded, and returns false on
    // timeout.
    bool wait_for(std::size_t n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, test_deadline(5s), [&] { return seen.size() >= n; });
    }

    // mutex guards seen, and changed is notified after each item is recorded.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
};

TEST(SpeechWorker, ServesInOrderAndWaitsWhileSpeaking)
{
    auto ctx = test_context();
    auto queue = std::make_shared<SpeechQueue>(settings(8, OverflowPolicy::DropNewest));
    auto handler = std::make_shared<RecordingHandler>();
    StderrCapture capture;
    // Detached because the worker never returns. The copied shared pointers keep queue and handler
    // alive past the test.
    std::thread([=] { run_speech_worker(ctx, queue, handler); }).detach();

    queue->push(item("one"));
    queue->push(item("speak two"));
    queue->push(item("three"));
    // After "speak two" the flag stays set, so "three" must still wait in the queue.
    ASSERT_TRUE(handler->wait_for(2));
    // Long enough for a worker that did not wait to take the next item.
    std::this_thread::sleep_for(test_deadline(200ms));
    {
        std::lock_guard lock(handler->mutex);
        EXPECT_EQ(handler->seen, (std::vector<std::string> { "one", "speak two" }));
    }
    EXPECT_EQ(queue->len(), 1u);
    ctx.speaking->store(false);
    ASSERT_TRUE(handler->wait_for(3));
    EXPECT_EQ(handler->seen.back(), "three");
    // The first 57 characters are exactly the startup line without its newline, so any later
    // output does not matter.
    EXPECT_EQ(capture.take().substr(0, 57), "speech-worker: started (max_depth=8, overflow=DropNewest)");
}

// What the worker reports of its activity; shared with the detached worker,
// which outlives the test.
struct ActivityReports {
    // mutex guards busy, which holds every report of the activity callback in call order; changed
    // is notified after each.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> busy;

    bool wait_for(std::size_t n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, test_deadline(5s), [&] { return busy.size() >= n; });
    }
    // Returns a copy taken under the lock, since the worker may still be appending.
    std::vector<bool> taken()
    {
        std::lock_guard lock(mutex);
        return busy;
    }
};

TEST(SpeechWorker, ReportsBusyFromTakingAnItemUntilItsSpeechEndsAndNothingWaits)
{
    auto ctx = test_context();
    auto queue = std::make_shared<SpeechQueue>(settings(8, OverflowPolicy::DropNewest));
    auto handler = std::make_shared<RecordingHandler>();
    auto reports = std::make_shared<ActivityReports>();
    StderrCapture capture;
    std::thread([=] {
        // The fourth argument is left default. The fifth is the activity callback, called on the
        // worker's thread.
        run_speech_worker(ctx, queue, handler, {}, [reports](bool busy) {
            std::lock_guard lock(reports->mutex);
            reports->busy.push_back(busy);
            reports->changed.notify_all();
        });
    }).detach();

    // Idle from the start.
    ASSERT_TRUE(reports->wait_for(1));
    queue->push(item("speak one"));
    ASSERT_TRUE(handler->wait_for(1));
    queue->push(item("two"));
    // Speaking, with an item waiting: busy, and nothing else said.
    std::this_thread::sleep_for(test_deadline(200ms));
    // Two reports so far: idle at start, and busy on taking "speak one". While it speaks, the
    // waiting "two" adds nothing.
    EXPECT_EQ(reports->taken(), (std::vector<bool> { false, true }));
    // The speech ends; the waiting item is taken with no idle between, and
    // once it is done the worker falls idle.
    ctx.speaking->store(false);
    // The take of "two" reports busy again, with no idle between. Idle comes only once "two" is
    // done and nothing is queued.
    ASSERT_TRUE(reports->wait_for(4));
    // The further wait gives time for a fifth report, which would make the list unequal.
    std::this_thread::sleep_for(test_deadline(200ms));
    EXPECT_EQ(reports->taken(), (std::vector<bool> { false, true, true, false }));
    {
        std::lock_guard lock(handler->mutex);
        EXPECT_EQ(handler->seen, (std::vector<std::string> { "speak one", "two" }));
    }
    capture.take();
}

TEST(SpeechWorker, SupervisorRestartsThenGivesUp)
{
    auto ctx = test_context();
    auto queue = std::make_shared<SpeechQueue>(settings(8, OverflowPolicy::Coalesce));
    auto handler = std::make_shared<RecordingHandler>();
    Instant now = t0;
    std::vector<std::chrono::milliseconds> sleeps;
    SupervisorClock clock;
    // Every read of the clock moves it 10 s forward. The sleep only records its length, so the
    // supervisor runs with no real waits.
    clock.now = [&] { return now += 10s; };
    clock.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };

    // Sources alternate, so under Coalesce no item joins its neighbour despite sharing t0. Trace:
    // fixed faults (#1), ok is handled, composed faults (#2), the next two fixed fault (#3, #4),
    // and never stays queued.
    queue->push(item("fixed", t0));
    queue->push(item("ok", t0, ItemSource::DirectChannel));
    queue->push(item("composed", t0));
    queue->push(item("fixed", t0, ItemSource::DirectChannel));
    queue->push(item("fixed", t0));
    queue->push(item("never", t0, ItemSource::DirectChannel));

    StderrCapture capture;
    // Runs on the test's thread and returns once the supervisor gives up.
    run_speech_worker(ctx, queue, handler, clock);
    auto text = capture.take();
    EXPECT_EQ(text,
        "speech-worker: started (max_depth=8, overflow=Coalesce)\n"
        "speech-worker: panicked (boom); restart #1 in 1s\n"
        "speech-worker: panicked (?); restart #2 in 1s\n"
        "speech-worker: panicked (boom); restart #3 in 1s\n"
        "speech-worker: panicked (boom); restart #4 in 1s\n"
        "speech-worker: too many restarts, giving up\n");
    // Four restarts are announced but only three sleeps taken: after the fourth fault the
    // supervisor gives up without sleeping.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds> { 1000ms, 1000ms, 1000ms }));
    EXPECT_EQ(handler->seen, (std::vector<std::string> { "ok" }));
    EXPECT_EQ(ctx.status_text->with_locked([](std::string& s) { return s; }), "Speech worker offline");
    EXPECT_EQ(queue->len(), 1u);
}

TEST(SpeechWorker, RestartStatusAndPoisonedStatusLock)
{
    auto ctx = test_context();
    auto queue = std::make_shared<SpeechQueue>(settings(8, OverflowPolicy::DropNewest));
    auto handler = std::make_shared<RecordingHandler>();
    Instant now = t0;
    SupervisorClock clock;
    // Each read moves 61 s, past the 60 s window, so every fault is counted alone and announced as
    // restart #1.
    clock.now = [&] { return now += 61s; };
    // Atomic because the sleep callback runs on the worker thread while the test thread polls it.
    std::atomic<int> restarts = 0;
    clock.sleep = [&](std::chrono::milliseconds) {
        // On the second restart the status must read "Speech worker restarted". A callback that
        // throws inside with_locked then leaves "held" behind.
        if (++restarts == 2) {
            EXPECT_EQ(ctx.status_text->with_locked([](std::string& s) { return s; }), "Speech worker restarted");
            // Poison the status lock: later supervisor writes are skipped.
            try {
                ctx.status_text->with_locked([](std::string& s) {
                    s = "held";
                    throw std::runtime_error("x");
                });
            } catch (...) {
            }
        }
    };
    for (int i = 0; i < 3; ++i)
        queue->push(item("fixed"));
    StderrCapture capture;
    std::thread worker([=]() mutable { run_speech_worker(ctx, queue, handler, clock); });
    // Waits up to 1 s, stretched, for the third restart.
    for (auto const give_up = Clock::now() + test_deadline(1s); restarts < 3 && Clock::now() < give_up;)
        std::this_thread::sleep_for(10ms);
    auto text = capture.take();
    // The worker keeps waiting for items after the three faults, so it cannot be joined.
    worker.detach();
    EXPECT_EQ(restarts.load(), 3); // 61 s apart: every fault counts as number 1
    EXPECT_NE(text.find("restart #1 in 1s\nspeech-worker: panicked (boom); restart #1"), std::string::npos) << text;
    // "held" shows that no supervisor write reached the status once the lock was poisoned.
    EXPECT_EQ(ctx.status_text->with_locked([](std::string& s) { return s; }), "held");
}

}
