#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// A loopback stand-in for the Anthropic Messages API on an ephemeral port of
// 127.0.0.1. It speaks HTTP/1.1 on plain sockets so that it records every
// request byte for byte (header order included, which an HTTP library's
// header map loses) and controls exactly when each piece of a streamed
// answer leaves: server-sent events as chunks with pauses between them, a
// stall, a disconnect, or an error status with a body.
//
// Point the client at it with the environment variable, which the client
// reads on every request:
//     FakeAnthropic server;
//     ScopedEnv env("QUORLIN_ANTHROPIC_BASE_URL", server.base_url());
class FakeAnthropic {
public:
    using Clock = std::chrono::steady_clock;

    struct Request {
        std::string raw; // the request as received: head and body
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers; // in order
        std::string body;
        Clock::time_point received_at;

        // The first header of that name (case-insensitive), or none.
        std::optional<std::string> header(std::string_view name) const;
    };

    // One write of the answer, then a pause before the next. A chunk with
    // `held_until` is held back until it answers true (or the server ends),
    // so that a test can wait for the client to act on the chunks before it.
    struct Chunk {
        std::string data;
        std::chrono::milliseconds pause_after { 0 };
        std::function<bool()> held_until {};
    };

    enum class Ending {
        Complete, // the chunked body ends properly
        Stall, // nothing more is sent; the connection stays open
        Disconnect, // the connection is closed in the middle of the body
    };

    struct Script {
        int status { 200 };
        // With a status below 400 the chunks form a chunked event stream;
        // otherwise they are joined into one body with a Content-Length.
        std::vector<Chunk> chunks;
        Ending ending { Ending::Complete };
        // Held back before the response head is sent.
        std::chrono::milliseconds head_delay { 0 };
    };

    using Scripter = std::function<Script(Request const&)>;

    // Answers every request with answer({"The diagram shows a client sending requests to a server."}).
    FakeAnthropic();
    ~FakeAnthropic();
    FakeAnthropic(FakeAnthropic const&) = delete;
    FakeAnthropic& operator=(FakeAnthropic const&) = delete;

    // "http://127.0.0.1:<port>".
    std::string base_url() const;

    void set_script(Script script);
    void set_scripter(Scripter scripter);

    // Every request received so far, in arrival order.
    std::vector<Request> requests() const;

    // When the answer to request number `index` ended (the last chunk written,
    // the disconnect, or the client going away during a stall).
    std::optional<Clock::time_point> answer_ended_at(std::size_t index) const;
    // When each chunk of the answer to request `index` was written.
    std::vector<Clock::time_point> chunks_sent_at(std::size_t index) const;

    // An event line pair of the stream, ending with its blank line.
    static std::string event(std::string_view type, std::string_view json);
    // The "content_block_delta" event of one text piece.
    static std::string text_delta(std::string_view text);
    // A whole answer: message_start, one delta per piece (each its own chunk,
    // `pause` after each), then message_stop.
    static Script answer(std::vector<std::string> const& pieces, std::chrono::milliseconds pause = {});

private:
    struct Exchange {
        Request request;
        std::vector<Clock::time_point> sent;
        std::optional<Clock::time_point> ended;
    };

    void accept_loop();
    void serve(int fd);
    bool wait_readable(int fd, std::chrono::milliseconds limit);
    bool pause(std::chrono::milliseconds span);

    int m_listen { -1 };
    int m_port { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopping_cv;
    std::vector<std::thread> m_connections;
    std::vector<Exchange> m_exchanges;
    Scripter m_scripter;
};
