// The direct channel's endpoint on Windows: one named-pipe instance at a
// time, inbound only, in message mode, closed to remote clients.
#include "platform/pipe_server.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/windows/win32_text.h"

namespace {

constexpr DWORD in_buffer_bytes = 65536;

PipeFailure failure(char const* call, DWORD code)
{
    return PipeFailure { call, win32_text::error_text(code) };
}

// Ends a synchronous read that waits too long. ReadFile on a pipe opened
// without overlapped I/O can only be ended from another thread, with
// CancelSynchronousIo; this thread does that once a read's deadline passes,
// and keeps doing it until the reader takes notice, since the cancel finds
// nothing to end while the reader is between arming and entering ReadFile.
class ReadWatchdog {
public:
    ReadWatchdog()
        : m_thread([this] { run(); })
    {
    }

    ~ReadWatchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    ReadWatchdog(ReadWatchdog const&) = delete;
    ReadWatchdog& operator=(ReadWatchdog const&) = delete;

    // Watches the calling thread's next synchronous read.
    void arm(HANDLE reader, std::chrono::milliseconds limit)
    {
        {
            std::lock_guard lock(m_mutex);
            m_reader = reader;
            m_deadline = std::chrono::steady_clock::now() + limit;
            m_armed = true;
            m_fired = false;
        }
        m_wake.notify_all();
    }

    // Stops watching; whether the deadline passed and a cancel was sent.
    bool disarm()
    {
        std::lock_guard lock(m_mutex);
        m_armed = false;
        return m_fired;
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_quit) {
            if (!m_armed) {
                m_wake.wait(lock);
                continue;
            }
            if (std::chrono::steady_clock::now() < m_deadline) {
                m_wake.wait_until(lock, m_deadline);
                continue;
            }
            // Under the lock, so the reader cannot disarm and start another
            // read between the check and the cancel.
            m_fired = true;
            CancelSynchronousIo(m_reader);
            m_wake.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    HANDLE m_reader { nullptr };
    std::chrono::steady_clock::time_point m_deadline {};
    bool m_armed { false };
    bool m_fired { false };
    bool m_quit { false };
    std::thread m_thread;
};

class Win32PipeServer final : public PipeServer {
public:
    explicit Win32PipeServer(std::string const& pipe_name)
        : m_name(win32_text::utf8_to_utf16(pipe_name))
    {
    }

    ~Win32PipeServer() override
    {
        close_instance();
        if (m_reader_thread)
            CloseHandle(m_reader_thread);
    }

    Win32PipeServer(Win32PipeServer const&) = delete;
    Win32PipeServer& operator=(Win32PipeServer const&) = delete;

    std::expected<void, PipeFailure> open_instance() override
    {
        close_instance();
        // Clients write, the server only reads; one message per write; no
        // client from another machine. The default security descriptor
        // admits the same user (and administrators and the system).
        // Ours must be the first instance of the name: a process that made
        // one before us would otherwise share the name with us, and clients
        // would reach it instead of us without anything telling us so.
        HANDLE pipe = CreateNamedPipeW(m_name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES, 0,
            in_buffer_bytes, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE || pipe == nullptr)
            return std::unexpected(failure("CreateNamedPipe", GetLastError()));
        // Wine ignores the first-instance flag; there an instance of
        // someone else's shows in the count of the name's instances, and
        // ours is given up as Windows itself would refuse it.
        DWORD instances = 0;
        if (GetNamedPipeHandleStateW(pipe, nullptr, &instances, nullptr, nullptr, nullptr, 0) && instances > 1) {
            CloseHandle(pipe);
            return std::unexpected(failure("CreateNamedPipe", ERROR_ACCESS_DENIED));
        }
        m_pipe = pipe;
        return {};
    }

    std::expected<void, PipeFailure> wait_for_client() override
    {
        if (ConnectNamedPipe(m_pipe, nullptr))
            return {};
        DWORD const error = GetLastError();
        // Connected between creation and this call; or connected, wrote
        // and closed already: its message is still in the pipe and is read
        // like any other.
        if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA)
            return {};
        return std::unexpected(failure("ConnectNamedPipe", error));
    }

    ChunkRead read_chunk(std::span<char> buffer, std::chrono::milliseconds idle_limit) override
    {
        // A real handle of the reading thread (GetCurrentThread gives only a
        // stand-in that means "the calling thread" to whoever uses it).
        if (!m_reader_thread
            && !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &m_reader_thread, 0,
                FALSE, DUPLICATE_SAME_ACCESS))
            m_reader_thread = nullptr;
        DWORD const size = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
        DWORD got = 0;
        m_watchdog.arm(m_reader_thread, idle_limit);
        BOOL const ok = ReadFile(m_pipe, buffer.data(), size, &got, nullptr);
        DWORD const error = ok ? ERROR_SUCCESS : GetLastError();
        bool const cancelled = m_watchdog.disarm();

        if (ok)
            return ChunkRead { ChunkEnd::MessageComplete, got, {} };
        switch (error) {
        case ERROR_MORE_DATA:
            return ChunkRead { ChunkEnd::MoreData, got, {} };
        case ERROR_BROKEN_PIPE:
            return ChunkRead { ChunkEnd::ClientClosed, 0, {} };
        case ERROR_OPERATION_ABORTED:
            if (cancelled)
                return ChunkRead { ChunkEnd::IdleLimit, 0, {} };
            break;
        default:
            break;
        }
        return ChunkRead { ChunkEnd::Failed, 0, failure("ReadFile", error) };
    }

    void close_instance() override
    {
        if (m_pipe == INVALID_HANDLE_VALUE)
            return;
        DisconnectNamedPipe(m_pipe);
        CloseHandle(m_pipe);
        m_pipe = INVALID_HANDLE_VALUE;
    }

private:
    std::wstring m_name;
    HANDLE m_pipe { INVALID_HANDLE_VALUE };
    HANDLE m_reader_thread { nullptr };
    ReadWatchdog m_watchdog;
};

}

std::string pipe_endpoint_name(std::string const& pipe_name)
{
    return pipe_name;
}

std::unique_ptr<PipeServer> make_pipe_server(std::string const& pipe_name)
{
    return std::make_unique<Win32PipeServer>(pipe_name);
}

void remove_pipe_endpoint_files() noexcept
{
    // A named pipe leaves nothing behind: it ends with the last handle.
}
