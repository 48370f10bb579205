#include "util/http.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include "util/line_reader.h"
#include "util/log.h"

namespace {

using Clock = std::chrono::steady_clock;

void ensure_curl_initialised()
{
    // curl_global_init must run once before any handle is made, and is not
    // safe to race with itself.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Why our side ended a transfer early.
enum class Abort {
    None,
    IdleTimeout,
    Cancelled,
    SinkRefused, // the body consumer said stop (cap reached, or the caller's choice)
    Exception, // a handler threw
};

struct TransferOutcome {
    bool head_complete { false };
    long status { 0 };
    Abort abort { Abort::None };
    CURLcode code { CURLE_OK };
    std::string message;
    bool connected { false };
};

std::string idle_timeout_text(std::chrono::milliseconds idle)
{
    return "operation timed out: no data received for " + std::to_string(idle.count()) + " ms";
}

// One POST exchange on a fresh easy handle, driven through the multi
// interface so that a millisecond idle time-out and a cancel flag can be
// honoured; libcurl's own low-speed limits count whole seconds only.
class Transfer {
public:
    std::string const* url { nullptr };
    HttpHeaders const* headers { nullptr };
    std::string_view body;
    std::chrono::milliseconds connect_timeout { 30'000 };
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::atomic<bool> const* cancel { nullptr };

    // Called once the head of the final response is complete.
    std::function<void(long status)> on_head;
    // Receives body bytes; false stops the transfer.
    std::function<bool(char const* data, std::size_t size)> on_data;

    TransferOutcome run();

private:
    static std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* self);
    static std::size_t receive_header(char* buffer, std::size_t size, std::size_t count, void* self);
    static std::size_t receive_body(char* buffer, std::size_t size, std::size_t count, void* self);

    std::size_t m_sent { 0 };
    bool m_request_sent { false };
    Clock::time_point m_last_activity;
    long m_pending_status { 0 };
    TransferOutcome m_outcome;
    std::exception_ptr m_exception;
};

std::size_t Transfer::read_body(char* buffer, std::size_t size, std::size_t count, void* self)
{
    auto& t = *static_cast<Transfer*>(self);
    std::size_t n = std::min(size * count, t.body.size() - t.m_sent);
    std::memcpy(buffer, t.body.data() + t.m_sent, n);
    t.m_sent += n;
    if (t.m_sent == t.body.size() && !t.m_request_sent) {
        // The idle clock starts once the whole request is handed over:
        // sending has no time limit of its own.
        t.m_request_sent = true;
        t.m_last_activity = Clock::now();
    }
    return n;
}

std::size_t Transfer::receive_header(char* buffer, std::size_t size, std::size_t count, void* self)
{
    auto& t = *static_cast<Transfer*>(self);
    std::size_t length = size * count;
    std::string_view line(buffer, length);
    t.m_last_activity = Clock::now();
    if (t.m_outcome.head_complete)
        return length; // trailers of a chunked body

    if (line.starts_with("HTTP/")) {
        auto space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos) {
            for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                status = status * 10 + (line[i] - '0');
        }
        t.m_pending_status = status;
    } else if (line == "\r\n" || line == "\n") {
        // An interim (1xx) response is followed by the real one.
        if (t.m_pending_status < 200) {
            t.m_pending_status = 0;
            return length;
        }
        t.m_outcome.head_complete = true;
        t.m_outcome.status = t.m_pending_status;
        try {
            if (t.on_head)
                t.on_head(t.m_outcome.status);
        } catch (...) {
            t.m_exception = std::current_exception();
            t.m_outcome.abort = Abort::Exception;
            return 0;
        }
        // Time the caller spends on the head is not silence of the peer.
        t.m_last_activity = Clock::now();
    }
    return length;
}

std::size_t Transfer::receive_body(char* buffer, std::size_t size, std::size_t count, void* self)
{
    auto& t = *static_cast<Transfer*>(self);
    std::size_t length = size * count;
    t.m_last_activity = Clock::now();
    try {
        if (!t.on_data(buffer, length)) {
            t.m_outcome.abort = Abort::SinkRefused;
            return 0;
        }
    } catch (...) {
        t.m_exception = std::current_exception();
        t.m_outcome.abort = Abort::Exception;
        return 0;
    }
    // The consumer may take long (a whole speech request for one sentence);
    // the idle limit measures the peer's silence, so it starts again once
    // the consumer is done.
    t.m_last_activity = Clock::now();
    return length;
}

bool is_connect_failure(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

bool is_request_failure(CURLcode code)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
        return true;
    default:
        return false;
    }
}

