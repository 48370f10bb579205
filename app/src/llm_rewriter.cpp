/*
 * Rewrites clipboard text through the Anthropic Messages API as a stream and hands the answer on
 * sentence by sentence while it arrives. rewrite_streaming checks the settings and the cache.
 * stream_anthropic_rewrite then posts the request, reads the server-sent event lines, parses each
 * data payload with parse_anthropic_event and forwards text deltas, and split_next_sentence cuts
 * sentences from the growing buffer for the speech callback. The speaking flag is read before each
 * step, so a stop ends the exchange as a cancellation. Status writes go through set_status, so a
 * stale item leaves the status text alone. A complete, non-blank answer is cached under a key made
 * of the text's SHA-256, the model and the prompt options.
 */
#include "llm_rewriter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "util/http.h"
#include "util/json_writer.h"
#include "util/json_error.h"
#include "util/log.h"
#include "util/utf8.h"

namespace {

constexpr std::string_view default_base_url = "https://api.anthropic.com";
// Bounds connecting only. The wait for each later read is settings.timeout_ms, applied in
// stream_anthropic_rewrite.
constexpr std::chrono::milliseconds connect_timeout { 5'000 };
// An error answer is read whole to report it; a body beyond this is not
// worth reading and counts as unreadable (empty).
constexpr std::size_t max_error_body_bytes = 64 * 1024;
// A setting far beyond any real wait still has to fit the clock's arithmetic.
constexpr std::uint64_t longest_timeout_ms = 1'000'000'000'000ull;
// A broken server may send nothing but malformed events, for as long as it
// likes: past the first few of an exchange only their number is written, once
// the exchange has ended.
constexpr std::size_t skip_lines_shown = 3;

constexpr std::string_view instruction_base
    = "You rewrite clipboard text so a text-to-speech engine can read it aloud naturally. Preserve meaning, tighten "
      "wording, and keep the result compact.";
constexpr std::string_view instruction_pirate
    = "Rewrite everything in the voice of a sea shanty pirate. Use pirate dialect, nautical metaphors, and salty "
      "sailor phrasing while preserving the original meaning.";
constexpr std::string_view instruction_diagram
    = "When the input contains an ASCII or box-drawing diagram, describe it in prose: name the components, explain "
      "the arrows or edges, and convey the relationships. Do not read the diagram characters out loud.";
constexpr std::string_view instruction_code
    = "When the input contains a code block, summarize what the code does at a high level rather than reading the "
      "syntax verbatim. Name key functions, inputs, outputs, and any notable control flow in one or two sentences "
      "per block.";
constexpr std::string_view instruction_expression_tags
    = "Where it fits the content, you may add ElevenLabs expression tags like [laughs], [sighs], [whispers], or "
      "[excited]. Use them sparingly and only when they clearly match the tone.";
constexpr std::string_view instruction_closing = "Output ONLY the rewritten text with no preamble or commentary.";

// Timeouts are recognised by their wording, both in read failures and in Io transport errors.
bool says_timed_out(std::string_view text)
{
    return text.find("timed out") != std::string_view::npos;
}

// A failure while reading the stream: Timeout when its text says so.
RewriteError read_failure(std::string text)
{
    if (says_timed_out(text))
        return RewriteError::timeout();
    return RewriteError::http(std::move(text));
}

std::string_view transport_kind_name(HttpTransportErrorKind kind)
{
    switch (kind) {
    case HttpTransportErrorKind::Connect:
        return "connect";
    case HttpTransportErrorKind::Io:
        return "io";
    case HttpTransportErrorKind::Request:
        return "request";
    }
    // Reached only for a value outside the listed kinds.
    return "request";
}

using Json = nlohmann::json;

// How a JSON value of the wrong type is named in a description: by its
// type alone, since the value is the service's and may hold a key.
std::string describe_value(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "boolean";
    case Json::value_t::string:
        return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "integer";
    case Json::value_t::number_float:
        return "floating point";
    case Json::value_t::object:
        return "map";
    case Json::value_t::array:
        return "sequence";
    default:
        return "value";
    }
}

// A missing or null field is not an error and gives an empty optional. Any other non-string type
// is rejected by naming its type, never its value.
std::expected<std::optional<std::string>, std::string> optional_string(Json const* value)
{
    if (!value || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return std::unexpected("invalid type: " + describe_value(*value) + ", expected a string");
    return std::optional<std::string>(value->get<std::string>());
}

// The returned pointer points into object and is valid only while object lives.
Json const* member(Json const& object, char const* name)
{
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// What an "error" event of the stream says went wrong (the service was
// overloaded, for instance): "stream error: {type}: {message}" from its
// "error" object, as much of it as is there. Not yet one line.
std::string stream_error_text(std::string_view payload)
{
    std::vector<std::string> parts;
    // Parsed with exceptions off. A payload that is not JSON gives a discarded value, which is no
    // object, so the text falls back to "stream error without details".
    Json const parsed = Json::parse(payload, nullptr, false);
    if (parsed.is_object()) {
        Json const* error = member(parsed, "error");
        if (error && error->is_object()) {
            // Empty or non-string fields are left out. An error with type "overloaded_error" and
            // message "Overloaded" gives "stream error: overloaded_error: Overloaded", and one
            // with only a message gives "stream error: " followed by that message.
            for (char const* name : { "type", "message" }) {
                Json const* value = member(*error, name);
                if (value && value->is_string() && !value->get_ref<std::string const&>().empty())
                    parts.push_back(value->get<std::string>());
            }
        }
    }
    std::string text = "stream error";
    if (parts.empty())
        return text + " without details";
    for (auto const& part : parts)
        text += ": " + part;
    return text;
}

// Accepts either the object form, where unknown members are ignored, or a two-element array read
// as [type, text]. Either field may be missing or null, and it then stays empty.
std::expected<AnthropicDelta, std::string> read_delta(Json const& value)
{
    AnthropicDelta delta;
    Json const* type = nullptr;
    Json const* text = nullptr;
    if (value.is_object()) {
        type = member(value, "type");
        text = member(value, "text");
    } else if (value.is_array()) {
        if (value.size() != 2)
            return std::unexpected(
                "invalid length " + std::to_string(value.size()) + ", expected struct AnthropicDelta with 2 elements");
        type = &value[0];
        text = &value[1];
    } else {
        return std::unexpected("invalid type: " + describe_value(value) + ", expected struct AnthropicDelta");
    }
    auto read_type = optional_string(type);
    if (!read_type)
        return std::unexpected(read_type.error());
    auto read_text = optional_string(text);
    if (!read_text)
        return std::unexpected(read_text.error());
    delta.type = std::move(*read_type);
    delta.text = std::move(*read_text);
    return delta;
}

// The object form must have "type", while "delta" is optional. The array form must have exactly
// two elements, [type, delta]. A delta that is absent or null leaves event.delta empty, and a
// delta that fails to read fails the whole event.
std::expected<AnthropicEvent, std::string> read_event(Json const& value)
{
    Json const* type = nullptr;
    Json const* delta = nullptr;
    if (value.is_object()) {
        type = member(value, "type");
        delta = member(value, "delta");
        if (!type)
            return std::unexpected(std::string("missing field `type`"));
    } else if (value.is_array()) {
        if (value.size() != 2)
            return std::unexpected(
                "invalid length " + std::to_string(value.size()) + ", expected struct AnthropicEvent with 2 elements");
        type = &value[0];
        delta = &value[1];
    } else {
        return std::unexpected("invalid type: " + describe_value(value) + ", expected struct AnthropicEvent");
    }
    if (!type->is_string())
        return std::unexpected("invalid type: " + describe_value(*type) + ", expected a string");
    AnthropicEvent event;
    event.type = type->get<std::string>();
    if (delta && !delta->is_null()) {
        auto read = read_delta(*delta);
        if (!read)
            return std::unexpected(read.error());
        event.delta = std::move(*read);
    }
    return event;
}

// Finds a listed key given twice in the event object or in its delta object
// while the payload is parsed; the general reader keeps the last value of a
// repeated key, which would let an ambiguous event through.
class DuplicateFieldCheck {
public:
    // The parser calls this for every token, in order. Each object or array pushes a frame with
    // its role, its last key and, for arrays, the index of the next element. Returning true keeps
    // every value in the parsed result.
    bool on_event(Json::parse_event_t event, Json const& parsed)
    {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start: {
            Role role = Role::Other;
            if (m_stack.empty()) {
                role = Role::Event;
            } else {
                Frame const& parent = m_stack.back();
                // A child is the delta when it sits under key "delta" of the event object or at
                // index 1 of the event array. For ["content_block_delta", {...}], the string
                // counts as index 0, so the object arrives at index 1.
                bool const at_delta = parent.is_array ? parent.index == 1 : parent.last_key == "delta";
                if (parent.role == Role::Event && at_delta)
                    role = Role::Delta;
            }
            m_stack.push_back(Frame { role, event == Json::parse_event_t::array_start });
            break;
        }
        case Json::parse_event_t::key: {
            Frame& frame = m_stack.back();
            frame.last_key = parsed.get<std::string>();
            bool const listed = (frame.role == Role::Event && (frame.last_key == "type" || frame.last_key == "delta"))
                || (frame.role == Role::Delta && (frame.last_key == "type" || frame.last_key == "text"));
            // Only the first duplicate is recorded, so the error names the earliest repeated key.
            if (listed) {
                if (std::find(frame.seen.begin(), frame.seen.end(), frame.last_key) != frame.seen.end()) {
                    if (!m_duplicate)
                        m_duplicate = frame.last_key;
                } else {
                    frame.seen.push_back(frame.last_key);
                }
            }
            break;
        }
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            // The closing container is popped first and then counted as one element of its parent
            // array.
            if (!m_stack.empty())
                m_stack.pop_back();
            count_element();
            break;
        case Json::parse_event_t::value:
            count_element();
            break;
        }
        return true;
    }

    std::optional<std::string> const& duplicate() const { return m_duplicate; }

private:
    enum class Role { Event, Delta, Other };
    struct Frame {
        Role role;
        bool is_array;
        std::size_t index { 0 };
        std::string last_key {};
        std::vector<std::string> seen {};
    };

    void count_element()
    {
        if (!m_stack.empty() && m_stack.back().is_array)
            ++m_stack.back().index;
    }

    std::vector<Frame> m_stack;
    std::optional<std::string> m_duplicate;
};

// The status writes of the driver, made only while the item is current when
// the caller says which item that is.
void set_status(SharedText const& status_text, StatusCurrency const* currency, std::string_view status)
{
    // When a currency is given, its guard, if there is one, stays held from the generation check
    // until the write is done. An item whose generation is no longer the current one writes
    // nothing.
    std::unique_lock<std::mutex> held;
    if (currency) {
        if (currency->guard)
            held = std::unique_lock(*currency->guard);
        if (currency->generation->load() != currency->gen)
            return;
    }
    // Throws PoisonedLock if an earlier writer of the status failed while holding its lock.
    status_text->with_locked_or_throw([&](std::string& text) { text = status; });
}

}

std::string RewriteError::text() const
{
    switch (kind) {
    case Kind::Disabled:
        return "rewriter disabled / skipped";
    case Kind::Cancelled:
        return "rewrite cancelled";
    case Kind::Http:
        return "anthropic http error: " + detail;
    case Kind::Timeout:
        return "anthropic read timeout";
    case Kind::Parse:
        return "anthropic parse error: " + detail;
    case Kind::SpeakChunk:
        return "speak chunk failed: " + detail;
    }
    // Reached only for a kind outside the listed ones.
    return {};
}

std::string anthropic_base_url()
{
    return api_base_url("QUORLIN_ANTHROPIC_BASE_URL", default_base_url);
}

std::string build_system_prompt(LlmRewriter const& settings)
{
    // The parts always come in the same order, base first and the closing instruction last, joined
    // by blank lines. With every option off, the prompt is the base, a blank line and the closing
    // instruction.
    std::vector<std::string_view> parts;
    parts.push_back(instruction_base);
    if (settings.pirate_mode)
        parts.push_back(instruction_pirate);
    if (settings.rewrite_diagrams)
        parts.push_back(instruction_diagram);
    if (settings.summarize_code)
        parts.push_back(instruction_code);
    if (settings.inject_expression_tags)
        parts.push_back(instruction_expression_tags);
    parts.push_back(instruction_closing);

    std::string prompt;
    for (auto const& part : parts) {
        if (!prompt.empty())
            prompt += "\n\n";
        prompt += part;
    }
    return prompt;
}

std::string anthropic_request_body(LlmRewriter const& settings, std::string_view text)
{
    JsonWriter json;
    json.begin_object();
    // Caps the answer at 1024 output tokens.
    json.key("max_tokens").value(1024);
    json.key("messages").begin_array();
    // The clipboard text travels as a single user message, while the instructions go in "system".
    json.begin_object().key("content").value(text).key("role").value("user").end_object();
    json.end_array();
    json.key("model").value(settings.model);
    // Makes the service answer with server-sent event lines, which stream_anthropic_rewrite reads
    // one at a time.
    json.key("stream").value(true);
    json.key("system").value(build_system_prompt(settings));
    json.end_object();
    return json.take();
}

std::expected<AnthropicEvent, std::string> parse_anthropic_event(std::string_view payload)
{
    // The callback parse throws on malformed JSON, and that error is turned into text here, so
    // callers only ever see an unexpected result. Duplicates are checked once the whole payload is
    // read, before any field is interpreted.
    DuplicateFieldCheck check;
    Json parsed;
    try {
        parsed = Json::parse(payload, [&](int, Json::parse_event_t event, Json& value) {
            return check.on_event(event, value);
        });
    } catch (Json::exception const& e) {
        return std::unexpected(json_parse_failure_text(e));
    }
    if (check.duplicate())
        return std::unexpected("duplicate field `" + *check.duplicate() + "`");
    return read_event(parsed);
}

std::expected<void, RewriteError> stream_anthropic_rewrite(LlmRewriter const& settings, std::string_view text,
    std::atomic<bool> const& speaking, TextPieceHandler const& on_text_piece)
{
    // Without a configured key an empty string is sent. The same key goes to
    // presentable_error_body with every service text that is logged or returned.
    std::string const& key = settings.anthropic_api_key ? *settings.anthropic_api_key : std::string();
    std::string const url = anthropic_base_url() + "/v1/messages";
    HttpHeaders const headers {
        { "x-api-key", key },
        { "anthropic-version", "2023-06-01" },
        { "content-type", "application/json" },
    };
    std::string const body = anthropic_request_body(settings, text);

    HttpStreamOptions options;
    options.connect_timeout = connect_timeout;
    // Clamped so that a huge setting still fits the clock's arithmetic: a timeout_ms of 2^64-1
    // becomes 10^12 ms.
    options.idle_timeout = std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::min(settings.timeout_ms, longest_timeout_ms)));
    // Applies only to the body read whole for an error status. Successful answers are read as
    // lines.
    options.max_body_bytes = max_error_body_bytes;

    // How the line handler ended the stream, when it did.
    std::optional<std::expected<void, RewriteError>> ended;
    // Payloads that were no event.
    std::size_t skipped = 0;
    // A status of 400 or more switches to reading the body whole so it can be reported. Below
    // that, the body arrives line by line at on_line.
    auto on_status = [](long status) { return status >= 400 ? HttpBodyMode::Whole : HttpBodyMode::Lines; };
    // Returning false stops the stream, and ended then records whether that was a normal end or
    // which error stopped it. Returning true moves on to the next line.
    auto on_line = [&](std::string_view line) -> bool {
        // A stop is honoured before anything is done with what was read.
        if (!speaking.load()) {
            ended = std::unexpected(RewriteError::cancelled());
            return false;
        }
        if (auto valid = utf8::validate(line); !valid) {
            ended = std::unexpected(read_failure(valid.error()));
            return false;
        }
        // Lines that are not "data: " payloads, such as event names and blank separators, are
        // passed over.
        if (line.size() < 6 || !line.starts_with("data: "))
            return true;
        std::string_view const payload = line.substr(6);
        // Both [DONE] and message_stop end the answer successfully.
        if (payload == "[DONE]") {
            ended = std::expected<void, RewriteError>();
            return false;
        }
        auto event = parse_anthropic_event(payload);
        if (!event) {
            // Every payload that is no event is counted, but only the first three are logged. With
            // five skipped, the summary after the exchange says 5 payloads were no event and 2 of
            // them were not shown.
            if (++skipped > skip_lines_shown)
                return true;
            // The payload is the service's and may hold a key it echoed,
            // broken or escaped where no search for the key finds it: the
            // line names its size, never its bytes.
            log_line("SSE parse skip: " + presentable_error_body(event.error(), key) + " data="
                + std::to_string(payload.size()) + " bytes");
            return true;
        }
        if (event->type == "message_stop") {
            ended = std::expected<void, RewriteError>();
            return false;
        }
        if (event->type == "error") {
            // The answer is cut off where the service gave up: what came
            // before it is no whole rewrite.
            ended = std::unexpected(RewriteError::http(presentable_error_body(stream_error_text(payload), key)));
            return false;
        }
        // Only text deltas carry rewritten text; other event types and deltas are ignored. When
        // the handler fails, for instance through a cancellation or a failed speak, the stream
        // ends with that error.
        if (event->type == "content_block_delta" && event->delta && event->delta->type == "text_delta"
            && event->delta->text) {
            auto taken = on_text_piece(*event->delta->text);
            if (!taken) {
                ended = std::unexpected(std::move(taken.error()));
                return false;
            }
        }
        return true;
    };

    auto result = http_post_stream_lines(url, headers, body, options, on_status, on_line);
    if (skipped > skip_lines_shown)
        log_line("SSE parse skip: " + std::to_string(skipped) + " payloads of this answer were no event, "
            + std::to_string(skipped - skip_lines_shown) + " of them not shown");
    if (!result) {
        std::string description
            = std::string(transport_kind_name(result.error().kind)) + ": " + result.error().message;
        // A transport failure counts as a timeout only when it is an Io failure whose text says
        // "timed out". Every other failure becomes an Http error such as "connect: ..." or
        // "request: ...".
        if (result.error().kind == HttpTransportErrorKind::Io && says_timed_out(description))
            return std::unexpected(RewriteError::timeout());
        return std::unexpected(RewriteError::http(std::move(description)));
    }
    if (result->status >= 400) {
        // An error body that could not be read is shown as empty.
        std::string const shown = result->read_error ? std::string() : presentable_error_body(result->body, key);
        log_line("Anthropic HTTP " + std::to_string(result->status) + " body: " + shown);
        return std::unexpected(RewriteError::http("status " + std::to_string(result->status) + ": " + shown));
    }
    // An outcome set by the line handler takes precedence over a read error reported for the same
    // exchange.
    if (ended)
        return *ended;
    if (result->read_error) {
        // A read that failed after speaking was cleared is reported as a cancellation, not as a
        // failure.
        if (!speaking.load())
            return std::unexpected(RewriteError::cancelled());
        return std::unexpected(read_failure(*result->read_error));
    }
    // A stream that closes without message_stop or [DONE], and without a read error, also counts
    // as complete.
    return {};
}

