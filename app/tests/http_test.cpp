// labels: unit
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_elevenlabs.h"
#include "support/test_deadline.h"
#include "util/http.h"

using namespace std::chrono_literals;

namespace {

// A cpp-httplib server on an ephemeral loopback port, served from its own
// thread, for well-formed exchanges.
class LoopbackServer {
public:
    LoopbackServer()
    {
        m_port = server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~LoopbackServer()
    {
        server.stop();
        m_thread.join();
    }
    std::string url(std::string const& path = "/") const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    httplib::Server server;

private:
    int m_port { 0 };
    std::thread m_thread;
};

// A one-connection TCP server that replies with scripted raw bytes, for the
// malformed and stalled exchanges a real HTTP server does not produce.
class RawServer {
public:
    struct Step {
        std::string data;
        std::chrono::milliseconds pause_after { 0 };
    };
    enum class Then { Close, Hold };

    RawServer(std::vector<Step> steps, Then then)
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || listen(m_listen, 1) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("RawServer: cannot listen");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, steps = std::move(steps), then] { serve(steps, then); });
    }
    ~RawServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_listen);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/stream"; }

    // The request bytes received so far.
    std::string request() const
    {
        std::lock_guard lock(m_mutex);
        return m_request;
    }

private:
    bool wait_readable(int fd)
    {
        while (!m_stop) {
            pollfd p { fd, POLLIN, 0 };
            if (poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }

    void serve(std::vector<Step> const& steps, Then then)
    {
        if (!wait_readable(m_listen))
            return;
        int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        // Read the request head and its Content-Length body.
        std::string request;
        char buffer[4096];
        std::size_t head_end = std::string::npos;
        std::size_t wanted = 0;
        while (wait_readable(fd)) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
            {
                std::lock_guard lock(m_mutex);
                m_request = request;
            }
            if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
                auto at = request.find("Content-Length: ");
                wanted = head_end + 4 + (at < head_end ? std::stoul(request.substr(at + 16)) : 0);
            }
            if (head_end != std::string::npos && request.size() >= wanted)
                break;
        }
        for (auto const& step : steps) {
            send(fd, step.data.data(), step.data.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(step.pause_after);
        }
        if (then == Then::Hold) {
            // Keep the connection open and silent until the client leaves.
            while (wait_readable(fd) && recv(fd, buffer, sizeof buffer, 0) > 0) { }
        }
        close(fd);
    }

    int m_listen { -1 };
    int m_port { 0 };
    std::atomic<bool> m_stop { false };
    mutable std::mutex m_mutex;
    std::string m_request;
    std::thread m_thread;
};

// A loopback port with nothing listening on it.
int closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

HttpHeaders const json_headers { { "Content-Type", "application/json" } };

}

TEST(HttpPost, SendsHeadersAndBodyWithoutProxyAndReadsTheResponse)
{
    RawServer server({ { "HTTP/1.1 201 Created\r\nContent-Length: 7\r\n\r\nanswer\n" } }, RawServer::Then::Close);
    // A proxy from the environment would swallow the request.
    ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(closed_port()));
    ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:" + std::to_string(closed_port()));

    std::string body = "{\"text\":\"" + std::string(5000, 'x') + "\"}";
    auto response = http_post(server.url(),
        { { "xi-api-key", "secret" }, { "Content-Type", "application/json" }, { "X-Empty", "" } }, body);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "answer\n");
    EXPECT_FALSE(response->read_error);

    std::string request = server.request();
    EXPECT_TRUE(request.starts_with("POST /stream HTTP/1.1\r\n")) << request.substr(0, 200);
    EXPECT_TRUE(request.ends_with("\r\n\r\n" + body));
    // Our headers in our order; an empty value is sent, not dropped.
    auto key = request.find("\r\nxi-api-key: secret\r\n");
    auto type = request.find("\r\nContent-Type: application/json\r\n");
    auto empty = request.find("\r\nX-Empty:\r\n");
    EXPECT_NE(key, std::string::npos);
    EXPECT_NE(empty, std::string::npos);
    EXPECT_LT(key, type);
    EXPECT_LT(type, empty);
    EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

