// labels: unit
// timeout: 120
// The Anthropic streaming client, the sentence splitter, the rewrite cache
// and the rewrite driver, against a loopback stand-in of the Messages API.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "llm_rewriter.h"
#include "rewrite_cache.h"
#include "support/fake_anthropic.h"
#include "support/fake_elevenlabs.h"
#include "support/stderr_capture.h"
#include "support/test_deadline.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string const anthropic_key = "sk-ant-test-key-0123456789";

LlmRewriter enabled_settings()
{
    LlmRewriter settings;
    settings.enabled = true;
    settings.anthropic_api_key = anthropic_key;
    return settings;
}

long long ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// ---------------------------------------------------------------------------
// System prompt and request body

TEST(SystemPrompt, InstructionsInOrderJoinedByBlankLines)
{
    struct Case {
        bool diagrams, code, tags, pirate;
        std::size_t bytes;
        int parts;
    };
    Case const cases[] = {
        { false, false, false, false, 210, 2 },
        { true, true, false, false, 641, 4 },
        { true, true, true, true, 982, 6 },
        { false, false, false, true, 372, 3 },
        { true, false, false, false, 146 + 203 + 62 + 4, 3 },
        { false, true, false, false, 146 + 224 + 62 + 4, 3 },
        { false, false, true, false, 146 + 177 + 62 + 4, 3 },
    };
    for (auto const& c : cases) {
        LlmRewriter settings;
        settings.rewrite_diagrams = c.diagrams;
        settings.summarize_code = c.code;
        settings.inject_expression_tags = c.tags;
        settings.pirate_mode = c.pirate;
        std::string const prompt = build_system_prompt(settings);
        SCOPED_TRACE(prompt);
        EXPECT_EQ(prompt.size(), c.bytes);
        EXPECT_TRUE(prompt.starts_with("You rewrite clipboard text so a text-to-speech engine"));
        EXPECT_TRUE(prompt.ends_with("\n\nOutput ONLY the rewritten text with no preamble or commentary."));
        int parts = 1;
        for (auto at = prompt.find("\n\n"); at != std::string::npos; at = prompt.find("\n\n", at + 2))
            ++parts;
        EXPECT_EQ(parts, c.parts);
        if (c.pirate) {
            // Straight after the base instruction, whatever else is on.
            EXPECT_NE(prompt.find("compact.\n\nRewrite everything in the voice of a sea shanty pirate."), std::string::npos);
        }
    }
}

TEST(RequestBody, CompactWithKeysInByteOrder)
{
    LlmRewriter settings = enabled_settings();
    settings.model = "claude-test";
    settings.rewrite_diagrams = false;
    settings.summarize_code = false;
    std::string const text = "A \"box\" \xE2\x94\x80\xE2\x86\x92 b\\c\nnext\tline\x01";
    std::string const expected = std::string(R"({"max_tokens":1024,"messages":[{"content":"A \"box\" )")
        + "\xE2\x94\x80\xE2\x86\x92" + R"( b\\c\nnext\tline\u0001","role":"user"}],"model":"claude-test","stream":true,"system":")"
        + "You rewrite clipboard text so a text-to-speech engine can read it aloud naturally. Preserve meaning, "
          "tighten wording, and keep the result compact.\\n\\nOutput ONLY the rewritten text with no preamble or "
          "commentary.\"}";
    EXPECT_EQ(anthropic_request_body(settings, text), expected);
}

// ---------------------------------------------------------------------------
// Event payloads

TEST(AnthropicEvent, PayloadsAreReadStrictly)
{
    struct Case {
        char const* payload;
        std::optional<AnthropicEvent> event; // none: a failure
        char const* description_part; // in the failure's description
    };
    auto text_event = [](char const* text) {
        return AnthropicEvent { "content_block_delta", AnthropicDelta { "text_delta", text } };
    };
    Case const cases[] = {
        { R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})", text_event("Hi"), "" },
        { R"({"type":"message_stop"})", AnthropicEvent { "message_stop", std::nullopt }, "" },
        { R"({"type":"ping","delta":null})", AnthropicEvent { "ping", std::nullopt }, "" },
        { R"({"delta":{"text":"x","extra":[1,{"type":1}]},"type":"content_block_delta","more":{"type":"a","type":"b"}})",
            AnthropicEvent { "content_block_delta", AnthropicDelta { std::nullopt, "x" } }, "" },
        { R"({"type":"content_block_delta","delta":{"type":"text_delta"}})",
            AnthropicEvent { "content_block_delta", AnthropicDelta { "text_delta", std::nullopt } }, "" },
        { R"(["content_block_delta",["text_delta","Yo"]])", text_event("Yo"), "" },
        { R"(["content_block_delta",{"type":"text_delta","text":"Yo"}])", text_event("Yo"), "" },
        { R"(["message_stop",null])", AnthropicEvent { "message_stop", std::nullopt }, "" },
        { " {\"type\":\"message_stop\"} \t", AnthropicEvent { "message_stop", std::nullopt }, "" },
        { R"({"type":"a","type":"b"})", std::nullopt, "duplicate field `type`" },
        { R"({"type":"a","delta":null,"delta":null})", std::nullopt, "duplicate field `delta`" },
        { R"({"type":"a","delta":{"text":"x","text":"y"}})", std::nullopt, "duplicate field `text`" },
        { R"(["message_stop"])", std::nullopt, "struct AnthropicEvent with 2 elements" },
        { R"(["message_stop",null,1])", std::nullopt, "struct AnthropicEvent with 2 elements" },
        { R"(["content_block_delta",["text_delta"]])", std::nullopt, "struct AnthropicDelta with 2 elements" },
        { R"("message_stop")", std::nullopt, "struct AnthropicEvent" },
        { R"({"type":"a","delta":5})", std::nullopt, "struct AnthropicDelta" },
        { R"({"delta":{}})", std::nullopt, "missing field `type`" },
        { R"({"type":7})", std::nullopt, "expected a string" },
        { R"({"type":"a","delta":{"text":false}})", std::nullopt, "expected a string" },
        { R"({"type":"message_stop"} x)", std::nullopt, "" },
        { "[DONE] ", std::nullopt, "" },
        { "", std::nullopt, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.payload);
        auto read = parse_anthropic_event(c.payload);
        if (c.event) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, *c.event);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_NE(read.error().find(c.description_part), std::string::npos) << read.error();
            EXPECT_EQ(read.error().find("[json.exception"), std::string::npos) << read.error();
        }
    }
}

