#include "scheduler.h"

#include <exception>
#include <memory>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "platform/memory.h"
#include "util/log.h"

namespace {

std::size_t reserved_room(std::uint64_t max_depth)
{
    return max_depth < 1 ? 1 : static_cast<std::size_t>(max_depth);
}

// Whether `gap` (not negative) is at most `window_ms` milliseconds, at full
// precision. A window beyond what the clock's duration can hold (about 292
// years in nanoseconds) takes in every gap; converting it would overflow.
bool within_window(Clock::duration gap, std::uint64_t window_ms)
{
    constexpr auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
    if (window_ms > static_cast<std::uint64_t>(longest_ms))
        return true;
    auto window = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(window_ms));
    return gap <= std::chrono::duration_cast<Clock::duration>(window);
}

}

SpeechQueue::Ring::~Ring()
{
    clear();
    std::allocator<SpeechItem>().deallocate(m_slots, m_capacity);
}

bool SpeechQueue::Ring::reserve(std::size_t capacity)
{
    // Only called on an empty ring.
    SpeechItem* slots = nullptr;
    try {
        slots = std::allocator<SpeechItem>().allocate(capacity);
    } catch (std::bad_alloc const&) {
        return false;
    } catch (std::length_error const&) {
        return false;
    }
    std::allocator<SpeechItem>().deallocate(m_slots, m_capacity);
    m_slots = slots;
    m_capacity = capacity;
    m_head = 0;
    return true;
}

void SpeechQueue::Ring::grow()
{
    // Only reached when the full room could not be reserved up front (an
    // absurd max_depth); the ring doubles, keeping order.
    std::size_t capacity = m_capacity == 0 ? 16 : m_capacity * 2;
    SpeechItem* slots = std::allocator<SpeechItem>().allocate(capacity);
    for (std::size_t i = 0; i < m_count; ++i) {
        SpeechItem& item = at(i);
        std::construct_at(slots + i, std::move(item));
        std::destroy_at(&item);
    }
    std::allocator<SpeechItem>().deallocate(m_slots, m_capacity);
    m_slots = slots;
    m_capacity = capacity;
    m_head = 0;
}

void SpeechQueue::Ring::push_back(SpeechItem&& item)
{
    if (m_count == m_capacity)
        grow();
    std::construct_at(m_slots + (m_head + m_count) % m_capacity, std::move(item));
    ++m_count;
}

SpeechItem SpeechQueue::Ring::pop_front()
{
    SpeechItem& front = m_slots[m_head];
    SpeechItem item = std::move(front);
    std::destroy_at(&front);
    m_head = (m_head + 1) % m_capacity;
    --m_count;
    return item;
}

void SpeechQueue::Ring::clear()
{
    for (std::size_t i = 0; i < m_count; ++i)
        std::destroy_at(&at(i));
    m_head = 0;
    m_count = 0;
}

SpeechQueue::SpeechQueue(SchedulerConfig settings)
    : m_settings(settings)
{
    m_state.with_locked([&](State& state) {
        state.settings = settings;
        // The whole room is reserved once. Should the allocation fail for an
        // absurd max_depth, the ring starts small and grows instead.
        state.items.reserve(reserved_room(settings.max_depth));
    });
}

