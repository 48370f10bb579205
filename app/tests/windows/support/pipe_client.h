#pragma once

#include <windows.h>

#include <chrono>

#include "support/test_deadline.h"
#include <string>
#include <string_view>

// A client of a named pipe, as another program would be: it connects
// (waiting for an instance while the server has none free), writes and
// closes.
class PipeClient {
public:
    // Connects to the pipe; connected() tells whether it worked in time.
    explicit PipeClient(std::wstring const& pipe_name, std::chrono::milliseconds timeout = test_deadline(std::chrono::seconds(10)));
    ~PipeClient();
    PipeClient(PipeClient const&) = delete;
    PipeClient& operator=(PipeClient const&) = delete;

    bool connected() const { return m_pipe != INVALID_HANDLE_VALUE; }

    // Writes the bytes as one message with a single write.
    bool write_message(std::string_view bytes);

    void close();

private:
    HANDLE m_pipe { INVALID_HANDLE_VALUE };
};

// A pipe name of this test program's own, so tests never meet another
// program's pipe.
std::wstring unique_pipe_name();