TransferOutcome Transfer::run()
{
    ensure_curl_initialised();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        m_outcome.code = CURLE_FAILED_INIT;
        m_outcome.message = curl_easy_strerror(CURLE_FAILED_INIT);
        return m_outcome;
    }

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (auto const& [name, value] : *headers) {
        // "Name:" with nothing after it would remove the header; "Name;"
        // sends it with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* appended = curl_slist_append(header_list.get(), line.c_str());
        if (!appended) {
            m_outcome.code = CURLE_OUT_OF_MEMORY;
            m_outcome.message = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
            return m_outcome;
        }
        (void)header_list.release();
        header_list.reset(appended);
    }
    // Before a large body libcurl asks for "100 Continue" and, from a server
    // that ignores the question, waits a second; the body goes out at once.
    if (curl_slist* appended = curl_slist_append(header_list.get(), "Expect:")) {
        (void)header_list.release();
        header_list.reset(appended);
    } else {
        m_outcome.code = CURLE_OUT_OF_MEMORY;
        m_outcome.message = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
        return m_outcome;
    }

    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, url->c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        // Nothing to hand over: the idle clock runs from the start.
        m_request_sent = true;
    } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::read_body);
        curl_easy_setopt(h, CURLOPT_READDATA, this);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::receive_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::receive_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);

    m_last_activity = Clock::now();
    curl_multi_add_handle(multi.get(), h);
    int running = 1;
    while (true) {
        CURLMcode multi_code = curl_multi_perform(multi.get(), &running);
        if (multi_code != CURLM_OK) {
            m_outcome.code = CURLE_FAILED_INIT;
            m_outcome.message = curl_multi_strerror(multi_code);
            break;
        }
        if (running == 0)
            break;
        if (cancel && cancel->load()) {
            m_outcome.abort = Abort::Cancelled;
            break;
        }
        // Without a cancel flag or idle limit, curl's own time-outs wake
        // the poll; the wait only bounds how late a flag is noticed.
        auto wait = std::chrono::milliseconds(cancel ? 50 : 1000);
        if (idle_timeout && m_request_sent) {
            auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_last_activity);
            if (silent >= *idle_timeout) {
                m_outcome.abort = Abort::IdleTimeout;
                break;
            }
            wait = std::min(wait, *idle_timeout - silent + std::chrono::milliseconds(1));
        }
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }

    if (running == 0 && m_outcome.code == CURLE_OK) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == h)
                m_outcome.code = message->data.result;
        }
    }
    if (m_outcome.code != CURLE_OK && m_outcome.message.empty())
        m_outcome.message = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(m_outcome.code);
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    m_outcome.connected = pretransfer > 0;
    curl_multi_remove_handle(multi.get(), h);

    if (m_exception)
        std::rethrow_exception(m_exception);
    return m_outcome;
}

// The failure of an exchange that ended before its response head was complete.
HttpTransportError transport_error(TransferOutcome const& outcome, std::optional<std::chrono::milliseconds> idle)
{
    if (outcome.abort == Abort::IdleTimeout)
        return { HttpTransportErrorKind::Io, idle_timeout_text(*idle) };
    if (outcome.code == CURLE_OK)
        return { HttpTransportErrorKind::Io, "the connection ended before a complete response head" };
    HttpTransportErrorKind kind = HttpTransportErrorKind::Io;
    if (is_request_failure(outcome.code))
        kind = HttpTransportErrorKind::Request;
    else if (is_connect_failure(outcome.code) || (outcome.code == CURLE_OPERATION_TIMEDOUT && !outcome.connected))
        kind = HttpTransportErrorKind::Connect;
    return { kind, outcome.message };
}

std::string over_cap_text(std::size_t cap)
{
    return "response body is larger than " + std::to_string(cap) + " bytes";
}

std::string line_too_long_text(std::size_t cap)
{
    return "a line of the response body is longer than " + std::to_string(cap) + " bytes";
}

bool equals_no_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Only literals that name this machine without asking a resolver. The
// address readers of libcurl and of the C library take more forms than the
// strict ones ("127.1", "0x7f.0.0.1", "127.0.0.08" as a host name), and a
// name that is not a literal goes to the resolver, whose answer could point
// anywhere; inet_pton reads exactly the strict forms.
bool is_loopback_host(std::string_view host)
{
    // The address reader stops at a NUL; what follows it would still be
    // part of the host.
    if (host.find('\0') != std::string_view::npos)
        return false;
    if (equals_no_case(host, "localhost"))
        return true;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string const inner(host.substr(1, host.size() - 2));
        in6_addr address {};
        return inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
    }
    std::string const literal(host);
    in_addr address {};
    if (inet_pton(AF_INET, literal.c_str(), &address) != 1)
        return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

bool starts_with_no_case(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size()
        && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

}

std::expected<HttpResponse, HttpTransportError> http_post(
    std::string const& url, HttpHeaders const& headers, std::string_view body, HttpPostOptions const& options)
{
    HttpResponse response;
    bool over_cap = false;
    Transfer transfer;
    transfer.url = &url;
    transfer.headers = &headers;
    transfer.body = body;
    transfer.connect_timeout = options.connect_timeout;
    transfer.idle_timeout = options.idle_timeout;
    transfer.on_data = [&](char const* data, std::size_t size) {
        // Checked before buffering, so an endless body costs no more than the cap.
        if (size > options.max_body_bytes - response.body.size()) {
            over_cap = true;
            return false;
        }
        response.body.append(data, size);
        return true;
    };

    TransferOutcome outcome = transfer.run();
    if (!outcome.head_complete)
        return std::unexpected(transport_error(outcome, options.idle_timeout));
    response.status = outcome.status;
    if (over_cap)
        response.read_error = over_cap_text(options.max_body_bytes);
    else if (outcome.abort == Abort::IdleTimeout)
        response.read_error = idle_timeout_text(*options.idle_timeout);
    else if (outcome.code != CURLE_OK)
        response.read_error = outcome.message;
    return response;
}

