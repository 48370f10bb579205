#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

// The local endpoint that the direct channel listens on, so that other
// programs of the same user can hand it text: a named pipe on Windows
// (pipe_server_win32.cpp), a Unix stream socket on Linux
// (pipe_server_unix.cpp). The listener in direct_channel.cpp is written once
// against this interface and drives it one client at a time, forever:
//
//   1. open_instance()    makes the endpoint ready for one client.
//                         Windows: CreateNamedPipeW the first time; after a
//                         served client, the same instance again.
//                         Unix: creates and binds the socket the first time
//                         (and again should its file vanish); later calls
//                         keep the listening socket.
//   2. wait_for_client()  blocks until a client is connected.
//                         Windows: ConnectNamedPipe (ERROR_PIPE_CONNECTED
//                         counts as connected). Unix: accept; a peer of
//                         another user is refused here, with a diagnostic
//                         line, and the wait goes on. Every few seconds
//                         without a client the wait checks that the socket
//                         file is still ours and makes it again when it was
//                         removed or replaced.
//   3. read_chunk()       reads the connected client's message, one chunk
//                         at a time, until the chunk says the message ended
//                         or the listener has read as much as it keeps.
//   4. close_instance()   disconnects the client and closes the instance
//                         (Windows: an instance that served a client is only
//                         disconnected, so the name is never free between
//                         clients; Unix: closes the client's connection
//                         only). Safe to call in any state, also when 1 or 2
//                         failed.
//
// One object is used by one thread. Failures are values: a PipeFailure names
// the system call and carries the system's own description of the error; the
// listener builds its log lines and status texts from them. Nothing here
// throws for an ordinary failure.

// A failed system call.
struct PipeFailure {
    // The call's name as it appears in a diagnostic, e.g. "CreateNamedPipe",
    // "ConnectNamedPipe", "ReadFile"; "bind", "accept", "recv".
    std::string call;
    // The system's message for the error followed by its numeric code, e.g.
    // "Access is denied. (os error 5)", "Permission denied (os error 13)".
    std::string error;
};

// How one read_chunk ended.
enum class ChunkEnd {
    // The bytes read end the message (Windows: ReadFile succeeded).
    MessageComplete,
    // The bytes read are part of the message and more may follow (Windows:
    // ERROR_MORE_DATA; Unix: any bytes received).
    MoreData,
    // The client closed its end or shut down writing: the message is what
    // was read before (Windows: ERROR_BROKEN_PIPE; Unix: end of stream).
    // `bytes` is 0.
    ClientClosed,
    // No byte arrived within the idle limit; the client holds the channel
    // without writing. `bytes` is 0.
    IdleLimit,
    // The read failed; `failure` says how. `bytes` is 0.
    Failed,
};

struct ChunkRead {
    ChunkEnd end { ChunkEnd::Failed };
    // How many bytes were placed at the start of the buffer.
    std::size_t bytes { 0 };
    PipeFailure failure;
};

// The size of one read: the listener always offers a buffer of this size.
inline constexpr std::size_t pipe_chunk_bytes = 16384;

class PipeServer {
public:
    virtual ~PipeServer() = default;

    virtual std::expected<void, PipeFailure> open_instance() = 0;
    virtual std::expected<void, PipeFailure> wait_for_client() = 0;

    // Reads up to buffer.size() bytes of the connected client's message.
    // Waits at most `idle_limit` for the first byte of this chunk.
    virtual ChunkRead read_chunk(std::span<char> buffer, std::chrono::milliseconds idle_limit) = 0;

    virtual void close_instance() = 0;
};

// What clients connect to, for the listener's start line: the pipe name on
// Windows, the socket's path on Unix.
std::string pipe_endpoint_name(std::string const& pipe_name);

// The endpoint for the configured pipe name (a full Windows pipe path such
// as "\\.\pipe\quorlin"; on Unix the socket is named after its last
// component). Creating the object touches nothing; open_instance does.
std::unique_ptr<PipeServer> make_pipe_server(std::string const& pipe_name);

// Removes what this process's endpoints left in the file system (the Unix
// socket files), for a process about to end: called from the handlers of
// SIGINT and SIGTERM and before the process exits when its window closes.
// Async-signal-safe. Does nothing on Windows, where a pipe ends with its
// process.
void remove_pipe_endpoint_files() noexcept;
