#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "change_signal.h"

// Raised by with_locked_or_throw when an earlier holder of the lock failed
// while holding it. The speech worker's supervisor catches it like any other
// fault of the per-item handler.
class PoisonedLock : public std::runtime_error {
public:
    PoisonedLock() : std::runtime_error("poisoned lock") { }
};

// A value behind its own mutex, reachable only while the lock is held.
//
// When a holder leaves by an exception, the value is marked poisoned (an
// "abandoned" lock): the value stays readable, and each caller decides what
// that means for it by picking the matching accessor.
//
// Every access that may change the value (the with_locked family) raises a
// version number; the read-only accessors leave it alone. A reader that
// polls compares versions instead of copying and comparing the value. A
// reader that sleeps until something changes has the writes told to a
// ChangeSignal, once the lock is released.
template<typename T>
class Guarded {
public:
    Guarded() = default;
    // A value given at construction counts as one write.
    explicit Guarded(T value)
        : m_version(1)
        , m_value(std::move(value))
    {
    }

    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    // From now on every access that may change the value tells `signal`.
    // Called before the value is shared with other threads.
    void notify_on_write(std::shared_ptr<ChangeSignal> signal) { m_signal = std::move(signal); }

    // Runs f(value) under the lock whatever the poisoned state.
    template<typename F>
    decltype(auto) with_locked(F&& f)
    {
        NotifyAfterUnlock notify { m_signal.get() };
        std::lock_guard lock(m_mutex);
        bump_version();
        PoisonOnUnwind guard(m_poisoned);
        return std::forward<F>(f)(m_value);
    }

    // Runs f(value) only when the lock is not poisoned. Returns the result
    // wrapped in an optional, or for a void f a bool telling whether it ran.
    template<typename F>
    auto with_locked_unless_poisoned(F&& f)
    {
        using R = std::invoke_result_t<F, T&>;
        NotifyAfterUnlock notify { m_signal.get() };
        std::lock_guard lock(m_mutex);
        if (m_poisoned)
            notify.signal = nullptr;
        if constexpr (std::is_void_v<R>) {
            if (m_poisoned)
                return false;
            bump_version();
            PoisonOnUnwind guard(m_poisoned);
            std::forward<F>(f)(m_value);
            return true;
        } else {
            if (m_poisoned)
                return std::optional<R>();
            bump_version();
            PoisonOnUnwind guard(m_poisoned);
            return std::optional<R>(std::forward<F>(f)(m_value));
        }
    }

    // Runs f(value), or throws PoisonedLock when the lock is poisoned.
    template<typename F>
    decltype(auto) with_locked_or_throw(F&& f)
    {
        NotifyAfterUnlock notify { m_signal.get() };
        std::lock_guard lock(m_mutex);
        if (m_poisoned) {
            notify.signal = nullptr;
            throw PoisonedLock();
        }
        bump_version();
        PoisonOnUnwind guard(m_poisoned);
        return std::forward<F>(f)(m_value);
    }

    // Runs f(value) on the value as read-only, unless the lock is poisoned;
    // the result comes wrapped in an optional. Leaves the version alone.
    template<typename F>
    auto read_unless_poisoned(F&& f) const
    {
        using R = std::invoke_result_t<F, T const&>;
        std::lock_guard lock(m_mutex);
        if (m_poisoned)
            return std::optional<R>();
        return std::optional<R>(std::forward<F>(f)(std::as_const(m_value)));
    }

    // As read_unless_poisoned, with the version the value had when read.
    template<typename F>
    auto read_with_version_unless_poisoned(F&& f) const
    {
        using R = std::invoke_result_t<F, T const&>;
        std::lock_guard lock(m_mutex);
        std::uint64_t version = m_version.load(std::memory_order_relaxed);
        if (m_poisoned)
            return std::pair(std::optional<R>(), version);
        return std::pair(std::optional<R>(std::forward<F>(f)(std::as_const(m_value))), version);
    }

    // Raised by every access that may change the value, poisoned or not.
    // Read without the lock: a change made after the read shows next time.
    std::uint64_t version() const { return m_version.load(std::memory_order_acquire); }

    bool is_poisoned() const
    {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }

private:
    struct PoisonOnUnwind {
        explicit PoisonOnUnwind(bool& flag)
            : flag(flag)
            , exceptions_at_entry(std::uncaught_exceptions())
        {
        }
        ~PoisonOnUnwind()
        {
            if (std::uncaught_exceptions() > exceptions_at_entry)
                flag = true;
        }
        bool& flag;
        int exceptions_at_entry;
    };

    // Declared before the lock guard, so it runs once the lock is released:
    // the signal's lock is never taken inside this one.
    struct NotifyAfterUnlock {
        ChangeSignal* signal;
        ~NotifyAfterUnlock()
        {
            if (signal)
                signal->notify();
        }
    };

    // Called with the lock held, before the value is handed out.
    void bump_version() { m_version.fetch_add(1, std::memory_order_release); }

    mutable std::mutex m_mutex;
    std::shared_ptr<ChangeSignal> m_signal;
    std::atomic<std::uint64_t> m_version { 0 };
    bool m_poisoned { false };
    T m_value {};
};
