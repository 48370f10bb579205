#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sched.h>
#include <unistd.h>
#endif

// A test waits for the event it needs; its deadline only bounds a hang. A
// slow run must not turn a wait into a failure, so every deadline (and
// every ctest time limit, see deadline_factor.cmake) is stretched by one
// factor: the build's own (sanitizer builds run many times slower) times
// the machine's.
#ifndef QUORLIN_TEST_BUILD_DEADLINE_FACTOR
#define QUORLIN_TEST_BUILD_DEADLINE_FACTOR 1
#endif

namespace test_deadline_detail {

// The machine's factor: QUORLIN_TEST_DEADLINE_FACTOR when set (ctest sets
// it for every test from the same rule, so a test and its ctest time limit
// agree), otherwise the rule itself: the 1-minute load average per core of
// the machine, rounded up, doubled when this process may use only one or
// two cores (taskset).
inline long machine_factor()
{
    if (char const* text = std::getenv("QUORLIN_TEST_DEADLINE_FACTOR")) {
        char* end = nullptr;
        long const value = std::strtol(text, &end, 10);
        if (*text == '\0' || *end != '\0' || value < 1 || value > 1000) {
            // A mistyped override must not quietly run with some other factor.
            std::fprintf(stderr, "QUORLIN_TEST_DEADLINE_FACTOR must be a whole number from 1 to 1000, not \"%s\"\n", text);
            std::abort();
        }
        return value;
    }
#ifdef _WIN32
    return 1;
#else
    cpu_set_t allowed;
    long usable = 1;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        usable = CPU_COUNT(&allowed);
    long const cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    double load = 0;
    long factor = 1;
    if (getloadavg(&load, 1) == 1 && load > static_cast<double>(cores))
        factor = static_cast<long>(std::ceil(load / static_cast<double>(cores)));
    if (usable <= 2)
        factor *= 2;
    return factor;
#endif
}

} // namespace test_deadline_detail

// The whole factor of this run, read once.
inline long test_deadline_factor()
{
    static long const factor = QUORLIN_TEST_BUILD_DEADLINE_FACTOR * test_deadline_detail::machine_factor();
    return factor;
}

// `limit` stretched for this build on this machine.
inline std::chrono::milliseconds test_deadline(std::chrono::milliseconds limit)
{
    return limit * test_deadline_factor();
}
