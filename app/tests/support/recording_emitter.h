/*
 * Records each emitted event as a name and payload pair under a mutex. take() swaps the list for
 * an empty one, so each event is handed back exactly once and later calls see only newer events.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/event_emitter.h"

// Keeps every event sent, in order; safe from any thread.
class RecordingEmitter final : public EventEmitter {
public:
    void emit(std::string_view event, std::string json_payload) override
    {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), std::move(json_payload));
    }

    std::vector<std::pair<std::string, std::string>> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_events;
};
