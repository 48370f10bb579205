#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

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
template<typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value)
        : m_value(std::move(value))
    {
    }

    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    // Runs f(value) under the lock whatever the poisoned state.
    template<typename F>
    decltype(auto) with_locked(F&& f)
    {
        std::lock_guard lock(m_mutex);
        PoisonOnUnwind guard(m_poisoned);
        return std::forward<F>(f)(m_value);
    }

    // Runs f(value) only when the lock is not poisoned. Returns the result
    // wrapped in an optional, or for a void f a bool telling whether it ran.
    template<typename F>
    auto with_locked_unless_poisoned(F&& f)
    {
        using R = std::invoke_result_t<F, T&>;
        std::lock_guard lock(m_mutex);
        if constexpr (std::is_void_v<R>) {
            if (m_poisoned)
                return false;
            PoisonOnUnwind guard(m_poisoned);
            std::forward<F>(f)(m_value);
            return true;
        } else {
            if (m_poisoned)
                return std::optional<R>();
            PoisonOnUnwind guard(m_poisoned);
            return std::optional<R>(std::forward<F>(f)(m_value));
        }
    }

    // Runs f(value), or throws PoisonedLock when the lock is poisoned.
    template<typename F>
    decltype(auto) with_locked_or_throw(F&& f)
    {
        std::lock_guard lock(m_mutex);
        if (m_poisoned)
            throw PoisonedLock();
        PoisonOnUnwind guard(m_poisoned);
        return std::forward<F>(f)(m_value);
    }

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

    mutable std::mutex m_mutex;
    bool m_poisoned { false };
    T m_value {};
};