TEST(HttpPost, LargeBodyGoesOutWithoutAskingToContinue)
{
    // A server that ignores "Expect: 100-continue" would cost every large
    // request a second of waiting.
    std::string const body = "{\"text\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}";
    std::string const answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
    {
        RawServer server({ { answer } }, RawServer::Then::Close);
        auto response = http_post(server.url(), json_headers, body);
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->status, 200);
        std::string request = server.request();
        auto head = request.substr(0, request.find("\r\n\r\n"));
        EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
        EXPECT_TRUE(request.ends_with(body));
    }
    {
        RawServer server({ { answer } }, RawServer::Then::Close);
        HttpStreamOptions options;
        auto result = http_post_stream_lines(server.url(), json_headers, body, options,
            [](long) { return HttpBodyMode::Whole; }, [](std::string_view) { return true; });
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->body, "ok\n");
        std::string request = server.request();
        auto head = request.substr(0, request.find("\r\n\r\n"));
        EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
    }
}

TEST(HttpPost, ErrorStatusIsAResponseAndAClosedPortATransportFailure)
{
    LoopbackServer s;
    s.server.Post("/missing", [](httplib::Request const&, httplib::Response& response) {
        response.status = 404;
        response.set_content(R"({"detail":"not found"})", "application/json");
    });
    auto response = http_post(s.url("/missing"), json_headers, "{}");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, R"({"detail":"not found"})");

    auto refused = http_post("http://127.0.0.1:" + std::to_string(closed_port()) + "/", json_headers, "{}");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpTransportErrorKind::Connect);
    EXPECT_NE(refused.error().message.find("onnect"), std::string::npos) << refused.error().message;

    auto malformed = http_post("http://127.0.0.1:99999999/", json_headers, "{}");
    ASSERT_FALSE(malformed.has_value());
    EXPECT_FALSE(malformed.error().message.empty());
}

TEST(HttpPost, BodyCap)
{
    LoopbackServer s;
    s.server.Post(R"(/size/(\d+))", [](httplib::Request const& request, httplib::Response& response) {
        response.set_content(std::string(std::stoul(request.matches[1]), 'b'), "text/plain");
    });
    // An endless body: only a cap that stops the transfer lets this return.
    s.server.Post("/endless", [](httplib::Request const&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
            std::string chunk(64 * 1024, 'e');
            return sink.write(chunk.data(), chunk.size());
        });
    });

    struct Case {
        std::string path;
        std::size_t cap;
        std::size_t size; // of a body within the cap
        bool over;
    };
    Case const cases[] = {
        { "/size/0", 1000, 0, false },
        { "/size/1000", 1000, 1000, false },
        { "/size/1001", 1000, 0, true },
        { "/size/10485760", 10485760, 10485760, false },
        { "/size/10485761", 10485760, 0, true },
        { "/endless", 1 << 20, 0, true },
    };
    for (auto const& c : cases) {
        HttpPostOptions options;
        options.max_body_bytes = c.cap;
        auto response = http_post(s.url(c.path), json_headers, "{}", options);
        ASSERT_TRUE(response.has_value()) << c.path << ": " << response.error().message;
        EXPECT_EQ(response->status, 200);
        if (c.over) {
            EXPECT_EQ(response->read_error, "response body is larger than " + std::to_string(c.cap) + " bytes") << c.path;
            EXPECT_LE(response->body.size(), c.cap) << c.path;
        } else {
            EXPECT_FALSE(response->read_error) << c.path << ": " << *response->read_error;
            EXPECT_EQ(response->body.size(), c.size) << c.path;
        }
    }
}

