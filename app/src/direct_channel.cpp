#include "direct_channel.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "intake_filters.h"
#include "util/log.h"
#include "util/utf8.h"

namespace {

using json = nlohmann::json;

// Reads a DirectMessage through the parser's event interface, so that a key
// given twice is seen (a parsed object would keep only one of them) and the
// values of other keys are skipped without being built.
class DirectMessageReader final : public nlohmann::json_sax<json> {
public:
    std::optional<std::string> text;

    bool null() override { return scalar(Kind::Null); }
    bool boolean(bool) override { return scalar(Kind::Other); }
    bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other); }
    bool number_float(number_float_t, string_t const&) override { return scalar(Kind::Other); }
    bool binary(binary_t&) override { return scalar(Kind::Other); }

    bool string(string_t& value) override
    {
        if (m_depth == 1 && m_key == Key::Text) {
            text = std::move(value);
            return true;
        }
        return scalar(Kind::String);
    }

    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return m_depth > 0 && open(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override
    {
        if (m_depth != 1)
            return true;
        bool* seen = nullptr;
        if (name == "text") {
            m_key = Key::Text;
            seen = &m_seen_text;
        } else if (name == "session") {
            m_key = Key::Session;
            seen = &m_seen_session;
        } else if (name == "source") {
            m_key = Key::Source;
            seen = &m_seen_source;
        } else {
            m_key = Key::Other;
            return true;
        }
        if (*seen)
            return false;
        *seen = true;
        return true;
    }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

private:
    enum class Key { Other, Text, Session, Source };
    enum class Kind { Null, String, Other };

    // A value that is not an object or an array.
    bool scalar(Kind kind) const
    {
        if (m_depth == 0)
            return false;
        if (m_depth > 1)
            return true;
        switch (m_key) {
        case Key::Text:
            return false;
        case Key::Session:
        case Key::Source:
            return kind != Kind::Other;
        case Key::Other:
            return true;
        }
        return false;
    }

    // An object or array opens: at the top only the message's object; as a
    // value of one of the three keys never.
    bool open()
    {
        if (m_depth == 1 && m_key != Key::Other)
            return false;
        ++m_depth;
        return true;
    }

    bool close()
    {
        --m_depth;
        return true;
    }

    int m_depth { 0 };
    Key m_key { Key::Other };
    bool m_seen_text { false };
    bool m_seen_session { false };
    bool m_seen_source { false };
};

std::string describe_limit(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0)
        return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

void set_status(SharedText const& status, std::string text)
{
    status->with_locked([&](std::string& s) { s = std::move(text); });
}

// Sleeps, ending early once a stop is requested.
void pause_for(DirectChannelRuntime const& runtime, std::chrono::milliseconds duration)
{
    if (runtime.clock.sleep) {
        runtime.clock.sleep(duration);
        return;
    }
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, runtime.stop, duration, [] { return false; });
}

// What one connection delivered: the kept bytes, or nothing when the message
// is dropped.
struct Received {
    std::string bytes;
    bool at_limit { false };
};

std::optional<Received> receive_message(PipeServer& server, std::uint64_t limit, std::vector<char>& chunk,
    DirectChannelRuntime const& runtime)
{
    using namespace std::chrono;
    // Counted from the connection, not from the last read: a client that
    // sends a byte now and then must not hold the channel for ever.
    auto const deadline = steady_clock::now() + runtime.message_limit;
    Received message;
    message.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, pipe_chunk_bytes)));
    auto keep = [&](std::size_t n) {
        std::uint64_t room = limit - message.bytes.size();
        message.bytes.append(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, room)));
    };
    auto too_slow = [&] {
        log_line("direct-channel: client did not finish its message within " + describe_limit(runtime.message_limit)
            + ": message dropped");
        return std::nullopt;
    };
    for (;;) {
        auto const left = ceil<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds::zero())
            return too_slow();
        auto const wait = std::min(runtime.idle_limit, left);
        ChunkRead read = server.read_chunk(chunk, wait);
        switch (read.end) {
        case ChunkEnd::MessageComplete:
            keep(read.bytes);
            message.at_limit = message.bytes.size() >= limit;
            return message;
        case ChunkEnd::MoreData:
            keep(read.bytes);
            if (message.bytes.size() >= limit) {
                // The rest of the message is never read: it goes with the
                // connection.
                message.at_limit = true;
                return message;
            }
            break;
        case ChunkEnd::ClientClosed:
            message.at_limit = message.bytes.size() >= limit;
            return message;
        case ChunkEnd::IdleLimit:
            if (wait < runtime.idle_limit)
                return too_slow();
            log_line("direct-channel: client idle for " + describe_limit(runtime.idle_limit) + ": message dropped");
            return std::nullopt;
        case ChunkEnd::Failed:
            log_line("direct-channel: " + read.failure.call + " failed: " + read.failure.error);
            return std::nullopt;
        }
    }
}

// The endpoint's failures repeat on a timer for as long as their cause lasts
// (a blocked socket path every 5 s): a failure is written when its reason
// differs from the one written last, not at every retry.
class FailureLines {
public:
    // Whether `failure` is to be written, remembering it when it is.
    bool is_new(PipeFailure const& failure)
    {
        if (m_last && m_last->call == failure.call && m_last->error == failure.error)
            return false;
        m_last = failure;
        return true;
    }

    void forget() { m_last.reset(); }

private:
    std::optional<PipeFailure> m_last;
};