PushOutcome SpeechQueue::push(SpeechItem item)
{
    bool enabled = item.source == ItemSource::Clipboard ? m_settings.clipboard_enabled : m_settings.direct_channel_enabled;
    if (!enabled)
        return push_outcome::Filtered { "source-disabled" };

    PushOutcome outcome = push_outcome::Dropped { false };
    {
        // The waiter's mutex is held across the change and the wake-up, so
        // the worker can neither miss the wake-up between its emptiness check
        // and its wait nor be left waiting on a signal sent beside its lock.
        std::lock_guard wait_lock(m_wait_mutex);
        outcome = m_state.with_locked([&](State& state) -> PushOutcome {
            auto& items = state.items;
            auto const& s = state.settings;
            if (s.overflow == OverflowPolicy::Coalesce && items.size() > 0) {
                SpeechItem& tail = items.back();
                auto gap = item.enqueued_at > tail.enqueued_at ? item.enqueued_at - tail.enqueued_at : Clock::duration::zero();
                if (within_window(gap, s.coalesce_window_ms) && tail.source == item.source) {
                    tail.text.append("\n\n");
                    tail.text.append(item.text);
                    tail.enqueued_at = item.enqueued_at;
                    m_wake.notify_one();
                    return push_outcome::Coalesced { items.size() - 1 };
                }
            }
            if (items.size() < s.max_depth) {
                items.push_back(std::move(item));
                m_wake.notify_one();
                return push_outcome::Accepted { items.size() };
            }
            if (s.overflow == OverflowPolicy::DropNewest || s.overflow == OverflowPolicy::Coalesce)
                return push_outcome::Dropped { false };
            if (items.size() > 0)
                items.pop_front();
            items.push_back(std::move(item));
            m_wake.notify_one();
            return push_outcome::Dropped { true };
        });
    }
    // A newest item dropped leaves the queue as it was.
    if (outcome != PushOutcome { push_outcome::Dropped { false } })
        tell_change();
    return outcome;
}

std::string push_with_status(SpeechQueue& queue, Guarded<std::string>& status, SpeechItem item,
    std::function<std::string(PushOutcome const&)> const& status_of)
{
    std::string written;
    // A failed push (no memory to join a text) leaves the status as it was
    // and goes on to the caller, without marking the status lock abandoned:
    // the lock was only held for the push.
    std::exception_ptr failed;
    status.with_locked([&](std::string& text) {
        try {
            written = status_of(queue.push(std::move(item)));
            text = written;
        } catch (...) {
            failed = std::current_exception();
        }
    });
    if (failed)
        std::rethrow_exception(failed);
    return written;
}

std::uint64_t SpeechQueue::clear()
{
    std::uint64_t n = m_state.with_locked([](State& state) {
        std::uint64_t n = state.items.size();
        state.items.clear();
        return n;
    });
    if (n > 0)
        tell_change();
    return n;
}

std::uint64_t SpeechQueue::len() const
{
    return m_state.with_locked([](State& state) { return static_cast<std::uint64_t>(state.items.size()); });
}

SchedulerConfig SpeechQueue::settings() const
{
    return m_settings;
}

void SpeechQueue::notify_changes_to(std::shared_ptr<ChangeSignal> signal)
{
    std::lock_guard lock(m_changes_mutex);
    m_changes = std::move(signal);
}

void SpeechQueue::tell_change() const
{
    std::shared_ptr<ChangeSignal> changes;
    {
        std::lock_guard lock(m_changes_mutex);
        changes = m_changes;
    }
    if (changes)
        changes->notify();
}

SpeechItem SpeechQueue::pop_front_blocking()
{
    std::optional<SpeechItem> item;
    {
        std::unique_lock wait_lock(m_wait_mutex);
        for (;;) {
            item = m_state.with_locked([](State& state) -> std::optional<SpeechItem> {
                if (state.items.size() == 0)
                    return std::nullopt;
                return state.items.pop_front();
            });
            if (item)
                break;
            ++m_waiting_workers;
            m_wake.wait(wait_lock);
            --m_waiting_workers;
        }
    }
    tell_change();
    return std::move(*item);
}

bool SpeechQueue::wait_for_item(std::chrono::milliseconds limit)
{
    std::unique_lock wait_lock(m_wait_mutex);
    return m_wake.wait_for(wait_lock, limit, [this] { return len() > 0; });
}

std::size_t SpeechQueue::waiting_workers() const
{
    std::lock_guard wait_lock(m_wait_mutex);
    return m_waiting_workers;
}

