#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// HTTP POST over libcurl. Every call uses a fresh client (no connection is
// shared or kept), never a proxy (proxy settings in the environment are not
// read either), and always verifies TLS.

// Request headers, sent in this order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Why an exchange failed before a complete response head arrived.
enum class HttpTransportErrorKind {
    Connect, // name resolution, connection, TLS handshake
    Io, // sending the request or reading the response head on an open connection
    Request, // anything else (a malformed URL, an option the client refused)
};

struct HttpTransportError {
    HttpTransportErrorKind kind { HttpTransportErrorKind::Request };
    // The client's description of the failure.
    std::string message;
};

struct HttpPostOptions {
    std::chrono::milliseconds connect_timeout { 30'000 };
    // Longest silence on the connection once the request is sent; none when
    // absent. Its failure text contains "timed out".
    std::optional<std::chrono::milliseconds> idle_timeout;
    // A longer body is a read failure; the transfer stops at the cap.
    std::size_t max_body_bytes { 10 * 1024 * 1024 };
};

struct HttpResponse {
    long status { 0 };
    // The body as received (whatever arrived before a read failure).
    std::string body;
    // Set when reading the body failed after the response head arrived.
    std::optional<std::string> read_error;
};

// Sends `body` with method POST and reads the whole response body.
std::expected<HttpResponse, HttpTransportError> http_post(
    std::string const& url, HttpHeaders const& headers, std::string_view body, HttpPostOptions const& options = {});

// How to read the body of a streamed response, chosen once its status is known.
enum class HttpBodyMode {
    Lines, // hand each line to the line handler
    Whole, // collect the body (up to the cap) into HttpStreamResult::body
};

enum class HttpStreamEnd {
    Finished, // the body ended, or a read failure ended it (see read_error)
    StoppedByCaller, // the line handler returned false
    Cancelled, // the cancel flag was set
};

struct HttpStreamResult {
    long status { 0 };
    HttpStreamEnd end { HttpStreamEnd::Finished };
    // The body, in HttpBodyMode::Whole only.
    std::string body;
    std::optional<std::string> read_error;
};

struct HttpStreamOptions {
    std::chrono::milliseconds connect_timeout { 30'000 };
    // Longest silence on the connection once the request is sent (while
    // waiting for the head and between body bytes); it must be positive. Its
    // failure text contains "timed out".
    std::chrono::milliseconds idle_timeout { 10'000 };
    // Cap of the body in HttpBodyMode::Whole.
    std::size_t max_body_bytes { 10 * 1024 * 1024 };
    // Cap of one line in HttpBodyMode::Lines (without its line feed and
    // carriage return). A longer line is a read failure: it is never handed
    // on, and the transfer stops before holding more than about this much.
    std::size_t max_line_bytes { 1024 * 1024 };
};

using HttpStatusHandler = std::function<HttpBodyMode(long status)>;
// Receives each line without its line feed and one carriage return directly
// before it; a last line without a line feed counts too. Returning false
// stops the transfer at once.
using HttpLineHandler = std::function<bool(std::string_view line)>;

// Sends `body` with method POST and reads the response as it arrives: the
// status handler is called once the response head is complete, then the body
// is read as it chooses. The optional cancel flag is checked at least every
// 50 ms; once it is set the transfer is abandoned with HttpStreamEnd::Cancelled
// (before the head arrived too; the status is then 0). An exception thrown by
// a handler ends the transfer and is rethrown to the caller.
std::expected<HttpStreamResult, HttpTransportError> http_post_stream_lines(std::string const& url,
    HttpHeaders const& headers, std::string_view body, HttpStreamOptions const& options,
    HttpStatusHandler const& on_status, HttpLineHandler const& on_line, std::atomic<bool> const* cancel = nullptr);

// The base URL of a web API: `default_url`, unless the environment variable
// `env_name` holds an https URL, or an http URL whose host is a loopback
// literal (an IPv4 address of 127.0.0.0/8 in strict dotted-decimal form, an
// IPv6 literal of ::1 in brackets) or "localhost", so that a key never
// travels in the clear to another machine (a host that only looks like a
// loopback address, such as "127.0.0.08", would go to the resolver). Any
// other non-empty value is ignored with one warning line on stderr (once per
// distinct value). Trailing "/" characters are removed. The variable is read
// on every call (a cheap look-up), so tests can point a client at a fresh
// server.
std::string api_base_url(char const* env_name, std::string_view default_url);

// The override rule of api_base_url: the URL without trailing "/", or the
// reason it is refused.
std::expected<std::string, std::string> check_base_url_override(std::string_view url);

// The body of a server's error answer (or any text built from one) as it may
// be shown in a status and logged: every occurrence of `secret` replaced by
// "[redacted]" (a proxy or a faulty service may echo the request and its key
// header), then the one-line excerpt of body_excerpt (util/log.h).
std::string presentable_error_body(std::string_view body, std::string_view secret);