TEST(RewriteError, RendersItsFixedTexts)
{
    EXPECT_EQ(RewriteError::disabled().text(), "rewriter disabled / skipped");
    EXPECT_EQ(RewriteError::cancelled().text(), "rewrite cancelled");
    EXPECT_EQ(RewriteError::http("x y").text(), "anthropic http error: x y");
    EXPECT_EQ(RewriteError::timeout().text(), "anthropic read timeout");
    EXPECT_EQ(RewriteError::parse("empty rewrite body").text(), "anthropic parse error: empty rewrite body");
    EXPECT_EQ(RewriteError::speak_chunk("superseded").text(), "speak chunk failed: superseded");
}

// ---------------------------------------------------------------------------
// The exchange

class Exchange : public testing::Test {
protected:
    Exchange()
        : base_url("QUORLIN_ANTHROPIC_BASE_URL", server.base_url())
    {
    }

    struct Outcome {
        std::expected<void, RewriteError> result;
        std::vector<std::string> pieces;
        Clock::time_point ended;
    };

    Outcome run(LlmRewriter const& settings = enabled_settings(), std::string const& text = "a \xE2\x94\x80 b")
    {
        Outcome outcome;
        outcome.result = stream_anthropic_rewrite(settings, text, speaking, [&](std::string_view piece) {
            outcome.pieces.emplace_back(piece);
            return std::expected<void, RewriteError>();
        });
        outcome.ended = Clock::now();
        return outcome;
    }

    FakeAnthropic server;
    ScopedEnv base_url;
    std::atomic<bool> speaking { true };
};

TEST_F(Exchange, SendsThePostWithItsHeadersInOrderAndTheBody)
{
    LlmRewriter settings = enabled_settings();
    std::string const text = "Client \xE2\x94\x80\xE2\x94\x80> Server";
    auto outcome = run(settings, text);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().text();

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/messages");
    EXPECT_TRUE(request.raw.starts_with("POST /v1/messages HTTP/1.1\r\n")) << request.raw;
    EXPECT_EQ(request.body, anthropic_request_body(settings, text));
    auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["system"].get<std::string>().size(), 641u);
    EXPECT_EQ(body["messages"][0]["content"], text);

    // Our three headers, exactly as given and in this order among the
    // client's own.
    std::vector<std::string> ours;
    for (auto const& [name, value] : request.headers) {
        if (name == "x-api-key" || name == "anthropic-version" || name == "content-type")
            ours.push_back(name + ": " + value);
    }
    EXPECT_EQ(ours, (std::vector<std::string> { "x-api-key: " + anthropic_key, "anthropic-version: 2023-06-01",
                        "content-type: application/json" }));
    EXPECT_EQ(request.header("content-length").value_or(""), std::to_string(request.body.size()));
    EXPECT_FALSE(request.header("proxy-authorization"));
}

TEST_F(Exchange, HandsOnPiecesInOrderAsTheyArrive)
{
    server.set_script(FakeAnthropic::answer({ "One ", "", "two, ", "three \xE2\x86\x92 four." }, 80ms));
    std::vector<Clock::time_point> arrivals;
    auto result = stream_anthropic_rewrite(enabled_settings(), "x", speaking, [&](std::string_view) {
        arrivals.push_back(Clock::now());
        return std::expected<void, RewriteError>();
    });
    ASSERT_TRUE(result.has_value()) << result.error().text();
    ASSERT_EQ(arrivals.size(), 4u);
    // The first piece is handed on long before the stream ends. The stand-in
    // notes the end just after its last write, which the client may beat.
    std::optional<Clock::time_point> ended;
    for (auto const give_up = Clock::now() + test_deadline(1s); !ended && Clock::now() < give_up;) {
        std::this_thread::sleep_for(5ms);
        ended = server.answer_ended_at(0);
    }
    ASSERT_TRUE(ended);
    EXPECT_GE(ms_between(arrivals.front(), *ended), 200);

    auto outcome = run();
    EXPECT_EQ(outcome.pieces, (std::vector<std::string> { "One ", "", "two, ", "three \xE2\x86\x92 four." }));
}

TEST_F(Exchange, StopIsNoticedAtTheNextLineWhichIsNotExamined)
{
    server.set_script(FakeAnthropic::answer({ "first ", "second ", "third " }, 300ms));
    std::thread stopper;
    std::vector<std::string> pieces;
    auto result = stream_anthropic_rewrite(enabled_settings(), "x", speaking, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        if (pieces.size() == 1) {
            stopper = std::thread([this] {
                std::this_thread::sleep_for(100ms);
                speaking = false;
            });
        }
        return std::expected<void, RewriteError>();
    });
    stopper.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RewriteError::cancelled());
    EXPECT_EQ(pieces, std::vector<std::string> { "first " });
}

TEST_F(Exchange, StopWhileWaitingForTheHeadTakesEffectAtTheFirstLine)
{
    FakeAnthropic::Script script = FakeAnthropic::answer({ "never seen" });
    script.head_delay = 400ms;
    server.set_script(script);
    auto const started = Clock::now();
    std::thread stopper([this] {
        std::this_thread::sleep_for(50ms);
        speaking = false;
    });
    auto outcome = run();
    stopper.join();
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), RewriteError::cancelled());
    EXPECT_TRUE(outcome.pieces.empty());
    EXPECT_GE(ms_between(started, outcome.ended), 380);
}

