#pragma once

#include <string>
#include <string_view>

// Sends a named event with a JSON payload to the page. Callable from any
// thread; the shell marshals it to its UI thread.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual void emit(std::string_view event, std::string json_payload) = 0;
};
