#pragma once

#include <chrono>

// A test waits for the event it needs; its deadline only bounds a hang. The
// sanitizer builds run many times slower, more so on a loaded machine, so
// the build stretches every deadline by one factor.
#ifndef QUORLIN_TEST_DEADLINE_FACTOR
#define QUORLIN_TEST_DEADLINE_FACTOR 1
#endif

// `limit` stretched for this build.
constexpr std::chrono::milliseconds test_deadline(std::chrono::milliseconds limit)
{
    return limit * QUORLIN_TEST_DEADLINE_FACTOR;
}
