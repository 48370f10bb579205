#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "app_state.h"
#include "config.h"

enum class ItemSource {
    Clipboard = 0,
    DirectChannel = 1,
};

struct SpeechItem {
    std::string text;
    Instant enqueued_at;
    ItemSource source { ItemSource::Clipboard };
};

namespace push_outcome {
struct Accepted {
    std::uint64_t position;
    bool operator==(Accepted const&) const = default;
};
struct Filtered {
    std::string reason;
    bool operator==(Filtered const&) const = default;
};
struct Dropped {
    bool oldest;
    bool operator==(Dropped const&) const = default;
};
struct Coalesced {
    std::uint64_t index;
    bool operator==(Coalesced const&) const = default;
};
}

using PushOutcome = std::variant<push_outcome::Accepted, push_outcome::Filtered, push_outcome::Dropped, push_outcome::Coalesced>;

class SpeechQueue {
public:
    explicit SpeechQueue(SchedulerConfig settings);

    PushOutcome push(SpeechItem item);
    std::uint64_t clear();
    std::uint64_t len() const;

    // Blocks until an item is waiting and removes it (the worker's pop).
    SpeechItem pop_front_blocking();
    // Waits until an item is waiting or `limit` has passed; true when one is.
    bool wait_for_item(std::chrono::milliseconds limit);

    // How many callers of pop_front_blocking sleep for an item; for tests.
    std::size_t waiting_workers() const;

    SchedulerConfig settings() const;

    // From now on every change of the waiting items is told to `signal`.
    void notify_changes_to(std::shared_ptr<ChangeSignal> signal);

private:
    void tell_change() const;

    // A ring buffer whose whole room is reserved at creation, so pushes
    // never allocate storage for the queue itself. The room is raw storage:
    // an item is constructed in its slot only when it is pushed, so a deep
    // queue costs address space, not resident memory, until it fills.
    class Ring {
    public:
        Ring() = default;
        ~Ring();
        Ring(Ring const&) = delete;
        Ring& operator=(Ring const&) = delete;

        // Reserves room for `capacity` items; false when the allocation
        // failed (the ring then stays empty and grows on demand).
        bool reserve(std::size_t capacity);
        std::size_t size() const { return m_count; }
        SpeechItem& at(std::size_t i) { return m_slots[(m_head + i) % m_capacity]; }
        SpeechItem& back() { return at(m_count - 1); }
        void push_back(SpeechItem&&);
        SpeechItem pop_front();
        void clear();

    private:
        void grow();

        SpeechItem* m_slots { nullptr };
        std::size_t m_capacity { 0 };
        std::size_t m_head { 0 };
        std::size_t m_count { 0 };
    };

    struct State {
        Ring items;
        SchedulerConfig settings;
    };

    mutable Guarded<State> m_state;
    mutable std::mutex m_wait_mutex;
    std::condition_variable m_wake;
    std::size_t m_waiting_workers { 0 }; // under m_wait_mutex
    SchedulerConfig m_settings; // immutable copy for the lock-free source test
    mutable std::mutex m_changes_mutex;
    std::shared_ptr<ChangeSignal> m_changes;
};

// Pushes `item` and sets the status text to `status_of(outcome)`, holding the
// status lock across both, and gives the text set. The worker may take the
// item the moment it is queued and write the item's own outcome ("No API
// key ...", "Speaking..."); it waits for this lock, so the intake's note can
// never land over that outcome. The queue's lock is a leaf, taken inside the
// status lock only here; nothing takes the status lock while holding it.
std::string push_with_status(SpeechQueue& queue, Guarded<std::string>& status, SpeechItem item,
    std::function<std::string(PushOutcome const&)> const& status_of);

// A fault whose message is a fixed text, known when the program was built.
// The supervisors print that text; any other fault prints "?", so nothing
// composed at run time (which could hold user text) reaches the log.
class FixedFault : public std::exception {
public:
    explicit FixedFault(char const* text)
        : m_text(text)
    {
    }
    char const* what() const noexcept override { return m_text; }

private:
    char const* m_text;
};

// The text a supervisor prints for a caught fault.
std::string fault_message(std::exception_ptr const& fault);

// The worker's per-item callable.
class SpeakHandler {
public:
    virtual ~SpeakHandler() = default;
    virtual void handle(SpeechItem item, SpeechContext& ctx) = 0;
};

// The monotonic clock and sleep the supervisor uses; tests replace them.
struct SupervisorClock {
    std::function<Instant()> now = [] { return Clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Removes every instant more than 60 s before `now`.
void prune_restart_window(std::vector<Instant>& instants, Instant now);

// The supervisor's decision for one fault: the count of faults within the
// window, this one included, after pruning and appending.
std::size_t record_fault(std::vector<Instant>& instants, Instant now);

// Told on the worker's thread when it takes an item (true) and when it has
// nothing left to do (false): the item's speech is over and nothing waits.
// In between the worker is busy, also while that speech plays or is paused.
using WorkerActivity = std::function<void(bool busy)>;

void run_speech_worker(SpeechContext ctx, std::shared_ptr<SpeechQueue> queue, std::shared_ptr<SpeakHandler> handler,
    SupervisorClock clock = {}, WorkerActivity on_activity = {});

void spawn_speech_worker(SpeechContext ctx, std::shared_ptr<SpeechQueue> queue, std::shared_ptr<SpeakHandler> handler,
    WorkerActivity on_activity = {});

// Names the calling thread (truncated to the platform's limit).
void set_current_thread_name(char const* name);
