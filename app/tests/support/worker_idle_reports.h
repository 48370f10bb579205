#pragma once

#include <chrono>
#include <condition_variable>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <thread>

#include "scheduler.h"
#include "speech_text.h"
#include "support/test_deadline.h"

// Counts the times a real speech worker reports that it has nothing left to
// do: once when it starts with an empty queue, and once after each item it
// took, when the queue is empty again.
class WorkerIdleReports {
public:
    WorkerActivity callback()
    {
        // The worker outlives the test; the reports it holds stay valid.
        return [self = m_self](bool busy) {
            if (busy)
                return;
            {
                std::lock_guard lock(self->mutex);
                ++self->idle;
            }
            self->changed.notify_all();
        };
    }

    // Waits until `count` reports have come in all; false at the deadline.
    bool wait_for(int count)
    {
        std::unique_lock lock(m_self->mutex);
        return m_self->changed.wait_for(
            lock, test_deadline(std::chrono::seconds(10)), [&] { return m_self->idle >= count; });
    }

private:
    struct Counts {
        std::mutex mutex;
        std::condition_variable changed;
        int idle { 0 };
    };
    std::shared_ptr<Counts> m_self { std::make_shared<Counts>() };
};

// Starts the program's speech worker, with the program's per-item handler,
// on `ctx` and `queue`. It never ends: the thread is left to the process.
inline void start_speech_worker(SpeechContext ctx, std::shared_ptr<SpeechQueue> queue, WorkerIdleReports& reports)
{
    std::thread([ctx = std::move(ctx), queue = std::move(queue), on_activity = reports.callback()] {
        run_speech_worker(ctx, queue, std::make_shared<SpeakItemHandler>(), {}, on_activity);
    }).detach();
}

// Keeps the calling thread, and the threads it starts meanwhile, on the one
// CPU it runs on, until it goes out of scope. A thread woken there by
// another mostly runs at once in its waker's place, so a step that a woken
// thread could take between two of its waker's steps is taken there almost
// every time, where spread over many CPUs it is taken now and then.
class OnOneCpu {
public:
    OnOneCpu()
    {
        CPU_ZERO(&m_before);
        int const cpu = sched_getcpu();
        if (cpu < 0 || sched_getaffinity(0, sizeof m_before, &m_before) != 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        m_pinned = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OnOneCpu()
    {
        if (m_pinned)
            sched_setaffinity(0, sizeof m_before, &m_before);
    }
    OnOneCpu(OnOneCpu const&) = delete;
    OnOneCpu& operator=(OnOneCpu const&) = delete;

    bool pinned() const { return m_pinned; }

private:
    cpu_set_t m_before;
    bool m_pinned { false };
};

// Lowers the calling thread's priority as far as it goes, for the rest of
// its life (raising it again may need a privilege). On one CPU, a thread of
// normal priority that it wakes then runs at once in its place.
inline bool yield_to_woken_threads()
{
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19) == 0;
}
