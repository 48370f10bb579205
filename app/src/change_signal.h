#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

// Tells a reader that sleeps until something changes that a shared value may
// have changed. Writers count their writes; the reader notes the count before
// it looks at the values and sleeps only while the count stays the same, so
// a write made while it looks is never lost.
//
// The lock is a leaf: nothing else is locked while it is held.
class ChangeSignal {
public:
    void notify()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_count;
        }
        m_changed.notify_all();
    }

    std::uint64_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

    // Blocks until the count differs from `seen` or a stop is requested;
    // true when the count moved.
    bool wait_past(std::uint64_t seen, std::stop_token stop) const
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        bool const moved = m_changed.wait(lock, stop, [&] { return m_count != seen; });
        --m_waiting;
        return moved;
    }

    // As wait_past, for at most `limit`.
    template <class Rep, class Period>
    bool wait_past_for(std::uint64_t seen, std::stop_token stop, std::chrono::duration<Rep, Period> limit) const
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        bool const moved = m_changed.wait_for(lock, stop, limit, [&] { return m_count != seen; });
        --m_waiting;
        return moved;
    }

    // How many readers are blocked in wait_past or wait_past_for; for tests.
    std::size_t waiting() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable_any m_changed;
    std::uint64_t m_count { 0 };
    mutable std::size_t m_waiting { 0 };
};