TEST_F(Exchange, SilenceLongerThanTheReadTimeoutIsATimeoutInMilliseconds)
{
    struct Case {
        char const* name;
        FakeAnthropic::Script script;
    };
    FakeAnthropic::Script stall = FakeAnthropic::answer({ "half " });
    stall.chunks.pop_back();
    stall.ending = FakeAnthropic::Ending::Stall;
    FakeAnthropic::Script slow_head = FakeAnthropic::answer({ "late" });
    slow_head.head_delay = 3s;
    Case const cases[] = { { "stall after a piece", stall }, { "no response head", slow_head } };

    LlmRewriter settings = enabled_settings();
    settings.timeout_ms = 250;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_script(c.script);
        std::size_t const index = server.requests().size();
        auto outcome = run(settings);
        ASSERT_FALSE(outcome.result.has_value());
        EXPECT_EQ(outcome.result.error(), RewriteError::timeout());
        auto requests = server.requests();
        ASSERT_GT(requests.size(), index);
        auto sent = server.chunks_sent_at(index);
        auto const last_byte = sent.empty() ? requests[index].received_at : sent.back();
        auto const silent = ms_between(last_byte, outcome.ended);
        // About the configured 250 ms, not rounded up to whole seconds. The
        // stand-in notes a request once it has read it, which may lag the
        // client's start of the silence on a busy machine, and a loaded
        // machine may wake the client late: the upper bound follows the
        // machine, which on a quiet one still tells 250 ms from a second.
        EXPECT_GE(silent, 200);
        EXPECT_LT(silent, test_deadline(std::chrono::milliseconds(900)).count());
    }
}

TEST_F(Exchange, ErrorStatusReportsItsBody)
{
    struct Case {
        int status;
        std::string body;
    };
    // 400 is the first error status: a refused request must not pass for an
    // answer without text.
    Case const cases[] = {
        { 400, R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: too large"}})" },
        { 401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        server.set_script(FakeAnthropic::Script { c.status, { { c.body, {} } } });
        StderrCapture capture;
        auto outcome = run();
        std::string const logged = capture.take();
        std::string const code = std::to_string(c.status);
        ASSERT_FALSE(outcome.result.has_value());
        EXPECT_EQ(outcome.result.error(), RewriteError::http("status " + code + ": " + c.body));
        EXPECT_EQ(outcome.result.error().text(), "anthropic http error: status " + code + ": " + c.body);
        EXPECT_NE(logged.find("Anthropic HTTP " + code + " body: " + c.body + "\n"), std::string::npos) << logged;
        EXPECT_TRUE(outcome.pieces.empty());
    }
}

TEST_F(Exchange, StopDuringAStalledReadIsCancelledNotATimeout)
{
    // The stream stalls after its first piece; the stop comes during the
    // silence and is only noticed when the read gives up.
    FakeAnthropic::Script stall = FakeAnthropic::answer({ "half " });
    stall.chunks.pop_back();
    stall.ending = FakeAnthropic::Ending::Stall;
    server.set_script(stall);
    LlmRewriter settings = enabled_settings();
    settings.timeout_ms = 600;
    std::thread stopper;
    std::vector<std::string> pieces;
    auto result = stream_anthropic_rewrite(settings, "x", speaking, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        stopper = std::thread([this] {
            std::this_thread::sleep_for(100ms);
            speaking = false;
        });
        return std::expected<void, RewriteError>();
    });
    if (stopper.joinable())
        stopper.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RewriteError::cancelled()) << result.error().text();
    EXPECT_EQ(pieces, std::vector<std::string> { "half " });
}

TEST_F(Exchange, TimeInTheConsumerIsNoReadSilence)
{
    // The consumer holds each piece for 2 s (as a whole speech request may);
    // the server sends the next piece half a second after the consumer is
    // done. No read waits 1 s, so the stream succeeds.
    server.set_script(FakeAnthropic::answer({ "one ", "two " }, 2500ms));
    LlmRewriter settings = enabled_settings();
    settings.timeout_ms = 1000;
    std::vector<std::string> pieces;
    auto result = stream_anthropic_rewrite(settings, "x", speaking, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        std::this_thread::sleep_for(2s);
        return std::expected<void, RewriteError>();
    });
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(pieces, (std::vector<std::string> { "one ", "two " }));
}

TEST_F(Exchange, OverlongLineIsAReadFailure)
{
    // A "data:" line that never ends: the exchange gives up at the line cap
    // instead of holding the line until the read time-out.
    struct Case {
        char const* name;
        std::size_t payload_bytes;
        FakeAnthropic::Ending ending;
        bool fails;
    };
    std::size_t const cap = 1024 * 1024;
    Case const cases[] = {
        { "endless line, then silence", 3 * cap, FakeAnthropic::Ending::Stall, true },
        { "one byte over the cap", cap - 6 + 1, FakeAnthropic::Ending::Complete, true },
        { "exactly the cap", cap - 6, FakeAnthropic::Ending::Complete, false },
    };
    LlmRewriter settings = enabled_settings();
    settings.timeout_ms = static_cast<std::uint64_t>(test_deadline(20s).count());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAnthropic::Script script;
        script.chunks.push_back({ FakeAnthropic::text_delta("before "), {} });
        std::string line = "data: ";
        line.resize(6 + c.payload_bytes, 'a');
        for (std::size_t at = 0; at < line.size(); at += 64 * 1024)
            script.chunks.push_back({ line.substr(at, 64 * 1024), {} });
        if (c.ending == FakeAnthropic::Ending::Complete)
            script.chunks.push_back({ "\r\n" + FakeAnthropic::text_delta("after"), {} });
        script.ending = c.ending;
        server.set_script(script);
        StderrCapture capture;
        auto outcome = run(settings);
        std::string const logged = capture.take();
        if (c.fails) {
            ASSERT_FALSE(outcome.result.has_value());
            EXPECT_EQ(outcome.result.error(),
                RewriteError::http("a line of the response body is longer than 1048576 bytes"));
            EXPECT_EQ(outcome.pieces, std::vector<std::string> { "before " });
            EXPECT_EQ(logged.find("aaaa"), std::string::npos) << logged.substr(0, 200);
        } else {
            ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().text();
            EXPECT_EQ(outcome.pieces, (std::vector<std::string> { "before ", "after" }));
            // The payload is no event: its skip line holds an excerpt only.
            EXPECT_LT(logged.size(), 2500u);
            EXPECT_NE(logged.find("SSE parse skip: "), std::string::npos) << logged.substr(0, 200);
        }
    }
}