void take_message(Received message, SpeechQueue& queue, SharedText const& status)
{
    if (auto valid = utf8::validate(message.bytes); !valid) {
        std::string detail = "invalid UTF-8: " + valid.error();
        log_line("direct-channel: parse failed: " + detail);
        set_status(status, "Direct channel: " + detail);
        return;
    }
    // A trusted input: repaired, but never put through the secret filter,
    // and the repair is not mentioned.
    std::string text = repair_cp437_mojibake(direct_message_text(message.bytes));
    std::size_t chars = utf8::count_chars(text);
    push_with_status(queue, *status, SpeechItem { std::move(text), Clock::now(), ItemSource::DirectChannel },
        [&](PushOutcome const& outcome) { return direct_channel_status_text(outcome, chars, message.at_limit); });
}

}

std::optional<DirectMessage> parse_direct_message(std::string_view message)
{
    // The JSON reader would end the message at a NUL and take what came
    // before it as the whole; a NUL is never part of a DirectMessage. Nor is
    // anything but JSON white space before the object (the reader would
    // skip a byte order mark).
    if (message.find('\0') != std::string_view::npos)
        return std::nullopt;
    auto first = message.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || message[first] != '{')
        return std::nullopt;
    DirectMessageReader reader;
    bool parsed = false;
    try {
        parsed = json::sax_parse(message, &reader, json::input_format_t::json, true, false);
    } catch (json::exception const&) {
        parsed = false;
    }
    if (!parsed || !reader.text)
        return std::nullopt;
    return DirectMessage { std::move(*reader.text) };
}

std::string direct_message_text(std::string_view message)
{
    std::string_view rest = utf8::trim_start(message);
    if (!rest.empty() && rest.front() == '{') {
        if (auto parsed = parse_direct_message(message))
            return std::move(parsed->text);
    }
    return std::string(message);
}

std::string direct_channel_status_text(PushOutcome const& outcome, std::size_t chars, bool truncated)
{
    std::string text = std::visit(
        [&](auto const& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, push_outcome::Accepted>) {
                std::string base = "Direct channel: " + std::to_string(chars) + " chars";
                if (o.position <= 1)
                    return base;
                return base + " \xC2\xB7 " + std::to_string(o.position) + " queued";
            } else if constexpr (std::is_same_v<T, push_outcome::Filtered>) {
                return "Direct channel filtered: " + o.reason;
            } else if constexpr (std::is_same_v<T, push_outcome::Dropped>) {
                return o.oldest ? "Queue full \xE2\x80\x94 dropped oldest" : "Queue full \xE2\x80\x94 dropped newest";
            } else {
                return "Coalesced into queue head";
            }
        },
        outcome);
    if (truncated)
        text += " (truncated)";
    return text;
}

void serve_direct_channel(DirectChannel const& settings, std::shared_ptr<SpeechQueue> queue, SharedText status,
    DirectChannelRuntime const& runtime)
{
    std::unique_ptr<PipeServer> server
        = runtime.make_server ? runtime.make_server(settings.pipe_name) : make_pipe_server(settings.pipe_name);
    std::vector<char> chunk(pipe_chunk_bytes);
    FailureLines failures;
    bool unavailable = false;
    while (!runtime.stop.stop_requested()) {
        if (auto opened = server->open_instance(); !opened) {
            if (failures.is_new(opened.error()))
                log_line("direct-channel: " + opened.error().call + " failed (" + opened.error().error
                    + "): entering backoff");
            unavailable = true;
            set_status(status, "Direct channel unavailable");
            pause_for(runtime, std::chrono::seconds(5));
            continue;
        }
        if (unavailable) {
            // The last line written said that the channel was down.
            unavailable = false;
            failures.forget();
            log_line("direct-channel: listening on " + pipe_endpoint_name(settings.pipe_name) + " again");
        }
        if (auto connected = server->wait_for_client(); !connected) {
            if (failures.is_new(connected.error()))
                log_line("direct-channel: " + connected.error().call + " failed: " + connected.error().error);
            pause_for(runtime, std::chrono::milliseconds(500));
            server->close_instance();
            continue;
        }
        failures.forget();
        if (runtime.stop.stop_requested()) {
            server->close_instance();
            break;
        }
        // The client is let go only once its text is queued, so a client
        // that waits for the end of its connection knows it was handled.
        if (auto message = receive_message(*server, settings.max_message_bytes, chunk, runtime))
            take_message(std::move(*message), *queue, status);
        server->close_instance();
    }
}

void run_direct_channel(DirectChannel settings, std::shared_ptr<SpeechQueue> queue, SharedText status,
    DirectChannelRuntime runtime)
{
    log_line("direct-channel: listener starting on " + pipe_endpoint_name(settings.pipe_name) + " (max_bytes="
        + std::to_string(settings.max_message_bytes) + ", bypass_rewriter=" + (settings.bypass_rewriter ? "true" : "false")
        + ")");
    std::vector<Instant> faults;
    for (;;) {
        try {
            DirectChannel copy = settings;
            serve_direct_channel(copy, queue, status, runtime);
            return;
        } catch (...) {
        }
        if (runtime.stop.stop_requested())
            return;
        std::size_t n = record_fault(faults, runtime.clock.now());
        // The fault itself is not logged: it may carry text from outside.
        log_line("direct-channel: listener panicked, restart #" + std::to_string(n));
        if (n >= 4) {
            set_status(status, "Direct channel offline");
            return;
        }
        pause_for(runtime, std::chrono::seconds(1));
    }
}
