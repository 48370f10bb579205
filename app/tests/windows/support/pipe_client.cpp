/*
 * Connects to a named pipe for writing, retrying until a deadline, writes each message with one
 * WriteFile, and builds pipe names unique to this process.
 */
#include "support/pipe_client.h"

#include <atomic>
#include <thread>

PipeClient::PipeClient(std::wstring const& pipe_name, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Opens only an existing instance; fails with ERROR_PIPE_BUSY while every instance is
        // connected, or another error when none exists.
        m_pipe = CreateFileW(pipe_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (m_pipe != INVALID_HANDLE_VALUE)
            return;
        DWORD const error = GetLastError();
        // The deadline is checked after an attempt, so a zero timeout still makes exactly one try.
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        // No instance yet (the server is between two clients), or the one
        // instance is busy with another client: try again shortly.
        if (error == ERROR_PIPE_BUSY)
            WaitNamedPipeW(pipe_name.c_str(), 50);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PipeClient::~PipeClient()
{
    close();
}

bool PipeClient::write_message(std::string_view bytes)
{
    DWORD written = 0;
    return WriteFile(m_pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)
        && written == bytes.size();
}

void PipeClient::close()
{
    if (m_pipe != INVALID_HANDLE_VALUE)
        CloseHandle(m_pipe);
    m_pipe = INVALID_HANDLE_VALUE;
}

std::wstring unique_pipe_name()
{
    static std::atomic<int> counter { 0 };
    // Process id plus a counter, e.g. the second call in process 412 gives "quorlin-test-412-1".
    return L"\\\\.\\pipe\\quorlin-test-" + std::to_wstring(GetCurrentProcessId()) + L"-"
        + std::to_wstring(counter.fetch_add(1));
}
