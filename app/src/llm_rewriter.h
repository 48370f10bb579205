#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "config.h"
#include "rewrite_cache.h"

// The Anthropic rewrite stage: the streaming client of the Messages API, the
// driver that cuts the streamed answer into sentences, and the cache key.

// The error of the whole rewrite stage.
struct RewriteError {
    enum class Kind {
        Disabled, // the stage is off, or the text is too long for it
        Cancelled, // the speaking flag was found clear
        Http, // no key, a transport failure, a status >= 400, a read failure
        Timeout, // an I/O failure or read failure whose text says "timed out"
        Parse, // the stream ended without any non-blank text
        SpeakChunk, // the caller's per-sentence consumer failed
    };

    Kind kind { Kind::Disabled };
    // The carried text of Http, Parse and SpeakChunk.
    std::string detail;

    static RewriteError disabled() { return { Kind::Disabled, {} }; }
    static RewriteError cancelled() { return { Kind::Cancelled, {} }; }
    static RewriteError http(std::string text) { return { Kind::Http, std::move(text) }; }
    static RewriteError timeout() { return { Kind::Timeout, {} }; }
    static RewriteError parse(std::string text) { return { Kind::Parse, std::move(text) }; }
    static RewriteError speak_chunk(std::string text) { return { Kind::SpeakChunk, std::move(text) }; }

    // "rewriter disabled / skipped", "anthropic http error: {}", ...
    std::string text() const;

    bool operator==(RewriteError const&) const = default;
};

// The Anthropic base URL: the public host, or QUORLIN_ANTHROPIC_BASE_URL
// when it names an https URL or an http URL on a loopback host (read on
// every request; see api_base_url in util/http.h).
std::string anthropic_base_url();

// The six instructions that apply, joined by blank lines.
std::string build_system_prompt(LlmRewriter const& settings);

// The compact JSON request body, members in ascending byte order of their keys.
std::string anthropic_request_body(LlmRewriter const& settings, std::string_view text);

// One event payload of the stream.
struct AnthropicDelta {
    std::optional<std::string> type;
    std::optional<std::string> text;

    bool operator==(AnthropicDelta const&) const = default;
};

struct AnthropicEvent {
    std::string type;
    std::optional<AnthropicDelta> delta;

    bool operator==(AnthropicEvent const&) const = default;
};

// Reads one payload (the text after "data: "). A listed key given twice in
// one object fails; unlisted keys are ignored; an array of exactly two
// elements stands for the fields in order. The error is the reader's
// description.
std::expected<AnthropicEvent, std::string> parse_anthropic_event(std::string_view payload);

// Receives each streamed text piece in arrival order; an error ends the
// exchange with that error.
using TextPieceHandler = std::function<std::expected<void, RewriteError>(std::string_view piece)>;

// One streaming exchange with the Messages API on a fresh client. `speaking`
// is read after every line (or read failure) and before anything is done
// with it: once clear, the exchange ends with Cancelled.
std::expected<void, RewriteError> stream_anthropic_rewrite(LlmRewriter const& settings, std::string_view text,
    std::atomic<bool> const& speaking, TextPieceHandler const& on_text_piece);

// The cache key of a text under the given settings.
RewriteCacheKey rewrite_cache_key(std::string_view text, LlmRewriter const& settings);

// Takes the next sentence off the front of `buffer`, or returns none and
// leaves the buffer as it is. A mark ("." "!" "?") counts from byte 11 on
// and only when white space follows it; a tail of more than 400 characters
// without one is cut at its last blank, tab or line feed.
std::optional<std::string> split_next_sentence(std::string& buffer);

// Receives each sentence in order; an error text ends the rewrite with
// SpeakChunk.
using SentenceHandler = std::function<std::expected<void, std::string>(std::string sentence)>;

// Lets the driver write the shared status only while its item is still the
// current one: the test and the write are made under `guard`, which every
// start of new speech also takes.
struct StatusCurrency {
    SharedCounter generation;
    std::uint64_t gen { 0 };
    Shared<std::mutex> guard;
};

// Rewrites `text`, handing each sentence to `on_sentence` as soon as it is
// complete, and returns the whole rewrite as streamed. Serves and stores
// rewrites through `cache`. With `currency`, its two status texts are only
// written while that item is current.
std::expected<std::string, RewriteError> rewrite_streaming(LlmRewriter const& settings, std::string_view text,
    RewriteCache& cache, SharedText const& status_text, std::atomic<bool> const& speaking,
    SentenceHandler const& on_sentence, StatusCurrency const* currency = nullptr);

// rewrite_streaming collecting the sentences, each trimmed, joined by single
// blanks.
std::expected<std::string, RewriteError> rewrite_full(LlmRewriter const& settings, std::string_view text,
    RewriteCache& cache, SharedText const& status_text, std::atomic<bool> const& speaking,
    StatusCurrency const* currency = nullptr);

// The consumer of rewrite_full: appends the trimmed sentence, after one blank
// when the accumulator is not empty and does not already end in one.
void append_sentence(Guarded<std::string>& accumulator, std::string_view sentence);
