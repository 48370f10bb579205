// labels: win32
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe_server.h"
#include "platform/windows/win32_text.h"
#include "support/helper_process.h"
#include "support/pipe_client.h"
#include "support/test_deadline.h"

using namespace std::chrono_literals;

namespace {

std::string narrow(std::wstring const& wide)
{
    return win32_text::utf16_to_utf8(wide.data(), wide.size());
}

struct Chunk {
    ChunkEnd end;
    std::size_t bytes;
    bool operator==(Chunk const&) const = default;
};

// Reads chunks until the message ends one way or another.
std::vector<Chunk> read_all(PipeServer& server, std::string& message, std::chrono::milliseconds idle = test_deadline(5s))
{
    std::vector<Chunk> chunks;
    std::vector<char> buffer(pipe_chunk_bytes);
    for (;;) {
        ChunkRead read = server.read_chunk(buffer, idle);
        chunks.push_back({ read.end, read.bytes });
        message.append(buffer.data(), read.bytes);
        if (read.end != ChunkEnd::MoreData)
            return chunks;
    }
}

TEST(Win32PipeServer, MessagesArriveInChunksOfTheReadSize)
{
    struct Case {
        char const* name;
        std::string message;
        std::vector<Chunk> chunks;
    };
    std::string const block(pipe_chunk_bytes, 'x');
    std::string const long_message = block + block + std::string(7232, 'y');
    Case const cases[] = {
        { "short", "hello pipe", { { ChunkEnd::MessageComplete, 10 } } },
        { "exactly one chunk", block, { { ChunkEnd::MessageComplete, pipe_chunk_bytes } } },
        { "two chunks and a rest", long_message,
            { { ChunkEnd::MoreData, pipe_chunk_bytes }, { ChunkEnd::MoreData, pipe_chunk_bytes },
                { ChunkEnd::MessageComplete, 7232 } } },
        { "empty", "", { { ChunkEnd::MessageComplete, 0 } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const name = unique_pipe_name();
        auto server = make_pipe_server(narrow(name));
        ASSERT_TRUE(server->open_instance().has_value());
        // The client keeps its end open until the server has read: a whole
        // message is complete without the client closing.
        PipeClient client(name);
        ASSERT_TRUE(client.connected());
        std::thread writer([&] { EXPECT_TRUE(client.write_message(c.message)); });
        ASSERT_TRUE(server->wait_for_client().has_value());
        std::string message;
        EXPECT_EQ(read_all(*server, message), c.chunks);
        EXPECT_EQ(message, c.message);
        writer.join();
        server->close_instance();
    }
}

TEST(Win32PipeServer, ClientsThatCloseEarly)
{
    std::wstring const name = unique_pipe_name();
    auto server = make_pipe_server(narrow(name));

    // Connects and closes without writing: the message is empty.
    ASSERT_TRUE(server->open_instance().has_value());
    {
        PipeClient client(name);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(server->wait_for_client().has_value());
    }
    std::string message;
    EXPECT_EQ(read_all(*server, message), (std::vector<Chunk> { { ChunkEnd::ClientClosed, 0 } }));
    server->close_instance();

    // Writes and closes before the server waits for it: the server learns
    // of the client only after it has gone, and its message is still there.
    ASSERT_TRUE(server->open_instance().has_value());
    {
        PipeClient client(name);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.write_message("early bird"));
    }
    ASSERT_TRUE(server->wait_for_client().has_value());
    message.clear();
    auto chunks = read_all(*server, message);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front(), (Chunk { ChunkEnd::MessageComplete, 10 }));
    EXPECT_EQ(message, "early bird");
    server->close_instance();
}

TEST(Win32PipeServer, AnIdleClientEndsTheReadAtTheLimit)
{
    std::wstring const name = unique_pipe_name();
    auto server = make_pipe_server(narrow(name));
    ASSERT_TRUE(server->open_instance().has_value());
    PipeClient idle(name);
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(server->wait_for_client().has_value());
    std::string message;
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_all(*server, message, 200ms), (std::vector<Chunk> { { ChunkEnd::IdleLimit, 0 } }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    server->close_instance();

    // The server goes on with the next client as usual.
    ASSERT_TRUE(server->open_instance().has_value());
    PipeClient next(name);
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.write_message("next"));
    ASSERT_TRUE(server->wait_for_client().has_value());
    message.clear();
    EXPECT_EQ(read_all(*server, message, 200ms), (std::vector<Chunk> { { ChunkEnd::MessageComplete, 4 } }));
    EXPECT_EQ(message, "next");
}

TEST(Win32PipeServer, OneInstanceKeptBetweenClients)
{
    std::wstring const name = unique_pipe_name();
    auto server = make_pipe_server(narrow(name));
    for (char const* text : { "first", "second" }) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(server->open_instance().has_value());
        // A client that finds the instance not yet waiting for it waits in
        // turn, as every client does.
        std::thread client([&] {
            PipeClient connection(name);
            EXPECT_TRUE(connection.connected());
            EXPECT_TRUE(connection.write_message(text));
        });
        bool const connected = server->wait_for_client().has_value();
        EXPECT_TRUE(connected);
        if (!connected) {
            client.join();
            return;
        }
        // While the one instance is taken, another client finds the pipe
        // busy.
        PipeClient other(name, 100ms);
        EXPECT_FALSE(other.connected());
        std::string message;
        read_all(*server, message);
        EXPECT_EQ(message, text);
        client.join();
        server->close_instance();

        // Between two clients the name stays ours: the pipe is there but
        // busy, and no other program can make an instance of it.
        HANDLE const between = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD const error = GetLastError();
        EXPECT_EQ(between, INVALID_HANDLE_VALUE);
        if (between != INVALID_HANDLE_VALUE)
            CloseHandle(between);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_PIPE_BUSY));
        HelperProcess squatter(L"pipe_squatter", { name });
        EXPECT_EQ(squatter.read_line(), "failed " + std::to_string(ERROR_PIPE_BUSY));
        EXPECT_EQ(squatter.finish(), 1);
    }

    // An instance that served no client is closed: with none at all, the
    // pipe is not there.
    ASSERT_TRUE(server->open_instance().has_value());
    server->close_instance();
    PipeClient gone(name, 0ms);
    EXPECT_FALSE(gone.connected());
}

TEST(Win32PipeServer, ANameAnotherProgramServesIsRefusedUntilItLeaves)
{
    std::wstring const name = unique_pipe_name();
    HelperProcess squatter(L"pipe_squatter", { name });
    ASSERT_TRUE(squatter.started());
    ASSERT_EQ(squatter.read_line(), "ready");
    auto server = make_pipe_server(narrow(name));
    auto opened = server->open_instance();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().call, "CreateNamedPipe");
    EXPECT_TRUE(std::regex_search(opened.error().error, std::regex(R"(\(os error 5\)$)"))) << opened.error().error;
    server->close_instance();
    EXPECT_EQ(squatter.finish(), 0);
    // The name is free again.
    ASSERT_TRUE(server->open_instance().has_value());
    server->close_instance();
}

TEST(Win32PipeServer, CreationFailureNamesTheCallAndTheSystemError)
{
    auto server = make_pipe_server("\\\\.\\not-a-pipe\\quorlin");
    auto opened = server->open_instance();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().call, "CreateNamedPipe");
    EXPECT_TRUE(std::regex_search(opened.error().error, std::regex(R"(^.+ \(os error [0-9]+\)$)")))
        << opened.error().error;
    // Closing what never opened is harmless.
    server->close_instance();
}

}