RewriteCacheKey rewrite_cache_key(std::string_view text, LlmRewriter const& settings)
{
    RewriteCacheKey key;
    unsigned int length = 0;
    // The digest length that EVP_Digest writes is not used. text_sha256 receives the 32-byte
    // SHA-256 of the text.
    EVP_Digest(text.data(), text.size(), key.text_sha256.data(), &length, EVP_sha256(), nullptr);
    key.model = settings.model;
    // Each prompt option gets one bit: diagrams 1, code 2, tags 4 and pirate 8, so code plus
    // pirate gives 10. Because the model is also part of the key, changing the model or any option
    // misses the cache.
    key.option_bits = static_cast<std::uint8_t>((settings.rewrite_diagrams ? 1 : 0) | (settings.summarize_code ? 2 : 0)
        | (settings.inject_expression_tags ? 4 : 0) | (settings.pirate_mode ? 8 : 0));
    return key;
}

std::optional<std::string> split_next_sentence(std::string& buffer)
{
    if (buffer.empty())
        return std::nullopt;

    // A carriage return counts as a gap after a mark, but it is not a cut point in the unmarked
    // fallback below.
    auto is_gap = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // A mark counts from byte 11 on, so that short openings ("e.g. ",
    // "1. ", "Dr. ") do not end a sentence.
    constexpr std::size_t first_counted_mark = 11;
    // For "Hello there world. Next", the '.' at index 17 is followed by a blank, so "Hello there
    // world." is returned and the buffer keeps "Next".
    for (std::size_t i = first_counted_mark; i < buffer.size(); ++i) {
        char const c = buffer[i];
        if (c != '.' && c != '!' && c != '?')
            continue;
        // A mark at the very end waits for more text, since the next piece decides whether a gap
        // follows it.
        if (i + 1 == buffer.size())
            break;
        if (!is_gap(buffer[i + 1]))
            continue;
        // The sentence keeps its mark, and the gaps after it are dropped from the buffer.
        std::string sentence = buffer.substr(0, i + 1);
        std::size_t rest = i + 1;
        while (rest < buffer.size() && is_gap(buffer[rest]))
            ++rest;
        buffer.erase(0, rest);
        return sentence;
    }

    // Without a mark, a long tail is released at its last blank, tab or line
    // feed so that speech does not wait for the end of the answer.
    constexpr std::size_t longest_unmarked_chars = 400;
    // Length is counted in UTF-8 characters, not bytes. The cut byte itself is dropped, and a tail
    // with no blank, tab or line feed keeps waiting.
    if (utf8::count_chars(buffer) <= longest_unmarked_chars)
        return std::nullopt;
    std::size_t const cut = buffer.find_last_of(" \t\n");
    if (cut == std::string::npos)
        return std::nullopt;
    std::string sentence = buffer.substr(0, cut);
    buffer.erase(0, cut + 1);
    return sentence;
}