// A server that breaks or escapes a key in a payload that is no event: the
// skip line gives the reader's reason, the position and the payload's size,
// and no piece of the payload, which a search for the key would not find.
TEST_F(Exchange, SkipLineShowsNoPieceOfThePayload)
{
    std::string const key_like = "sk-ant-QzXv9Lm2Pw7Rt4Kn8Bj6";
    struct Case {
        char const* name;
        std::string payload;
        char const* reason;
    };
    Case const cases[] = {
        { "terminal escapes, the key and a great length", "{\"type\":\"\x1b[2J" + anthropic_key + std::string(5000, 'z'),
            "parse error at line 1, column " },
        { "string never closed", "{\"type\":\"" + key_like, "missing closing quote" },
        { "escaped key in a string never closed", "{\"type\":\"\\u0073k-ant-QzXv9Lm2Pw7Rt4Kn8Bj6",
            "missing closing quote" },
        { "tab inside the key", "{\"type\":\"sk-ant-QzXv9Lm2P\tw7Rt4Kn8Bj6\"}", "control character U+0009" },
        { "key as a bare word", "{\"type\":" + key_like + "}", "invalid literal" },
        { "key where a name goes", "{" + key_like + ":1}", "invalid literal" },
        { "key as the event", "\"" + key_like + "\"", "invalid type: string, expected struct AnthropicEvent" },
        { "key as the delta", "{\"type\":\"content_block_delta\",\"delta\":\"" + key_like + "\"}",
            "invalid type: string, expected struct AnthropicDelta" },
        { "number too large", "{\"type\":1e99999999}", "number overflow" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAnthropic::Script script;
        script.chunks.push_back({ "data: " + c.payload + "\n", {} });
        script.chunks.push_back({ FakeAnthropic::text_delta("kept"), {} });
        server.set_script(script);
        StderrCapture capture;
        auto outcome = run();
        std::string const logged = capture.take();
        ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().text();
        EXPECT_EQ(outcome.pieces, std::vector<std::string> { "kept" });
        auto const at = logged.find("SSE parse skip: ");
        ASSERT_NE(at, std::string::npos) << logged;
        std::string const line = logged.substr(at, logged.find('\n', at) - at);
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(" data=" + std::to_string(c.payload.size()) + " bytes")) << line;
        EXPECT_EQ(logged.find('\x1b'), std::string::npos);
        // Any piece of four bytes of either key.
        auto piece_shown = [&](std::string_view secret) {
            for (std::size_t from = 0; from + 4 <= secret.size(); ++from) {
                if (logged.find(secret.substr(from, 4)) != std::string::npos)
                    return std::string(secret.substr(from, 4));
            }
            return std::string();
        };
        EXPECT_EQ(piece_shown(key_like), "") << logged;
        EXPECT_EQ(piece_shown(anthropic_key), "") << logged;
        EXPECT_EQ(logged.find("u0073"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("zzzz"), std::string::npos) << logged;
    }
}

TEST_F(Exchange, ErrorBodyNeverCarriesTheKeyAndStaysOneLine)
{
    server.set_script(FakeAnthropic::Script { 500, { { "echo: " + anthropic_key + "\nsecond line", {} } } });
    StderrCapture capture;
    auto outcome = run();
    std::string const logged = capture.take();
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().text().find(anthropic_key), std::string::npos);
    EXPECT_EQ(outcome.result.error().detail, "status 500: echo: [redacted] second line");
    EXPECT_EQ(logged.find(anthropic_key), std::string::npos) << logged;
    EXPECT_NE(logged.find("Anthropic HTTP 500 body: echo: [redacted] second line\n"), std::string::npos) << logged;
}

TEST_F(Exchange, LinesAreReadByTheEventStreamRules)
{
    std::string const good = R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"kept"}})";
    struct Case {
        char const* name;
        std::string body;
        std::vector<std::string> pieces;
        std::vector<std::string> skip_lines; // expected "SSE parse skip" lines, data part
    };
    auto delta = [](char const* text) {
        return std::string(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":")") + text + "\"}}";
    };
    Case const cases[] = {
        { "no blank after data:", "data:" + delta("a") + "\ndata: " + good + "\n", { "kept" }, {} },
        { "blank before data:", " data: " + delta("a") + "\ndata: " + good + "\n", { "kept" }, {} },
        { "other fields and comments", "event: x\nid: 1\n: comment\n\nretry: 5\ndata: " + good + "\n", { "kept" }, {} },
        { "CRLF line ends", "data: " + delta("a") + "\r\ndata: " + good + "\r\n", { "a", "kept" }, {} },
        { "a lone CR does not end a line", "data: " + delta("a") + "\rdata: " + delta("b") + "\ndata: " + good + "\n",
            { "kept" }, { delta("a") + " data: " + delta("b") } },
        { "[DONE] with a blank is no end marker", "data: [DONE] \ndata: " + good + "\ndata: [DONE]\ndata: " + delta("after") + "\n",
            { "kept" }, { "[DONE] " } },
        { "message_stop ends at once", "data: " + good + "\ndata: {\"type\":\"message_stop\"}\ndata: " + delta("after") + "\n",
            { "kept" }, {} },
        { "other event types and deltas yield nothing",
            "data: {\"type\":\"message_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"no\"}}\n"
            "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"text\":\"no\"}}\n"
            "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"no\"}}\n"
            "data: {\"type\":\"Content_Block_Delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"no\"}}\n"
            "data: "
                + good + "\n",
            { "kept" }, {} },
        { "duplicate type is skipped", "data: {\"type\":\"message_stop\",\"type\":\"message_stop\"}\ndata: " + good + "\n",
            { "kept" }, { "{\"type\":\"message_stop\",\"type\":\"message_stop\"}" } },
        { "last line without a line feed", "data: " + delta("a") + "\ndata: " + good, { "a", "kept" }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Split the body into small chunks so lines also cross chunk bounds.
        FakeAnthropic::Script script;
        for (std::size_t at = 0; at < c.body.size(); at += 7)
            script.chunks.push_back({ c.body.substr(at, 7), {} });
        server.set_script(script);
        StderrCapture capture;
        auto outcome = run();
        std::string const logged = capture.take();
        ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().text();
        EXPECT_EQ(outcome.pieces, c.pieces);
        std::size_t skips = 0;
        for (auto at = logged.find("SSE parse skip: "); at != std::string::npos; at = logged.find("SSE parse skip: ", at + 1))
            ++skips;
        EXPECT_EQ(skips, c.skip_lines.size()) << logged;
        // Each skipped payload shows by its size alone.
        for (auto const& data : c.skip_lines)
            EXPECT_NE(logged.find(" data=" + std::to_string(data.size()) + " bytes\n"), std::string::npos) << logged;
    }
}