TEST(HttpPost, FailureBeforeTheHeadIsTransportAndAfterItARead)
{
    struct Case {
        char const* name;
        std::vector<RawServer::Step> reply;
        bool transport;
        long status;
        std::string body;
    };
    std::vector<Case> const cases = {
        { "closed at once", {}, true, 0, "" },
        { "closed inside the head", { { "HTTP/1.1 200 OK\r\nContent-Le" } }, true, 0, "" },
        { "only an interim response", { { "HTTP/1.1 100 Continue\r\n\r\n" } }, true, 0, "" },
        { "closed inside the body", { { "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc" } }, false, 200, "abc" },
        { "interim then final", { { "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Unavailable\r\nContent-Length: 2\r\n\r\nno" } },
            false, 503, "no" },
    };
    for (auto const& c : cases) {
        RawServer server(c.reply, RawServer::Then::Close);
        auto response = http_post(server.url(), json_headers, "{}");
        if (c.transport) {
            ASSERT_FALSE(response.has_value()) << c.name;
            EXPECT_EQ(response.error().kind, HttpTransportErrorKind::Io) << c.name;
            EXPECT_FALSE(response.error().message.empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().message;
        EXPECT_EQ(response->status, c.status) << c.name;
        EXPECT_EQ(response->body, c.body) << c.name;
        EXPECT_EQ(response->read_error.has_value(), c.status == 200) << c.name;
    }
}

TEST(HttpPost, OptionalIdleTimeout)
{
    HttpPostOptions options;
    options.idle_timeout = 100ms;
    {
        RawServer silent({}, RawServer::Then::Hold);
        auto response = http_post(silent.url(), json_headers, "{}", options);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpTransportErrorKind::Io);
        EXPECT_EQ(response.error().message, "operation timed out: no data received for 100 ms");
    }
    {
        RawServer stalled({ { "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc" } }, RawServer::Then::Hold);
        auto response = http_post(stalled.url(), json_headers, "{}", options);
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->body, "abc");
        EXPECT_EQ(response->read_error, "operation timed out: no data received for 100 ms");
    }
}

