#include "support/fake_anthropic.h"
#include "support/test_deadline.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/json_writer.h"

namespace {

// ASCII case-insensitive comparison for header names and the Expect value; lengths must match
// first, so "Content-Length" equals "content-length" but not "content-lengths".
bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Loops because send may write only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into a failed return instead of a SIGPIPE. Returns false on an error or a zero-byte send.
bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reason phrase for the status line; any status not listed gets the generic "Status".
char const* reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 529:
        return "Overloaded";
    default:
        return "Status";
    }
}

}

// Linear scan in arrival order, so of duplicate headers the earliest one wins.
std::optional<std::string> FakeAnthropic::Request::header(std::string_view name) const
{
    for (auto const& [key, value] : headers) {
        if (same_name(key, name))
            return value;
    }
    return std::nullopt;
}

FakeAnthropic::FakeAnthropic()
{
    // The default scripter is installed before the acceptor starts, so a request that arrives at
    // once still gets an answer.
    m_scripter = [](Request const&) { return answer({ "The diagram shows a client sending requests to a server." }); };
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zero-initialised port asks the kernel for a free one, and getsockname reads back which
    // one it chose; any failing step throws.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(m_listen, 16) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("FakeAnthropic: cannot listen on a loopback port");
    m_port = ntohs(address.sin_port);
    // Started last, once m_port and m_scripter are set.
    m_acceptor = std::thread([this] { accept_loop(); });
}

FakeAnthropic::~FakeAnthropic()
{
    {
        // m_stop is set under the mutex so a pause() blocked on the condition variable cannot
        // check the predicate and then miss the notify.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_stopping_cv.notify_all();
    // The acceptor is joined first so m_connections stops growing. The threads are then swapped
    // out under the lock and joined outside it, because serve takes m_mutex to record timings.
    m_acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& connection : connections)
        connection.join();
    // Closed only after every thread has finished, since accept_loop polls this socket.
    close(m_listen);
}

std::string FakeAnthropic::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void FakeAnthropic::set_script(Script script)
{
    // The script is captured once and every later request gets the same copy.
    set_scripter([script = std::move(script)](Request const&) { return script; });
}

void FakeAnthropic::set_scripter(Scripter scripter)
{
    std::lock_guard lock(m_mutex);
    m_scripter = std::move(scripter);
}

// Copies only the requests; timings are read by index through the two accessors below.
std::vector<FakeAnthropic::Request> FakeAnthropic::requests() const
{
    std::lock_guard lock(m_mutex);
    std::vector<Request> out;
    for (auto const& exchange : m_exchanges)
        out.push_back(exchange.request);
    return out;
}

std::optional<FakeAnthropic::Clock::time_point> FakeAnthropic::answer_ended_at(std::size_t index) const
{
    std::lock_guard lock(m_mutex);
    // nullopt both for an index past the end and for an answer that has not ended yet.
    return index < m_exchanges.size() ? m_exchanges[index].ended : std::nullopt;
}

std::vector<FakeAnthropic::Clock::time_point> FakeAnthropic::chunks_sent_at(std::size_t index) const
{
    std::lock_guard lock(m_mutex);
    return index < m_exchanges.size() ? m_exchanges[index].sent : std::vector<Clock::time_point>();
}

std::string FakeAnthropic::event(std::string_view type, std::string_view json)
{
    // A blank line terminates each server-sent event.
    return "event: " + std::string(type) + "\ndata: " + std::string(json) + "\n\n";
}

std::string FakeAnthropic::text_delta(std::string_view text)
{
    JsonWriter json;
    json.begin_object();
    json.key("type").value("content_block_delta");
    json.key("index").value(0);
    json.key("delta").begin_object().key("type").value("text_delta").key("text").value(text).end_object();
    json.end_object();
    return event("content_block_delta", json.str());
}

// The first chunk bundles message_start, content_block_start and an SSE comment line (leading
// colon) with no pause. For example, answer({"a","b"}, 5ms) yields four chunks: the opening, delta
// "a" then 5 ms, delta "b" then 5 ms, and the closing stop events.
FakeAnthropic::Script FakeAnthropic::answer(std::vector<std::string> const& pieces, std::chrono::milliseconds pause)
{
    Script script;
    script.chunks.push_back({ event("message_start",
                                  R"({"type":"message_start","message":{"id":"msg_fake","type":"message","role":"assistant","content":[]}})")
            + event("content_block_start",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")
            + ": keep-alive comment\n\n",
        {} });
    for (auto const& piece : pieces)
        script.chunks.push_back({ text_delta(piece), pause });
    script.chunks.push_back({ event("content_block_stop", R"({"type":"content_block_stop","index":0})")
            + event("message_stop", R"({"type":"message_stop"})"),
        {} });
    return script;
}

// Polls in 20 ms slices so m_stop is noticed quickly even under a long limit; false means the
// limit ran out or the server is stopping.
bool FakeAnthropic::wait_readable(int fd, std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    while (!m_stop && Clock::now() < deadline) {
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, 20) > 0)
            return true;
    }
    return false;
}

// Sleeps for `span` unless the server is being destroyed; false then.
bool FakeAnthropic::pause(std::chrono::milliseconds span)
{
    // A zero or negative span never sleeps; it only reports whether the server is still running.
    if (span.count() <= 0)
        return !m_stop;
    std::unique_lock lock(m_mutex);
    // wait_for with a predicate returns true when m_stop became set, hence the negation.
    return !m_stopping_cv.wait_for(lock, span, [this] { return m_stop.load(); });
}