// A server that sends nothing but malformed events must not flood standard
// error: the first few of an answer are shown, the rest only counted.
TEST_F(Exchange, MalformedEventsAreShownAFewTimesAndThenCounted)
{
    struct Case {
        char const* name;
        std::size_t malformed;
        FakeAnthropic::Ending ending;
        std::size_t answers; // exchanges in a row, each with the same stream
        std::size_t shown_per_answer;
        char const* count_line; // after each answer; empty for none
    };
    Case const cases[] = {
        { "three are all shown", 3, FakeAnthropic::Ending::Complete, 1, 3, "" },
        { "the fourth is counted", 4, FakeAnthropic::Ending::Complete, 1, 3,
            "SSE parse skip: 4 payloads of this answer were no event, 1 of them not shown\n" },
        { "a flood", 20000, FakeAnthropic::Ending::Complete, 1, 3,
            "SSE parse skip: 20000 payloads of this answer were no event, 19997 of them not shown\n" },
        { "a flood cut off", 20000, FakeAnthropic::Ending::Disconnect, 1, 3,
            "SSE parse skip: 20000 payloads of this answer were no event, 19997 of them not shown\n" },
        { "each answer counts its own", 2, FakeAnthropic::Ending::Complete, 3, 2, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAnthropic::Script script;
        script.chunks.push_back({ FakeAnthropic::text_delta("before "), {} });
        std::string flood;
        for (std::size_t i = 0; i < c.malformed; ++i) {
            flood += "data: {\"type\":\"content_block_delta\" broken " + std::to_string(i) + std::string(100, 'x') + "\n";
            if (flood.size() > 64 * 1024 || i + 1 == c.malformed) {
                script.chunks.push_back({ std::move(flood), {} });
                flood.clear();
            }
        }
        if (c.ending == FakeAnthropic::Ending::Complete)
            script.chunks.push_back({ FakeAnthropic::text_delta("after"), {} });
        script.ending = c.ending;
        server.set_script(script);
        StderrCapture capture;
        for (std::size_t answer = 0; answer < c.answers; ++answer) {
            auto outcome = run();
            EXPECT_EQ(outcome.result.has_value(), c.ending == FakeAnthropic::Ending::Complete);
        }
        std::string const logged = capture.take();
        std::string expected_others;
        for (std::size_t answer = 0; answer < c.answers; ++answer)
            expected_others += c.count_line;
        // Each shown line in full, and besides them only the count lines.
        std::size_t shown = 0;
        std::size_t shown_bytes = 0;
        std::string others;
        for (std::size_t at = 0; at < logged.size();) {
            std::size_t const end = logged.find('\n', at);
            ASSERT_NE(end, std::string::npos) << logged.substr(at, 200);
            std::string_view const line(logged.data() + at, end - at);
            if (line.find(" data=") != std::string_view::npos) {
                ++shown;
                EXPECT_TRUE(line.starts_with("SSE parse skip: ")) << line;
                EXPECT_TRUE(line.ends_with(" bytes")) << line;
                shown_bytes += line.size() + 1;
            } else {
                others += std::string(line) + "\n";
            }
            at = end + 1;
        }
        EXPECT_EQ(shown, c.answers * c.shown_per_answer);
        EXPECT_EQ(others, expected_others);
        EXPECT_LT(shown_bytes, c.answers * c.shown_per_answer * 2200u);
    }
}

TEST_F(Exchange, ReadFailuresAreHttpErrors)
{
    struct Case {
        char const* name;
        FakeAnthropic::Script script;
        char const* detail_part;
    };
    FakeAnthropic::Script invalid;
    invalid.chunks.push_back({ "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"ok\"}}\n", {} });
    invalid.chunks.push_back({ "data: \xC3\x28\n", {} });
    FakeAnthropic::Script cut = FakeAnthropic::answer({ "before the cut " });
    cut.chunks.pop_back();
    cut.ending = FakeAnthropic::Ending::Disconnect;
    Case const cases[] = { { "invalid UTF-8 in a line", invalid, "utf-8" }, { "disconnect", cut, "" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_script(c.script);
        auto outcome = run();
        ASSERT_FALSE(outcome.result.has_value());
        EXPECT_EQ(outcome.result.error().kind, RewriteError::Kind::Http) << outcome.result.error().text();
        EXPECT_NE(outcome.result.error().detail.find(c.detail_part), std::string::npos) << outcome.result.error().detail;
        EXPECT_EQ(outcome.pieces.size(), 1u);
    }
}

TEST_F(Exchange, ConsumerErrorEndsTheExchange)
{
    server.set_script(FakeAnthropic::answer({ "one ", "two " }, 50ms));
    int calls = 0;
    auto result = stream_anthropic_rewrite(enabled_settings(), "x", speaking, [&](std::string_view) {
        ++calls;
        return std::expected<void, RewriteError>(std::unexpected(RewriteError::speak_chunk("nope")));
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RewriteError::speak_chunk("nope"));
    EXPECT_EQ(calls, 1);
}

TEST_F(Exchange, ZeroReadTimeoutFailsBeforeTheRequestIsSent)
{
    LlmRewriter settings = enabled_settings();
    settings.timeout_ms = 0;
    auto outcome = run(settings);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().kind, RewriteError::Kind::Http);
    EXPECT_TRUE(outcome.result.error().detail.starts_with("request: ")) << outcome.result.error().detail;
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server.requests().empty());
}

TEST(ExchangeTransport, RefusedConnectionIsAnHttpErrorWithItsKind)
{
    // A port that was just free: nothing listens there.
    std::string url;
    {
        FakeAnthropic gone;
        url = gone.base_url();
    }
    ScopedEnv base_url("QUORLIN_ANTHROPIC_BASE_URL", url);
    std::atomic<bool> speaking { true };
    auto result = stream_anthropic_rewrite(enabled_settings(), "x", speaking,
        [](std::string_view) { return std::expected<void, RewriteError>(); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RewriteError::Kind::Http);
    EXPECT_TRUE(result.error().detail.starts_with("connect: ")) << result.error().detail;
}

TEST(AnthropicBaseUrl, OverrideOnlyForHttpsOrLoopback)
{
    {
        ScopedEnv unset("QUORLIN_ANTHROPIC_BASE_URL", "");
        EXPECT_EQ(anthropic_base_url(), "https://api.anthropic.com");
    }
    {
        ScopedEnv loopback("QUORLIN_ANTHROPIC_BASE_URL", "http://127.0.0.1:9/");
        EXPECT_EQ(anthropic_base_url(), "http://127.0.0.1:9");
    }
    {
        StderrCapture capture;
        ScopedEnv remote("QUORLIN_ANTHROPIC_BASE_URL", "http://example.com");
        EXPECT_EQ(anthropic_base_url(), "https://api.anthropic.com");
        EXPECT_NE(capture.take().find("Warning: ignoring QUORLIN_ANTHROPIC_BASE_URL"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// Sentence splitter

TEST(SplitNextSentence, CutsAtCountedMarksFollowedByWhiteSpace)
{
    struct Case {
        std::string buffer;
        std::optional<std::string> sentence;
        std::string rest;
    };
    std::string const pad400(400, 'a');
    std::string const pad399(399, 'a');
    std::string const e_acute = "\xC3\xA9";
    std::string many_e;
    for (int i = 0; i < 401; ++i)
        many_e += e_acute;
    Case const cases[] = {
        { "", std::nullopt, "" },
        // Byte 10 is too early, byte 11 counts: a 12-byte sentence.
        { "0123456789. rest", std::nullopt, "0123456789. rest" },
        { "0123456789a. rest", "0123456789a.", "rest" },
        { "\n\n012345678. rest", "\n\n012345678.", "rest" },
        { "Hello there world!", std::nullopt, "Hello there world!" },
        { "Hello there world!\tNext", "Hello there world!", "Next" },
        { "Is it true really?\r\n  \tNext one", "Is it true really?", "Next one" },
        { "Version 1.5 is out. Then", "Version 1.5 is out.", "Then" },
        { "Wait for it... Now", "Wait for it...", "Now" },
        { "Numbers like 3.14 and e.g.x stay", std::nullopt, "Numbers like 3.14 and e.g.x stay" },
        { "First sentence. Second one. ", "First sentence.", "Second one. " },
        { "Ends with spaces only.   ", "Ends with spaces only.", "" },
        // No usable mark: a forced cut only beyond 400 characters.
        { pad400, std::nullopt, pad400 },
        { pad399 + " b", pad399, "b" },
        { "x y" + pad400, "x", "y" + pad400 },
        { " " + pad400, "", pad400 },
        { pad400 + "\r", std::nullopt, pad400 + "\r" },
        { "a\rb" + pad400, std::nullopt, "a\rb" + pad400 },
        { "a\tb\nc " + pad400, "a\tb\nc", pad400 },
        // Characters, not bytes, are counted: 400 characters in 799 bytes are not cut.
        { many_e.substr(0, 398 * 2) + " " + e_acute, std::nullopt, many_e.substr(0, 398 * 2) + " " + e_acute },
        { many_e + " " + e_acute, many_e, e_acute },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.buffer.substr(0, 40));
        std::string buffer = c.buffer;
        EXPECT_EQ(split_next_sentence(buffer), c.sentence);
        EXPECT_EQ(buffer, c.rest);
    }
}

TEST(AppendSentence, TrimsAndJoinsWithOneBlank)
{
    struct Case {
        std::string accumulator;
        std::string sentence;
        std::string result;
    };
    Case const cases[] = {
        { "", "  First. \n", "First." },
        { "First.", "\tSecond.", "First. Second." },
        { "First. ", "Second.", "First. Second." },
        { "First.", "   ", "First. " },
        { "First.\n", "Two\nlines. ", "First.\n Two\nlines." },
    };
    for (auto const& c : cases) {
        Guarded<std::string> accumulator(c.accumulator);
        append_sentence(accumulator, c.sentence);
        EXPECT_EQ(accumulator.with_locked([](std::string& s) { return s; }), c.result);
    }
}

// ---------------------------------------------------------------------------
// Cache and key

TEST(RewriteCacheKeyTest, CoversTextModelAndTheFourFlagsOnly)
{
    LlmRewriter const base = enabled_settings();
    RewriteCacheKey const key = rewrite_cache_key("a \xE2\x86\x92 b", base);
    EXPECT_EQ(key.option_bits, 1 | 2);
    EXPECT_EQ(key.model, "claude-sonnet-4-6");
    // SHA-256 of "abc".
    auto const abc = rewrite_cache_key("abc", base).text_sha256;
    EXPECT_EQ(abc[0], 0xba);
    EXPECT_EQ(abc[1], 0x78);
    EXPECT_EQ(abc[31], 0xad);

    struct Case {
        char const* change;
        void (*apply)(LlmRewriter&);
        bool same;
    };
    Case const cases[] = {
        { "model", [](LlmRewriter& s) { s.model = "other"; }, false },
        { "rewrite_diagrams", [](LlmRewriter& s) { s.rewrite_diagrams = false; }, false },
        { "summarize_code", [](LlmRewriter& s) { s.summarize_code = false; }, false },
        { "inject_expression_tags", [](LlmRewriter& s) { s.inject_expression_tags = true; }, false },
        { "pirate_mode", [](LlmRewriter& s) { s.pirate_mode = true; }, false },
        { "enabled", [](LlmRewriter& s) { s.enabled = false; }, true },
        { "key", [](LlmRewriter& s) { s.anthropic_api_key = "other"; }, true },
        { "max_input_chars", [](LlmRewriter& s) { s.max_input_chars = 3; }, true },
        { "min_chunked_chars", [](LlmRewriter& s) { s.min_chunked_chars = 3; }, true },
        { "timeout_ms", [](LlmRewriter& s) { s.timeout_ms = 3; }, true },
        { "cache_size", [](LlmRewriter& s) { s.cache_size = 3; }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.change);
        LlmRewriter changed = base;
        c.apply(changed);
        EXPECT_EQ(rewrite_cache_key("a \xE2\x86\x92 b", changed) == key, c.same);
    }
    EXPECT_FALSE(rewrite_cache_key("a \xE2\x86\x92 c", base) == key);
}

TEST(RewriteCacheTest, LeastRecentlyUsedEntryGoesFirst)
{
    auto key = [](char const* text) { return rewrite_cache_key(text, LlmRewriter {}); };
    struct Step {
        char op; // 'p' put, 'g' get
        char const* key;
        char const* value; // put: the text; get: the expected text or nullptr
    };
    struct Case {
        std::size_t capacity;
        std::vector<Step> steps;
    };
    Case const cases[] = {
        { 2, { { 'p', "a", "A" }, { 'p', "b", "B" }, { 'p', "c", "C" }, { 'g', "a", nullptr }, { 'g', "b", "B" }, { 'g', "c", "C" } } },
        // A get refreshes: "a" survives, "b" goes.
        { 2, { { 'p', "a", "A" }, { 'p', "b", "B" }, { 'g', "a", "A" }, { 'p', "c", "C" }, { 'g', "b", nullptr }, { 'g', "a", "A" } } },
        // A put of a present key replaces its text and refreshes it.
        { 2, { { 'p', "a", "A" }, { 'p', "b", "B" }, { 'p', "a", "A2" }, { 'p', "c", "C" }, { 'g', "a", "A2" }, { 'g', "b", nullptr } } },
        // Capacity 0 holds one entry.
        { 0, { { 'p', "a", "A" }, { 'g', "a", "A" }, { 'p', "b", "B" }, { 'g', "a", nullptr }, { 'g', "b", "B" } } },
    };
    for (auto const& c : cases) {
        RewriteCache cache(c.capacity);
        for (auto const& step : c.steps) {
            SCOPED_TRACE(std::string(1, step.op) + step.key);
            if (step.op == 'p') {
                cache.put(key(step.key), step.value);
            } else {
                auto got = cache.get(key(step.key));
                if (step.value)
                    EXPECT_EQ(got, std::optional<std::string>(step.value));
                else
                    EXPECT_EQ(got, std::nullopt);
            }
        }
        EXPECT_LE(cache.size(), std::max<std::size_t>(c.capacity, 1));
    }
}

// ---------------------------------------------------------------------------
// The driver

class Driver : public Exchange {
protected:
    Shared<Guarded<std::string>> status = std::make_shared<Guarded<std::string>>("Rewriting...");
    RewriteCache cache { 8 };
    std::vector<std::string> sentences;

    std::expected<std::string, RewriteError> rewrite(LlmRewriter const& settings, std::string const& text,
        std::function<std::expected<void, std::string>(std::string const&)> extra = {})
    {
        return rewrite_streaming(settings, text, cache, status, speaking, [&](std::string sentence) {
            sentences.push_back(sentence);
            return extra ? extra(sentence) : std::expected<void, std::string>();
        });
    }

    std::string status_now() { return status->with_locked([](std::string& s) { return s; }); }
};

TEST_F(Driver, GatesComeBeforeTheCache)
{
    std::string const text = "\xE2\x86\x92" + std::string(7, 'x'); // 8 characters, 10 bytes
    LlmRewriter settings = enabled_settings();
    settings.max_input_chars = 8;
    cache.put(rewrite_cache_key(text, settings), "Cached.");

    struct Case {
        char const* name;
        void (*apply)(LlmRewriter&);
        std::string text;
        std::optional<RewriteError> error;
    };
    Case const cases[] = {
        { "off, even with a cached rewrite", [](LlmRewriter& s) { s.enabled = false; }, text, RewriteError::disabled() },
        { "one character too many", [](LlmRewriter&) {}, text + "y", RewriteError::disabled() },
        { "no key", [](LlmRewriter& s) { s.anthropic_api_key.reset(); }, text,
            RewriteError::http("no anthropic_api_key configured") },
        { "exactly max_input_chars characters", [](LlmRewriter&) {}, text, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LlmRewriter changed = settings;
        c.apply(changed);
        sentences.clear();
        auto result = rewrite(changed, c.text);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_TRUE(sentences.empty());
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_EQ(*result, "Cached.");
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Driver, MissStreamsSentencesAndCachesTheUntrimmedText)
{
    std::vector<std::string> const pieces = { "  The client sends", " a request. The server\n", "answers quickly!\nThen",
        " it closes\n" };
    server.set_script(FakeAnthropic::answer(pieces, 30ms));
    std::string status_at_request;
    server.set_scripter([&, script = FakeAnthropic::answer(pieces, 30ms)](FakeAnthropic::Request const&) {
        status_at_request = status_now();
        return script;
    });
    LlmRewriter const settings = enabled_settings();
    std::string const text = "client \xE2\x94\x80\xE2\x96\xB6 server";

    auto result = rewrite(settings, text);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    std::string const full = "  The client sends a request. The server\nanswers quickly!\nThen it closes\n";
    EXPECT_EQ(*result, full);
    EXPECT_EQ(status_at_request, "Rewriter: contacting Anthropic...");
    EXPECT_EQ(sentences, (std::vector<std::string> { "  The client sends a request.", "The server\nanswers quickly!",
                             "Then it closes" }));
    EXPECT_EQ(cache.get(rewrite_cache_key(text, settings)), full);

    // The second time: a cache hit, the whole text as one piece, no request,
    // even with speaking already clear.
    sentences.clear();
    speaking = false;
    auto again = rewrite(settings, text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, full);
    EXPECT_EQ(sentences, std::vector<std::string> { full });
    EXPECT_EQ(status_now(), "Rewriter: cache hit");
    EXPECT_EQ(server.requests().size(), 1u);

    // rewrite_full trims the hit at both ends.
    auto collected = rewrite_full(settings, text, cache, status, speaking);
    ASSERT_TRUE(collected.has_value());
    EXPECT_EQ(*collected, "The client sends a request. The server\nanswers quickly!\nThen it closes");
}

TEST_F(Driver, RewriteFullJoinsSentencesWithBlanks)
{
    server.set_script(FakeAnthropic::answer({ "First sentence here.\n\nSecond sentence\nhere. ", "Tail text" }));
    auto result = rewrite_full(enabled_settings(), "a\xE2\x86\x92" "b", cache, status, speaking);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, "First sentence here. Second sentence\nhere. Tail text");
}

TEST_F(Driver, FailuresLeaveTheCacheUnchanged)
{
    struct Case {
        char const* name;
        FakeAnthropic::Script script;
        std::function<std::expected<void, std::string>(std::string const&)> consumer;
        RewriteError error;
        std::size_t sentences;
    };
    FakeAnthropic::Script blank = FakeAnthropic::answer({ "  \n", "\t " });
    FakeAnthropic::Script error = FakeAnthropic::Script { 529, { { R"({"type":"error"})", {} } } };
    Case const cases[] = {
        { "only white space", blank, {}, RewriteError::parse("empty rewrite body"), 0 },
        { "error status", error, {}, RewriteError::http(R"(status 529: {"type":"error"})"), 0 },
        { "consumer fails on the second sentence",
            FakeAnthropic::answer({ "First sentence is here. Second sentence is here. Third" }),
            [n = 0](std::string const&) mutable -> std::expected<void, std::string> {
                if (++n == 2)
                    return std::unexpected("superseded");
                return {};
            },
            RewriteError::speak_chunk("superseded"), 2 },
        { "consumer fails on the remainder", FakeAnthropic::answer({ "No mark in this one" }),
            [](std::string const&) -> std::expected<void, std::string> { return std::unexpected("decode error: x"); },
            RewriteError::speak_chunk("decode error: x"), 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_script(c.script);
        sentences.clear();
        StderrCapture quiet;
        auto result = rewrite(enabled_settings(), c.name, c.consumer);
        quiet.take();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(sentences.size(), c.sentences);
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_EQ(status_now(), "Rewriter: contacting Anthropic...");
    }
}

TEST_F(Driver, ErrorEventEndsTheStreamAndNothingIsCached)
{
    struct Case {
        char const* name;
        std::string event;
        std::string detail;
    };
    Case const cases[] = {
        { "overloaded", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
            "stream error: overloaded_error: Overloaded" },
        { "message over lines, with the key",
            R"({"type":"error","error":{"message":"bad\nkey )" + anthropic_key + R"(","type":"api_error"}})",
            "stream error: api_error: bad key [redacted]" },
        { "no details", R"({"type":"error"})", "stream error without details" },
        { "details of the wrong type", R"({"type":"error","error":{"type":5,"message":null}})",
            "stream error without details" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // One sentence is spoken, then the service gives up mid-answer.
        FakeAnthropic::Script script;
        script.chunks.push_back({ FakeAnthropic::text_delta("The first sentence is here. The second"), {} });
        script.chunks.push_back({ FakeAnthropic::event("error", c.event), {} });
        script.chunks.push_back({ FakeAnthropic::text_delta(" never comes. Nor this."), {} });
        server.set_script(script);
        sentences.clear();
        auto result = rewrite(enabled_settings(), std::string("text ") + c.name);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), RewriteError::http(c.detail));
        EXPECT_EQ(result.error().text(), "anthropic http error: " + c.detail);
        EXPECT_EQ(sentences, std::vector<std::string> { "The first sentence is here." });
        EXPECT_EQ(cache.size(), 0u);
    }
}

TEST_F(Driver, StopBeforeASentenceIsHandedOnCancels)
{
    // The consumer stops after the first sentence; the second, released by
    // the same piece, is never delivered.
    server.set_script(FakeAnthropic::answer({ "First sentence is here. Second sentence is here. " }));
    auto result = rewrite(enabled_settings(), "x", [&](std::string const&) {
        speaking = false;
        return std::expected<void, std::string>();
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RewriteError::cancelled());
    EXPECT_EQ(sentences.size(), 1u);
    EXPECT_EQ(cache.size(), 0u);

    // A remainder is not handed on once speaking is clear either.
    speaking = true;
    sentences.clear();
    FakeAnthropic::Script tail;
    tail.chunks.push_back({ FakeAnthropic::text_delta("A complete first sentence. tail"), {} });
    server.set_script(tail);
    result = rewrite(enabled_settings(), "y", [&](std::string const&) {
        speaking = false;
        return std::expected<void, std::string>();
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RewriteError::cancelled());
    EXPECT_EQ(sentences, std::vector<std::string> { "A complete first sentence." });
}

TEST_F(Driver, EmptyRemainderAfterTheLastLineIsCachedEvenWhenStopped)
{
    // The body's last line releases the last sentence; the consumer then
    // stops, and nothing else is tested.
    FakeAnthropic::Script script;
    script.chunks.push_back({ "data: " + std::string(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"All of it is said here. "}})") + "\n", {} });
    server.set_script(script);
    auto result = rewrite(enabled_settings(), "z", [&](std::string const&) {
        speaking = false;
        return std::expected<void, std::string>();
    });
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, "All of it is said here. ");
    EXPECT_EQ(cache.size(), 1u);
}

}