TEST(HttpStream, SplitsLinesAcrossReads)
{
    struct Case {
        char const* name;
        std::vector<RawServer::Step> body;
        std::vector<std::string> lines;
    };
    std::vector<Case> const cases = {
        { "one read", { { "data: a\r\ndata: b\n\nlast" } }, { "data: a", "data: b", "", "last" } },
        { "split inside a line and inside CRLF", { { "da", 20ms }, { "ta: x\r", 20ms }, { "\nnext\n" } }, { "data: x", "next" } },
        { "lone CR stays", { { "a\rb\n\r\n" } }, { "a\rb", "" } },
        { "only a CR before LF is removed", { { "a\r\r\n" } }, { "a\r" } },
        { "empty body", {}, {} },
        { "final line feed adds no line", { { "x\n" } }, { "x" } },
    };
    for (auto const& c : cases) {
        std::vector<RawServer::Step> reply { { "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 20ms } };
        reply.insert(reply.end(), c.body.begin(), c.body.end());
        RawServer server(reply, RawServer::Then::Close);
        std::vector<std::string> lines;
        long seen_status = 0;
        auto result = http_post_stream_lines(
            server.url(), json_headers, "{}", {},
            [&](long status) {
                seen_status = status;
                return HttpBodyMode::Lines;
            },
            [&](std::string_view line) {
                lines.emplace_back(line);
                return true;
            });
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        EXPECT_EQ(seen_status, 200) << c.name;
        EXPECT_EQ(result->status, 200) << c.name;
        EXPECT_EQ(result->end, HttpStreamEnd::Finished) << c.name;
        EXPECT_FALSE(result->read_error) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

TEST(HttpStream, ErrorStatusReadWhole)
{
    LoopbackServer s;
    s.server.Post("/v1/messages", [](httplib::Request const&, httplib::Response& response) {
        response.status = 401;
        response.set_content("{\"error\":\"bad key\"}\nsecond line", "application/json");
    });
    int lines = 0;
    auto result = http_post_stream_lines(
        s.url("/v1/messages"), json_headers, "{}", {},
        [](long status) { return status >= 400 ? HttpBodyMode::Whole : HttpBodyMode::Lines; },
        [&](std::string_view) {
            ++lines;
            return true;
        });
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 401);
    EXPECT_EQ(result->body, "{\"error\":\"bad key\"}\nsecond line");
    EXPECT_EQ(lines, 0);
}

TEST(HttpStream, EndsEarly)
{
    auto lines_until = [](std::vector<std::string>& lines, std::string stop_at) {
        return [&lines, stop_at](std::string_view line) {
            lines.emplace_back(line);
            return line != stop_at;
        };
    };
    auto as_lines = [](long) { return HttpBodyMode::Lines; };
    std::string const head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

    // The caller refuses a line: later lines in the same read are not handed on,
    // and the open connection is abandoned.
    {
        RawServer server({ { head + "one\nstop\nthree\n" } }, RawServer::Then::Hold);
        std::vector<std::string> lines;
        HttpStreamOptions options;
        options.idle_timeout = test_deadline(60s);
        auto result = http_post_stream_lines(server.url(), json_headers, "{}", options, as_lines, lines_until(lines, "stop"));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->end, HttpStreamEnd::StoppedByCaller);
        EXPECT_EQ(lines, (std::vector<std::string> { "one", "stop" }));
    }
    // Silence after a line is a read failure that says "timed out".
    {
        RawServer server({ { head + "one\npartial" } }, RawServer::Then::Hold);
        std::vector<std::string> lines;
        HttpStreamOptions options;
        options.idle_timeout = 150ms;
        auto result = http_post_stream_lines(server.url(), json_headers, "{}", options, as_lines, lines_until(lines, ""));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->end, HttpStreamEnd::Finished);
        EXPECT_EQ(result->read_error, "operation timed out: no data received for 150 ms");
        EXPECT_EQ(lines, (std::vector<std::string> { "one" }));
    }
    // Silence before the head is a transport failure of the I/O kind.
    {
        RawServer server({}, RawServer::Then::Hold);
        HttpStreamOptions options;
        options.idle_timeout = 150ms;
        std::vector<std::string> lines;
        auto result = http_post_stream_lines(server.url(), json_headers, "{}", options, as_lines, lines_until(lines, ""));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, HttpTransportErrorKind::Io);
        EXPECT_NE(result.error().message.find("timed out"), std::string::npos);
    }
    // The cancel flag ends a stalled stream, before or after the head.
    for (bool send_head : { false, true }) {
        RawServer server(send_head ? std::vector<RawServer::Step> { { head + "one\n" } } : std::vector<RawServer::Step> {},
            RawServer::Then::Hold);
        std::atomic<bool> cancel { false };
        std::vector<std::string> lines;
        HttpStreamOptions options;
        options.idle_timeout = test_deadline(60s);
        std::thread canceller([&] {
            std::this_thread::sleep_for(200ms);
            cancel = true;
        });
        auto result = http_post_stream_lines(server.url(), json_headers, "{}", options, as_lines, lines_until(lines, ""), &cancel);
        canceller.join();
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->end, HttpStreamEnd::Cancelled);
        EXPECT_EQ(result->status, send_head ? 200 : 0);
        EXPECT_EQ(lines.size(), send_head ? 1u : 0u);
    }
}