void prune_restart_window(std::vector<Instant>& instants, Instant now)
{
    std::erase_if(instants, [&](Instant t) {
        auto age = now > t ? now - t : Clock::duration::zero();
        return age > std::chrono::seconds(60);
    });
}

std::size_t record_fault(std::vector<Instant>& instants, Instant now)
{
    prune_restart_window(instants, now);
    instants.push_back(now);
    return instants.size();
}

void set_current_thread_name(char const* name)
{
    // Linux limits thread names to 15 bytes.
    char truncated[16] = {};
    for (std::size_t i = 0; i < 15 && name[i]; ++i)
        truncated[i] = name[i];
    pthread_setname_np(pthread_self(), truncated);
}

namespace {

// How long the worker lets the page's update settle after an item has
// ended before it gives the freed memory back: the copies of a large text
// that the state watcher and the window make to show it are freed on their
// own threads, just after the item's end.
constexpr std::chrono::milliseconds give_back_delay { 1'000 };

[[noreturn]] void serve(SpeechContext ctx, SpeechQueue& queue, SpeakHandler& handler, WorkerActivity const& on_activity)
{
    bool item_ended = false;
    for (;;) {
        // An item pushed right after this test is taken at once and reported
        // busy after this report, so the last report always holds.
        if (on_activity && queue.len() == 0)
            on_activity(false);
        // Once per ended item, and only when no other follows at once: the
        // item freed what it held (its text, request, answer and sound), and
        // the allocator would keep all of it. A next item is not held back.
        if (item_ended && !queue.wait_for_item(give_back_delay))
            give_back_free_memory();
        item_ended = false;
        SpeechItem item = queue.pop_front_blocking();
        if (on_activity)
            on_activity(true);
        handler.handle(std::move(item), ctx);
        while (ctx.speaking->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        item_ended = true;
    }
}

}

std::string fault_message(std::exception_ptr const& fault)
{
    try {
        if (fault)
            std::rethrow_exception(fault);
    } catch (FixedFault const& e) {
        return e.what();
    } catch (...) {
    }
    return "?";
}

void run_speech_worker(SpeechContext ctx, std::shared_ptr<SpeechQueue> queue, std::shared_ptr<SpeakHandler> handler,
    SupervisorClock clock, WorkerActivity on_activity)
{
    auto settings = queue->settings();
    log_line("speech-worker: started (max_depth=" + std::to_string(settings.max_depth)
        + ", overflow=" + std::string(overflow_policy_name(settings.overflow)) + ")");
    if (!clock.sleep)
        clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

    std::vector<Instant> restarts;
    for (;;) {
        std::exception_ptr fault;
        try {
            serve(clone_speech_context(ctx), *queue, *handler, on_activity);
        } catch (...) {
            fault = std::current_exception();
        }
        std::size_t n = record_fault(restarts, clock.now());
        log_line("speech-worker: panicked (" + fault_message(fault) + "); restart #" + std::to_string(n) + " in 1s");
        ctx.status_text->with_locked_unless_poisoned([](std::string& s) { s = "Speech worker restarted"; });
        if (n >= 4) {
            ctx.status_text->with_locked_unless_poisoned([](std::string& s) { s = "Speech worker offline"; });
            log_line("speech-worker: too many restarts, giving up");
            return;
        }
        clock.sleep(std::chrono::milliseconds(1000));
    }
}

void spawn_speech_worker(SpeechContext ctx, std::shared_ptr<SpeechQueue> queue, std::shared_ptr<SpeakHandler> handler,
    WorkerActivity on_activity)
{
    try {
        std::thread([ctx = std::move(ctx), queue = std::move(queue), handler = std::move(handler),
                        on_activity = std::move(on_activity)]() mutable {
            set_current_thread_name("speech-worker");
            run_speech_worker(std::move(ctx), std::move(queue), std::move(handler), {}, std::move(on_activity));
        }).detach();
    } catch (std::system_error const& e) {
        log_line(std::string("failed to spawn speech-worker thread: ") + e.what());
        std::exit(1);
    }
}
