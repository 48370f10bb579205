// The direct channel's endpoint on Windows: one named-pipe instance, inbound
// only, in message mode, closed to remote clients. The instance lives from
// the first open to the end of the server and is disconnected and offered
// again between clients, so that the name is never free for another
// program to take.
#include "platform/pipe_server.h"

#include <windows.h>

#include "platform/windows/win32_text.h"

namespace {

constexpr DWORD in_buffer_bytes = 65536;

PipeFailure failure(char const* call, DWORD code)
{
    return PipeFailure { call, win32_text::error_text(code) };
}

DWORD wait_milliseconds(std::chrono::milliseconds limit)
{
    if (limit.count() <= 0)
        return 0;
    // INFINITE itself would mean no limit at all.
    return limit.count() >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(limit.count());
}

class Win32PipeServer final : public PipeServer {
public:
    explicit Win32PipeServer(std::string const& pipe_name)
        : m_name(win32_text::utf8_to_utf16(pipe_name))
        , m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
    }

    ~Win32PipeServer() override
    {
        release_instance();
        if (m_event)
            CloseHandle(m_event);
    }

    Win32PipeServer(Win32PipeServer const&) = delete;
    Win32PipeServer& operator=(Win32PipeServer const&) = delete;

    std::expected<void, PipeFailure> open_instance() override
    {
        if (!m_event)
            return std::unexpected(failure("CreateEvent", GetLastError()));
        if (m_pipe == INVALID_HANDLE_VALUE) {
            if (auto created = create_instance(); !created)
                return created;
        }
        if (m_state == State::Idle)
            listen();
        return {};
    }

    std::expected<void, PipeFailure> wait_for_client() override
    {
        if (m_state == State::Listening) {
            DWORD transferred = 0;
            if (!GetOverlappedResult(m_pipe, &m_overlapped, &transferred, TRUE)) {
                m_state = State::Failed;
                return std::unexpected(failure("ConnectNamedPipe", GetLastError()));
            }
            m_state = State::Connected;
        }
        if (m_state == State::Failed)
            return std::unexpected(failure("ConnectNamedPipe", m_connect_error));
        return {};
    }

    ChunkRead read_chunk(std::span<char> buffer, std::chrono::milliseconds idle_limit) override
    {
        DWORD const size = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
        m_overlapped = {};
        m_overlapped.hEvent = m_event;
        ResetEvent(m_event);
        bool idle = false;
        DWORD got = 0;
        BOOL ok = ReadFile(m_pipe, buffer.data(), size, nullptr, &m_overlapped);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (error == ERROR_IO_PENDING) {
            if (WaitForSingleObject(m_event, wait_milliseconds(idle_limit)) != WAIT_OBJECT_0) {
                // The read ends here; a message that completed it meanwhile
                // is taken all the same.
                CancelIoEx(m_pipe, &m_overlapped);
                idle = true;
            }
            ok = GetOverlappedResult(m_pipe, &m_overlapped, &got, TRUE);
            error = ok ? ERROR_SUCCESS : GetLastError();
        } else if (ok || error == ERROR_MORE_DATA) {
            // Done at once; the count is in the record. Any other error
            // left the record untouched.
            ok = GetOverlappedResult(m_pipe, &m_overlapped, &got, FALSE);
            error = ok ? ERROR_SUCCESS : GetLastError();
        }

        if (ok)
            return ChunkRead { ChunkEnd::MessageComplete, got, {} };
        switch (error) {
        case ERROR_MORE_DATA:
            return ChunkRead { ChunkEnd::MoreData, got, {} };
        case ERROR_BROKEN_PIPE:
            return ChunkRead { ChunkEnd::ClientClosed, 0, {} };
        case ERROR_OPERATION_ABORTED:
            if (idle)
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
        // A served client is let go and the same instance waits for the
        // next one: closing it instead would free the name until the next
        // creation, and a program waiting for that moment would take it.
        if (m_state == State::Connected && DisconnectNamedPipe(m_pipe)) {
            m_state = State::Idle;
            return;
        }
        // An instance that served no client (its wait failed, or it was
        // never waited on) is not trusted with another: the next open makes
        // a new one.
        release_instance();
    }

private:
    enum class State {
        // No client and no wait for one: clients find the pipe busy.
        Idle,
        // Waiting for a client, which can connect at once.
        Listening,
        // A client is connected, or was and left its message.
        Connected,
        // The wait for a client failed with m_connect_error.
        Failed,
    };

    std::expected<void, PipeFailure> create_instance()
    {
        // Clients write, the server only reads; one message per write; no
        // client from another machine. The default security descriptor
        // admits the same user (and administrators and the system).
        // Ours must be the first instance of the name: a process that made
        // one before us would otherwise share the name with us, and clients
        // would reach it instead of us without anything telling us so. One
        // instance at most: while ours lives, no other program can add one.
        // Overlapped, so that the instance takes clients as soon as it is
        // offered and a read can be ended at its idle limit.
        HANDLE pipe = CreateNamedPipeW(m_name.c_str(),
            PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, in_buffer_bytes, 0,
            nullptr);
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
        m_state = State::Idle;
        return {};
    }

    // Lets a client connect; wait_for_client waits for it.
    void listen()
    {
        m_overlapped = {};
        m_overlapped.hEvent = m_event;
        ResetEvent(m_event);
        if (ConnectNamedPipe(m_pipe, &m_overlapped)) {
            m_state = State::Connected;
            return;
        }
        DWORD const error = GetLastError();
        // Connected between the offer and this call; or connected, wrote
        // and closed already: its message is still in the pipe and is read
        // like any other.
        if (error == ERROR_IO_PENDING)
            m_state = State::Listening;
        else if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA)
            m_state = State::Connected;
        else {
            m_state = State::Failed;
            m_connect_error = error;
        }
    }

    void release_instance()
    {
        if (m_pipe == INVALID_HANDLE_VALUE)
            return;
        // A wait still under way ends with the handle; the system must be
        // done with the wait's record before it goes.
        if (m_state == State::Listening) {
            CancelIoEx(m_pipe, &m_overlapped);
            DWORD transferred = 0;
            GetOverlappedResult(m_pipe, &m_overlapped, &transferred, TRUE);
        }
        DisconnectNamedPipe(m_pipe);
        CloseHandle(m_pipe);
        m_pipe = INVALID_HANDLE_VALUE;
        m_state = State::Idle;
    }

    std::wstring m_name;
    HANDLE m_event { nullptr };
    HANDLE m_pipe { INVALID_HANDLE_VALUE };
    State m_state { State::Idle };
    DWORD m_connect_error { ERROR_SUCCESS };
    // The record of the one operation under way: the wait for a client or
    // a read.
    OVERLAPPED m_overlapped {};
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