void FakeAnthropic::accept_loop()
{
    while (!m_stop) {
        // The 100 ms limit bounds how long this loop takes to see m_stop.
        if (!wait_readable(m_listen, std::chrono::milliseconds(100)))
            continue;
        // A failed accept is skipped and the loop keeps listening.
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        // The thread closes its fd whichever way serve returns; threads are kept until the
        // destructor joins them.
        m_connections.emplace_back([this, fd] {
            serve(fd);
            close(fd);
        });
    }
}

// Answers exactly one request per connection; every response carries Connection: close.
void FakeAnthropic::serve(int fd)
{
    using namespace std::chrono_literals;
    Request request;
    std::string& raw = request.raw;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    // Reads until the blank line ending the head; body bytes from the same recv stay in raw.
    // Giving up here records nothing.
    while (head_end == std::string::npos) {
        if (!wait_readable(fd, test_deadline(10s)))
            return;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        raw.append(buffer, static_cast<std::size_t>(n));
        head_end = raw.find("\r\n\r\n");
    }

    // The request line and the headers, in order.
    std::string_view head(raw.data(), head_end);
    // Method runs up to the first space and path lies between the first and second; "POST
    // /v1/messages HTTP/1.1" gives "POST" and "/v1/messages".
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t space = request_line.find(' ');
    request.method = std::string(request_line.substr(0, space));
    std::size_t second = request_line.find(' ', space + 1);
    request.path = std::string(request_line.substr(space + 1, second - space - 1));
    std::size_t content_length = 0;
    bool expect_continue = false;
    // Each pass slices the text after the previous CRLF. Lines without a colon are skipped, and
    // leading spaces are trimmed from values, but trailing ones are kept.
    while (line_end != std::string_view::npos && line_end < head.size()) {
        std::size_t next = head.find("\r\n", line_end + 2);
        std::string_view line = head.substr(line_end + 2, (next == std::string_view::npos ? head.size() : next) - line_end - 2);
        line_end = next;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        request.headers.emplace_back(name, std::string(value));
        if (same_name(name, "content-length"))
            content_length = static_cast<std::size_t>(std::strtoull(std::string(value).c_str(), nullptr, 10));
        if (same_name(name, "expect") && same_name(value, "100-continue"))
            expect_continue = true;
    }
    // 100 Continue goes out only if no body byte has arrived yet.
    if (expect_continue && raw.size() == head_end + 4 && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        return;
    // Bytes beyond content_length stay in raw but are left out of body.
    while (raw.size() < head_end + 4 + content_length) {
        if (!wait_readable(fd, test_deadline(10s)))
            return;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = raw.substr(head_end + 4, content_length);
    request.received_at = Clock::now();

    // The scripter is copied under the lock and called outside it, so a slow scripter, or one
    // calling set_scripter, does not block other connections. The exchange is recorded before any
    // response, so requests() sees it while the answer is still held back.
    Scripter scripter;
    std::size_t index = 0;
    {
        std::lock_guard lock(m_mutex);
        scripter = m_scripter;
        index = m_exchanges.size();
        m_exchanges.push_back(Exchange { request, {}, {} });
    }
    Script const script = scripter(request);
    // Exchanges are addressed by index under the lock, which stays valid when other connections
    // append and the vector reallocates.
    auto mark_sent = [&] {
        std::lock_guard lock(m_mutex);
        m_exchanges[index].sent.push_back(Clock::now());
    };
    auto mark_ended = [&] {
        std::lock_guard lock(m_mutex);
        m_exchanges[index].ended = Clock::now();
    };

    // head_delay applies to both the error and the stream path; stopping during it leaves the end
    // unmarked.
    if (!pause(script.head_delay))
        return;
    // Error statuses send the joined chunks as one body; a failed send still marks the end.
    if (script.status >= 400) {
        std::string body;
        for (auto const& chunk : script.chunks)
            body += chunk.data;
        std::string response = "HTTP/1.1 " + std::to_string(script.status) + " " + reason(script.status)
            + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + body;
        send_all(fd, response);
        mark_ended();
        return;
    }

    // Statuses below 400 open a chunked event stream.
    if (!send_all(fd,
            "HTTP/1.1 " + std::to_string(script.status) + " " + reason(script.status)
                + "\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: "
                  "chunked\r\nConnection: close\r\n\r\n"))
        return;
    for (auto const& chunk : script.chunks) {
        // A held chunk is rechecked every 2 ms until its condition holds or the server stops.
        while (chunk.held_until && !chunk.held_until()) {
            if (!pause(std::chrono::milliseconds(2)))
                return;
        }
        // Empty data is not framed, because a zero-size chunk would end the chunked body; it is
        // still marked sent and its pause still applies. A 26-byte chunk is framed as "1a\r\n".
        if (!chunk.data.empty()) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.data.size());
            if (!send_all(fd, size + chunk.data + "\r\n"))
                break;
        }
        mark_sent();
        if (!pause(chunk.pause_after))
            return;
    }
    switch (script.ending) {
    case Ending::Complete:
        // The zero-length chunk ends the chunked body properly.
        send_all(fd, "0\r\n\r\n");
        mark_ended();
        break;
    case Ending::Disconnect:
        // Marked before shutdown, which cuts the body off without its terminating chunk.
        mark_ended();
        shutdown(fd, SHUT_RDWR);
        break;
    case Ending::Stall:
        // Held open until the client goes away or the server ends.
        while (!m_stop) {
            pollfd p { fd, POLLIN, 0 };
            // recv returning zero or an error means the client left; any bytes it sends are read
            // and dropped.
            if (poll(&p, 1, 20) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0)
                break;
        }
        mark_ended();
        break;
    }
}