std::expected<HttpStreamResult, HttpTransportError> http_post_stream_lines(std::string const& url,
    HttpHeaders const& headers, std::string_view body, HttpStreamOptions const& options,
    HttpStatusHandler const& on_status, HttpLineHandler const& on_line, std::atomic<bool> const* cancel)
{
    if (options.idle_timeout.count() <= 0)
        return std::unexpected(HttpTransportError { HttpTransportErrorKind::Request, "the read time-out must be positive" });

    HttpStreamResult result;
    HttpBodyMode mode = HttpBodyMode::Lines;
    bool over_cap = false;
    bool stopped = false;
    LineReader lines(options.max_line_bytes);

    Transfer transfer;
    transfer.url = &url;
    transfer.headers = &headers;
    transfer.body = body;
    transfer.connect_timeout = options.connect_timeout;
    transfer.idle_timeout = options.idle_timeout;
    transfer.cancel = cancel;
    transfer.on_head = [&](long status) { mode = on_status ? on_status(status) : HttpBodyMode::Lines; };
    transfer.on_data = [&](char const* data, std::size_t size) {
        if (mode == HttpBodyMode::Whole) {
            if (size > options.max_body_bytes - result.body.size()) {
                over_cap = true;
                return false;
            }
            result.body.append(data, size);
            return true;
        }
        if (!lines.feed(std::string_view(data, size), on_line)) {
            stopped = !lines.overflowed();
            return false;
        }
        return true;
    };

    TransferOutcome outcome = transfer.run();
    result.status = outcome.status;
    if (outcome.abort == Abort::Cancelled) {
        result.end = HttpStreamEnd::Cancelled;
        return result;
    }
    if (!outcome.head_complete)
        return std::unexpected(transport_error(outcome, options.idle_timeout));
    if (stopped) {
        result.end = HttpStreamEnd::StoppedByCaller;
        return result;
    }
    if (over_cap)
        result.read_error = over_cap_text(options.max_body_bytes);
    else if (lines.overflowed())
        result.read_error = line_too_long_text(options.max_line_bytes);
    else if (outcome.abort == Abort::IdleTimeout)
        result.read_error = idle_timeout_text(options.idle_timeout);
    else if (outcome.code != CURLE_OK)
        result.read_error = outcome.message;
    else if (mode == HttpBodyMode::Lines && !lines.finish(on_line)) {
        if (lines.overflowed())
            result.read_error = line_too_long_text(options.max_line_bytes);
        else
            result.end = HttpStreamEnd::StoppedByCaller;
    }
    return result;
}

std::expected<std::string, std::string> check_base_url_override(std::string_view url)
{
    while (url.ends_with('/'))
        url.remove_suffix(1);
    if (starts_with_no_case(url, "https://")) {
        if (url.size() == 8)
            return std::unexpected(std::string("the URL names no host"));
        return std::string(url);
    }
    if (starts_with_no_case(url, "http://")) {
        std::string_view authority = url.substr(7);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        // The authority must be exactly a loopback host and an optional
        // port: user information ("127.0.0.1@example.com") would hide the
        // real host.
        std::string_view host = authority;
        std::size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
            std::string_view port = authority.substr(colon + 1);
            if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::unexpected(std::string("plain http is allowed only for loopback hosts"));
            host = authority.substr(0, colon);
        }
        if (!is_loopback_host(host))
            return std::unexpected(std::string("plain http is allowed only for loopback hosts"));
        return std::string(url);
    }
    return std::unexpected(std::string("not an https URL (or an http URL on a loopback host)"));
}

std::string api_base_url(char const* env_name, std::string_view default_url)
{
    char const* value = std::getenv(env_name);
    if (!value || !*value)
        return std::string(default_url);
    auto checked = check_base_url_override(value);
    if (checked)
        return *checked;

    // Warn once per distinct refused value; the variable is read on every
    // request and one line is enough to explain the fallback.
    static std::mutex warned_mutex;
    static std::set<std::string> warned;
    bool first = false;
    {
        std::lock_guard lock(warned_mutex);
        first = warned.insert(std::string(env_name) + '\n' + value).second;
    }
    if (first) {
        std::string line = "Warning: ignoring " + std::string(env_name) + ": " + checked.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
    return std::string(default_url);
}

std::string presentable_error_body(std::string_view body, std::string_view secret)
{
    if (secret.empty())
        return body_excerpt(body);
    std::string text(body);
    constexpr std::string_view mark = "[redacted]";
    // The search goes on after the mark, which may itself hold the secret.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mark.size()))
        text.replace(at, secret.size(), mark);
    return body_excerpt(text);
}