std::expected<std::string, RewriteError> rewrite_streaming(LlmRewriter const& settings, std::string_view text,
    RewriteCache& cache, SharedText const& status_text, std::atomic<bool> const& speaking,
    SentenceHandler const& on_sentence, StatusCurrency const* currency)
{
    if (!settings.enabled)
        return std::unexpected(RewriteError::disabled());
    // Text longer than max_input_chars characters is skipped as Disabled rather than sent. Empty
    // text skips the count.
    if (!text.empty() && utf8::count_chars(text) > settings.max_input_chars)
        return std::unexpected(RewriteError::disabled());
    if (!settings.anthropic_api_key)
        return std::unexpected(RewriteError::http("no anthropic_api_key configured"));

    RewriteCacheKey const key = rewrite_cache_key(text, settings);
    // A cache hit is spoken as one piece rather than split into sentences.
    if (auto cached = cache.get(key)) {
        set_status(status_text, currency, "Rewriter: cache hit");
        if (auto spoken = on_sentence(*cached); !spoken)
            return std::unexpected(RewriteError::speak_chunk(std::move(spoken.error())));
        return std::move(*cached);
    }

    set_status(status_text, currency, "Rewriter: contacting Anthropic...");
    std::string sentences;
    std::string full;
    // sentences is consumed as sentences are cut from it, while full keeps every piece for the
    // cache and the blank check.
    auto on_piece = [&](std::string_view piece) -> std::expected<void, RewriteError> {
        sentences += piece;
        full += piece;
        while (auto sentence = split_next_sentence(sentences)) {
            // speaking is read before each sentence, so a stop also holds back sentences already
            // buffered.
            if (!speaking.load())
                return std::unexpected(RewriteError::cancelled());
            if (auto spoken = on_sentence(std::move(*sentence)); !spoken)
                return std::unexpected(RewriteError::speak_chunk(std::move(spoken.error())));
        }
        return {};
    };
    if (auto streamed = stream_anthropic_rewrite(settings, text, speaking, on_piece); !streamed)
        return std::unexpected(std::move(streamed.error()));

    // Whatever split_next_sentence held back, such as a last sentence whose mark ends the buffer,
    // is spoken once the stream has ended.
    std::string_view const rest = utf8::trim(sentences);
    if (!rest.empty()) {
        if (!speaking.load())
            return std::unexpected(RewriteError::cancelled());
        if (auto spoken = on_sentence(std::string(rest)); !spoken)
            return std::unexpected(RewriteError::speak_chunk(std::move(spoken.error())));
    }
    // An answer made only of whitespace is a Parse error and is not cached.
    if (utf8::trim(full).empty())
        return std::unexpected(RewriteError::parse("empty rewrite body"));

    // Only a complete, non-blank answer reaches the cache. Every failure and cancellation above
    // returns before this point.
    cache.put(key, full);
    return full;
}

std::expected<std::string, RewriteError> rewrite_full(LlmRewriter const& settings, std::string_view text,
    RewriteCache& cache, SharedText const& status_text, std::atomic<bool> const& speaking,
    StatusCurrency const* currency)
{
    // The accumulator is local to this call.
    Guarded<std::string> accumulator;
    auto collect = [&](std::string sentence) -> std::expected<void, std::string> {
        append_sentence(accumulator, sentence);
        return {};
    };
    auto rewritten = rewrite_streaming(settings, text, cache, status_text, speaking, collect, currency);
    if (!rewritten)
        return std::unexpected(std::move(rewritten.error()));
    // Returns the sentences as append_sentence joined them, not the raw answer that
    // rewrite_streaming returns and caches, so the whitespace between sentences may differ.
    return accumulator.with_locked([](std::string& text) { return text; });
}

void append_sentence(Guarded<std::string>& accumulator, std::string_view sentence)
{
    // Sentences are trimmed and joined with one space unless the text already ends in one: "A."
    // followed by " B. " gives "A. B.".
    accumulator.with_locked([&](std::string& text) {
        if (!text.empty() && text.back() != ' ')
            text += ' ';
        text += utf8::trim(sentence);
    });
}