TEST(HttpStream, HandlerExceptionPropagatesAndZeroTimeoutIsRefused)
{
    RawServer server({ { "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nboom\n" } }, RawServer::Then::Hold);
    auto throwing = [](std::string_view) -> bool { throw std::runtime_error("handler failed"); };
    EXPECT_THROW(http_post_stream_lines(server.url(), json_headers, "{}", {}, {}, throwing), std::runtime_error);

    HttpStreamOptions zero;
    zero.idle_timeout = 0ms;
    auto refused = http_post_stream_lines(server.url(), json_headers, "{}", zero, {}, [](std::string_view) { return true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpTransportErrorKind::Request);
}

TEST(ApiBaseUrl, OverrideRule)
{
    using namespace std::string_literals;
    struct Case {
        std::string value;
        char const* accepted; // nullptr: refused
    };
    Case const cases[] = {
        { "https://api.example.com", "https://api.example.com" },
        { "https://api.example.com/", "https://api.example.com" },
        { "https://proxy.example.com/eleven//", "https://proxy.example.com/eleven" },
        { "HTTPS://api.example.com", "HTTPS://api.example.com" },
        { "http://127.0.0.1:8080", "http://127.0.0.1:8080" },
        { "http://127.0.0.1:8080/", "http://127.0.0.1:8080" },
        { "http://127.255.3.4", "http://127.255.3.4" },
        { "http://localhost:9000/base", "http://localhost:9000/base" },
        { "http://LocalHost", "http://LocalHost" },
        { "http://[::1]:9000", "http://[::1]:9000" },
        { "http://[0:0:0:0:0:0:0:1]", "http://[0:0:0:0:0:0:0:1]" },
        { "http://127.0.0.1/v1?x#y", "http://127.0.0.1/v1?x#y" },
        { "http://127.0.0.1#", "http://127.0.0.1#" },
        { "http://0.0.0.0", nullptr },
        // Forms a resolver or libcurl would read, but no strict literal: the
        // name would be looked up, or the number read in another base.
        { "http://127.08.0.1", nullptr },
        { "http://127.0.0.099", nullptr },
        { "http://127.0.0.08", nullptr },
        { "http://127.0.0.01", nullptr },
        { "http://0127.0.0.1", nullptr },
        { "http://127.1", nullptr },
        { "http://127.0.1", nullptr },
        { "http://0x7f.0.0.1", nullptr },
        { "http://2130706433", nullptr },
        { "http://017700000001", nullptr },
        { "http://127.0.0.1.", nullptr },
        { "http://localhost.", nullptr },
        { "http://127.0.0.1%2e", nullptr },
        { "http:// 127.0.0.1", nullptr },
        { "http://[::ffff:127.0.0.1]", nullptr },
        { "http://[::1%25lo]", nullptr },
        { "http://[::1", nullptr },
        { "http://::1", nullptr },
        { "http://127.0.0.1\\@example.com", nullptr },
        { "http://127.0.0.1\0.example.com"s, nullptr },
        { "http://[::1\0]"s, nullptr },
        { "http://example.com", nullptr },
        { "http://128.0.0.1:80", nullptr },
        { "http://10.0.0.1", nullptr },
        { "http://127.0.0.1.example.com", nullptr },
        { "http://127.0.0.1@example.com", nullptr },
        { "http://127.0.0.1:80@example.com", nullptr },
        { "http://localhost.example.com", nullptr },
        { "http://127.0.0.256", nullptr },
        { "http://127.0.0", nullptr },
        { "http://[::2]", nullptr },
        { "http://127.0.0.1:", nullptr },
        { "http://", nullptr },
        { "https://", nullptr },
        { "ftp://127.0.0.1", nullptr },
        { "api.elevenlabs.io", nullptr },
    };
    for (auto const& c : cases) {
        auto checked = check_base_url_override(c.value);
        if (c.accepted) {
            ASSERT_TRUE(checked.has_value()) << c.value << ": " << checked.error();
            EXPECT_EQ(*checked, c.accepted);
        } else {
            EXPECT_FALSE(checked.has_value()) << c.value << " accepted as " << *checked;
        }
    }
}

TEST(PresentableErrorBody, ReplacesTheSecretThenCutsToOneLine)
{
    struct Case {
        char const* name;
        std::string body;
        std::string secret;
        std::string shown;
    };
    std::string const key = "sk-0123456789";
    // The key straddles the 1,000th character: it goes before the cut.
    std::string const straddling = std::string(995, 'x') + key + "tail";
    Case const cases[] = {
        { "echoed header", "POST /v1\r\nxi-api-key: " + key + "\r\n\r\n{}", key,
            "POST /v1  xi-api-key: [redacted]    {}" },
        { "every occurrence", key + key + "-" + key, key, "[redacted][redacted]-[redacted]" },
        { "secret inside the mark", "keep e and e", "e", "k[redacted][redacted]p [redacted] and [redacted]" },
        { "no secret", "a\tb", "", "a\\u{9}b" },
        { "cut after the replacement", straddling, key, std::string(995, 'x') + "[reda\u2026" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const shown = presentable_error_body(c.body, c.secret);
        EXPECT_EQ(shown, c.shown);
        if (!c.secret.empty() && c.secret != "e") {
            EXPECT_EQ(shown.find(c.secret.substr(0, 6)), std::string::npos);
        }
    }
}

TEST(HttpStream, LineLongerThanTheCapIsAReadFailure)
{
    struct Case {
        char const* name;
        std::string body;
        RawServer::Then then;
        std::vector<std::string> lines;
        bool fails;
    };
    std::string const at_cap(1000, 'a');
    std::string const over_cap(1001, 'a');
    std::string endless;
    for (int i = 0; i < 50; ++i)
        endless += std::string(997, 'e');
    Case const cases[] = {
        { "at the cap", "one\n" + at_cap + "\r\ntwo\n", RawServer::Then::Close, { "one", at_cap, "two" }, false },
        { "over the cap", "one\n" + over_cap + "\ntwo\n", RawServer::Then::Close, { "one" }, true },
        { "last line over the cap", "one\n" + over_cap, RawServer::Then::Close, { "one" }, true },
        // The server keeps the connection open: the failure comes from the
        // cap, not from the idle limit.
        { "no line feed ever", "one\n" + endless, RawServer::Then::Hold, { "one" }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server({ { "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + c.body } }, c.then);
        HttpStreamOptions options;
        options.max_line_bytes = 1000;
        options.idle_timeout = test_deadline(60s);
        std::vector<std::string> lines;
        auto result = http_post_stream_lines(server.url(), json_headers, "{}", options,
            [](long) { return HttpBodyMode::Lines; },
            [&](std::string_view line) {
                lines.emplace_back(line);
                return true;
            });
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->end, HttpStreamEnd::Finished);
        EXPECT_EQ(lines, c.lines);
        if (c.fails)
            EXPECT_EQ(result->read_error, "a line of the response body is longer than 1000 bytes");
        else
            EXPECT_FALSE(result->read_error) << *result->read_error;
    }
    EXPECT_EQ(HttpStreamOptions {}.max_line_bytes, 1024u * 1024u);
}

TEST(ApiBaseUrl, FallsBackWithOneWarningPerValue)
{
    char const* name = "QUORLIN_TEST_BASE_URL";
    std::string const fallback = "https://api.example.com";
    unsetenv(name);
    EXPECT_EQ(api_base_url(name, fallback), fallback);
    {
        ScopedEnv empty(name, "");
        EXPECT_EQ(api_base_url(name, fallback), fallback);
    }
    {
        ScopedEnv loopback(name, "http://127.0.0.1:1234/");
        EXPECT_EQ(api_base_url(name, fallback), "http://127.0.0.1:1234");
    }

    ScopedEnv remote(name, "http://example.com");
    testing::internal::CaptureStderr();
    EXPECT_EQ(api_base_url(name, fallback), fallback);
    EXPECT_EQ(api_base_url(name, fallback), fallback);
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "Warning: ignoring QUORLIN_TEST_BASE_URL: plain http is allowed only for loopback hosts\n");

    ScopedEnv other(name, "ftp://example.com");
    testing::internal::CaptureStderr();
    EXPECT_EQ(api_base_url(name, fallback), fallback);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Warning: ignoring QUORLIN_TEST_BASE_URL: not an https URL (or an http URL on a loopback host)\n");
}
