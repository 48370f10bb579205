// labels: unit
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.h"
#include "commands.h"
#include "config.h"
#include "playback.h"
#include "scheduler.h"
#include "support/fake_elevenlabs.h"
#include "support/paths.h"
#include "support/stderr_capture.h"
#include "support/test_deadline.h"
#include "tts_client.h"
#include "util/base64.h"

namespace {

// The key every test sends; each error text, log line and snapshot is searched for it.
constexpr char const* api_key = "sk-SECRET-test-key-0123";
// What seconds_to_ms gives for times too large for it, infinity included.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The defaults 1.2, 0.5 and 0.75 are the numbers the request test expects in voice_settings.
// voice-123 and the model name go into the expected path and body.
std::expected<TtsAudio, std::string> speak(std::string_view text, double speed = 1.2, double stability = 0.5,
    double similarity_boost = 0.75)
{
    return synthesize_speech(text, api_key, "voice-123", "eleven_multilingual_v2", speed, stability, similarity_boost);
}

std::string hello_mp3()
{
    return test_paths::read_file(test_paths::fixture("hello.mp3"));
}

// A 200 answer with the hello.mp3 audio and the given alignment member (raw
// JSON), or none.
std::string answer_with_alignment(std::optional<std::string> const& alignment)
{
    // The client should decode this back to exactly the fixture's bytes.
    std::string body = R"({"audio_base64":")" + base64::encode(hello_mp3()) + '"';
    if (alignment)
        body += R"(,"alignment":)" + *alignment;
    return body + "}";
}

// A fresh fake for each test. env is declared after server, so it is built from a running server's
// URL and restored before the server goes away.
class TtsClientTest : public testing::Test {
protected:
    FakeElevenLabs server;
    ScopedEnv env { "QUORLIN_ELEVENLABS_BASE_URL", server.base_url() };
};

}

TEST_F(TtsClientTest, RequestAndDefaultAnswer)
{
    // A quote, a line break, a backslash and a tab test the escaping in the body. Its 24
    // characters are all ASCII, so text.size() counts them.
    std::string text = "Hello \"world\"\n\\ tab\t end";
    auto audio = speak(text);
    ASSERT_TRUE(audio.has_value()) << audio.error();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/text-to-speech/voice-123/with-timestamps");
    EXPECT_EQ(request.header("xi-api-key"), api_key);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Members appear in sorted name order, and so do the voice settings.
    EXPECT_EQ(request.body,
        R"({"model_id":"eleven_multilingual_v2","text":"Hello \"world\"\n\\ tab\t end",)"
        R"("voice_settings":{"similarity_boost":0.75,"speed":1.2,"stability":0.5}})");

    EXPECT_EQ(audio->audio, hello_mp3());
    // The fake spreads the characters evenly over the audio.
    double step = server.audio_seconds() / static_cast<double>(text.size());
    // Words split at spaces and line breaks but not at tabs, and each word takes the start of its
    // first character. The quoted word starts at index 6, so its time is 6 × step; the backslash
    // after the line break is at index 14.
    std::vector<WordTiming> expected {
        { "Hello", 0 },
        { "\"world\"", seconds_to_ms(step * 6) },
        { "\\", seconds_to_ms(step * 14) },
        { "tab\t", seconds_to_ms(step * 16) },
        { "end", seconds_to_ms(step * 21) },
    };
    EXPECT_EQ(audio->words, expected);
    // step × 24 is the whole MP3 duration. The lower bound below shows that the fixture measured
    // longer than a second.
    EXPECT_EQ(audio->duration_ms, seconds_to_ms(step * static_cast<double>(text.size())));
    EXPECT_GT(audio->duration_ms, 1000u);
}

TEST_F(TtsClientTest, VoiceSettingNumbers)
{
    struct Case {
        double speed;
        double stability;
        double similarity_boost;
        char const* voice_settings;
    };
    double const inf = std::numeric_limits<double>::infinity();
    // Non-finite numbers go out as null. Finite ones keep a .0 when whole and are written in the
    // shortest form that reads back the same, so 0.1 + 0.2 shows its trailing 4.
    Case const cases[] = {
        { 1.0, 0.0, 1.0, R"({"similarity_boost":1.0,"speed":1.0,"stability":0.0})" },
        { inf, 0.5, 0.75, R"({"similarity_boost":0.75,"speed":null,"stability":0.5})" },
        { -inf, std::nan(""), 0.75, R"({"similarity_boost":0.75,"speed":null,"stability":null})" },
        { 1e16, 1.5e-7, 0.1 + 0.2, R"({"similarity_boost":0.30000000000000004,"speed":1e+16,"stability":1.5e-7})" },
        { 0.7, 100.0, 1e-5, R"({"similarity_boost":0.00001,"speed":0.7,"stability":100.0})" },
    };
    for (auto const& c : cases) {
        auto audio = speak("x", c.speed, c.stability, c.similarity_boost);
        ASSERT_TRUE(audio.has_value()) << audio.error();
        // The server lives across the cases, so the last request is the one just made.
        std::string body = server.requests().back().body;
        EXPECT_EQ(body, std::string(R"({"model_id":"eleven_multilingual_v2","text":"x","voice_settings":)") + c.voice_settings + "}");
    }
}

TEST_F(TtsClientTest, ErrorTexts)
{
    struct Case {
        char const* name;
        int status;
        std::string body;
        std::string error;
    };
    // One byte over 10 MiB. As a 200 answer it is refused with the cap named; as an error answer
    // nothing of it is shown.
    std::string const over_cap(10 * 1024 * 1024 + 1, ' ');
    // Two bytes that are not valid UTF-8; the expected text shows each one replaced by U+FFFD.
    std::string const invalid_error = "{\"detail\":\"bad \xff\xfe byte\"}";
    // Error bodies reach a log line and the status: one line, at most 1,000
    // characters of the body.
    std::string const html_page = "<!DOCTYPE html>\r\n<html>\r\n<head><title>500 Internal Server Error</title></head>\r\n"
                                  "<body>\n\t<h1>\x1b[1mInternal Server Error</h1>\n</body>\n</html>\n";
    std::string const html_shown = "<!DOCTYPE html>  <html>  <head><title>500 Internal Server Error</title></head>  "
                                   "<body> \\u{9}<h1>\\u{1b}[1mInternal Server Error</h1> </body> </html> ";
    // 9 MiB stays under the cap, so the body is read in full and only the part shown is cut.
    std::string huge_page;
    while (huge_page.size() < 9 * 1024 * 1024)
        huge_page += "<p>line</p>\n";
    std::string huge_shown;
    // Line breaks are shown as spaces and the text is cut at 1,000 bytes; an ellipsis then marks
    // the cut.
    while (huge_shown.size() < 1000)
        huge_shown += "<p>line</p> ";
    huge_shown.resize(1000);
    huge_shown += "\u2026";
    std::vector<Case> const cases = {
        { "500 with an HTML page", 500, html_page, "ElevenLabs error: " + html_shown },
        { "503 with a 9 MiB body", 503, huge_page, "ElevenLabs error: " + huge_shown },
        { "401 with a JSON body", 401, R"({"detail":{"status":"invalid_api_key","message":"Invalid API key"}})",
            R"(ElevenLabs error: {"detail":{"status":"invalid_api_key","message":"Invalid API key"}})" },
        { "500 without a body", 500, "", "ElevenLabs error: " },
        { "400 with invalid UTF-8", 400, invalid_error, "ElevenLabs error: {\"detail\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD byte\"}" },
        { "400 over the cap", 400, over_cap, "ElevenLabs error: " },
        { "200 over the cap", 200, over_cap, "Error reading response: response body is larger than 10485760 bytes" },
        { "top-level array", 200, R"([{"audio_base64":"Zm9v"}])", "No audio_base64 in response" },
        { "audio_base64 a number", 200, R"({"audio_base64":5})", "No audio_base64 in response" },
        { "audio_base64 null", 200, R"({"audio_base64":null})", "No audio_base64 in response" },
        { "audio_base64 missing", 200, R"({"alignment":{}})", "No audio_base64 in response" },
        { "top-level string", 200, R"("Zm9v")", "No audio_base64 in response" },
        { "bad base64", 200, R"({"audio_base64":"Zm9v-A=="})", "Error decoding audio: invalid byte 45 at offset 4" },
        { "base64 with a line break", 200, R"({"audio_base64":"Zm9v\nYmFy"})", "Error decoding audio: invalid byte 10 at offset 4" },
        { "base64 without padding", 200, R"({"audio_base64":"Zm9vYg"})",
            "Error decoding audio: invalid length 6 (not a multiple of 4)" },
        // The reader refuses a number beyond the range of a double.
        { "out-of-range number", 200, R"({"audio_base64":"","alignment":{"character_end_times_seconds":[1e999]}})",
            "JSON parse error: number overflow parsing" },
    };
    for (auto const& c : cases) {
        server.set_response({ c.status, c.body });
        auto audio = speak("Hello");
        ASSERT_FALSE(audio.has_value()) << c.name;
        EXPECT_EQ(audio.error(), c.error) << c.name;
        // No error text may carry the key, whatever the body holds.
        EXPECT_EQ(audio.error().find(api_key), std::string::npos) << c.name;
    }

    // The JSON reader's description follows the fixed prefix.
    for (char const* body : { "not json", "{\"audio_base64\":", "", "{} trailing" }) {
        server.set_response({ 200, body });
        auto audio = speak("Hello");
        ASSERT_FALSE(audio.has_value()) << body;
        EXPECT_TRUE(audio.error().starts_with("JSON parse error: ")) << audio.error();
        // The reader's reason and position are kept, while its exception tag is stripped.
        EXPECT_NE(audio.error().find("parse error at line 1"), std::string::npos) << audio.error();
        EXPECT_EQ(audio.error().find("[json.exception"), std::string::npos) << audio.error();
    }
}

TEST_F(TtsClientTest, TransportErrorAndNoKeyInAnyText)
{
    std::string closed_url;
    {
        // Destroyed at the end of this block, so requests to its URL fail at the transport level.
        FakeElevenLabs gone;
        closed_url = gone.base_url();
    }
    ScopedEnv to_closed("QUORLIN_ELEVENLABS_BASE_URL", closed_url);
    // Captured to check that the client prints nothing of its own on a transport failure.
    testing::internal::CaptureStderr();
    auto audio = speak("Hello");
    std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(audio.has_value());
    EXPECT_TRUE(audio.error().starts_with("ElevenLabs transport error: ")) << audio.error();
    // A reason must follow the fixed prefix.
    EXPECT_GT(audio.error().size(), std::string_view("ElevenLabs transport error: ").size());
    EXPECT_EQ(audio.error().find(api_key), std::string::npos);
    // The client writes nothing of its own.
    EXPECT_EQ(diagnostics, "");
}

// What one utterance that fails shows: its stderr, its status and the
// page's snapshot, once its speech thread has ended.
struct Shown {
    std::string log;
    std::string status;
    std::string snapshot;
};

Shown speak_through_a_thread(std::string const& text)
{
    // A fresh speech context; the app state is built from it for the snapshot taken at the end.
    auto ctx = make_speech_context(default_config(), "Ready");
    AppState state = make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}),
        std::make_shared<std::atomic<bool>>(true));
    // Started before the thread so that the thread's log line lands in the capture.
    StderrCapture capture;
    start_speaking(text, api_key, ctx.voice_id, ctx.model_id, ctx.speed, ctx.stability, ctx.similarity_boost,
        ctx.speaking, ctx.current_sink, ctx.status_text, ctx.generation, ctx.playback_start, ctx.pause_started,
        ctx.word_timings, ctx.current_guard);
    // The thread holds a handle to the sink slot until it ends.
    auto const deadline = std::chrono::steady_clock::now() + test_deadline(std::chrono::seconds(20));
    // More than two handles means the speech thread still holds its own. After the stretched 20 s
    // the wait gives up and returns what is shown so far.
    while ((ctx.current_sink.use_count() > 2 || ctx.speaking->load()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Shown shown;
    shown.log = capture.take();
    // Copies the status text while holding its lock.
    shown.status = ctx.status_text->with_locked([](std::string& s) { return s; });
    shown.snapshot = command_get_snapshot(state);
    return shown;
}

TEST_F(TtsClientTest, KeyEchoedByTheServerComesBackNowhere)
{
    struct Case {
        char const* name;
        int status;
        // The answer's body, from the raw request as received.
        std::function<std::string(std::string const& raw)> body;
        char const* prefix;
        // Whether the text shown quotes the answer (with the key redacted).
        bool quotes_answer;
    };
    // The first case echoes the whole request, key header included, and expects it quoted with the
    // key redacted. The second opens a JSON string at the key header and never closes it, so the
    // reader fails inside that string.
    Case const cases[] = {
        { "401 with the raw request", 401, [](std::string const& raw) { return raw; }, "ElevenLabs error: ", true },
        // The JSON reader's description would quote the string it was
        // reading; only its reason and position are shown.
        { "200 with the request in a broken JSON string", 200,
            [](std::string const& raw) { return "{\"echo\":\"" + raw.substr(raw.find("xi-api-key")); },
            "JSON parse error: ", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_responder([&c](FakeElevenLabs::Request const& request) {
            // Rebuilds the request as raw HTTP text from what the fake recorded, so the key header
            // comes back in the body.
            std::string raw = request.method + " " + request.path + " HTTP/1.1\r\n";
            for (auto const& [name, value] : request.headers)
                raw += name + ": " + value + "\r\n";
            raw += "\r\n" + request.body;
            return FakeElevenLabs::Response { c.status, c.body(raw), "text/plain" };
        });

        auto audio = speak("Hello");
        ASSERT_FALSE(audio.has_value());
        EXPECT_TRUE(audio.error().starts_with(c.prefix)) << audio.error();
        // [redacted] appears exactly when the text quotes the answer.
        EXPECT_EQ(audio.error().find("[redacted]") != std::string::npos, c.quotes_answer) << audio.error();
        EXPECT_EQ(audio.error().find(api_key), std::string::npos) << audio.error();

        // Through the speech thread to its status, its log line and the
        // page's snapshot.
        auto const [log, status, snapshot] = speak_through_a_thread("Hello");
        EXPECT_TRUE(status.starts_with(c.prefix)) << status;
        EXPECT_EQ(status.find("[redacted]") != std::string::npos, c.quotes_answer) << status;
        // The log line carries the same text as the status, after the TTS error prefix.
        EXPECT_NE(log.find("TTS error: " + status + "\n"), std::string::npos) << log;
        EXPECT_EQ(snapshot.find("[redacted]") != std::string::npos, c.quotes_answer) << snapshot;
        for (auto const* shown : { &status, &log, &snapshot })
            EXPECT_EQ(shown->find(api_key), std::string::npos) << *shown;
    }
}

// The first piece of `secret` of `length` bytes that `text` holds; empty
// when it holds none.
std::string piece_shown(std::string const& text, std::string_view secret, std::size_t length)
{
    // Slides a window of length bytes over secret. A 23-byte key with length 4 gives 20 windows; a
    // secret shorter than length gives none.
    for (std::size_t at = 0; at + length <= secret.size(); ++at) {
        if (text.find(secret.substr(at, length)) != std::string::npos)
            return std::string(secret.substr(at, length));
    }
    return {};
}

// A server that breaks or escapes a key in a broken answer: the reader's
// description would quote what it last read, where a search for the key
// finds nothing to redact. The status, the log line and the page's snapshot
// give the reason and the position and no piece of the answer.
TEST_F(TtsClientTest, BrokenAnswerShowsNoPieceOfIt)
{
    // Key-like, and unlike any word the program writes itself.
    std::string const key_like = "sk-QzXv9Lm2Pw7Rt4Kn8Bj6";
    std::string const escaped = "\\u0073k-QzXv9Lm2Pw7Rt4Kn8Bj6";
    struct Case {
        char const* name;
        std::string body;
        char const* reason;
    };
    // Each body breaks the JSON at or inside key-like text; reason is the part of the reader's
    // message that says why it failed.
    Case const cases[] = {
        { "string never closed", R"({"audio_base64":")" + key_like, "missing closing quote" },
        { "escaped key in a string never closed", R"({"echo":")" + escaped, "missing closing quote" },
        { "tab inside the key", R"({"echo":"sk-QzXv9Lm2P)" "\t" R"(w7Rt4Kn8Bj6"})", "control character U+0009" },
        { "bad escape inside the key", R"({"echo":"sk-QzXv9Lm2Pw7\qRt4Kn8Bj6"})", "invalid string" },
        { "key as a bare word", R"({"echo":)" + key_like + "}", "invalid literal" },
        { "key after the answer", R"({"audio_base64":""})" + key_like, "invalid literal" },
        { "key where a name goes", "{" + key_like + ":1}", "invalid literal" },
        { "key-like number too large", R"({"n":1e99999999999999})", "number overflow" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_response({ 200, c.body });
        auto audio = speak("Hello");
        ASSERT_FALSE(audio.has_value());
        EXPECT_TRUE(audio.error().starts_with("JSON parse error: ")) << audio.error();
        EXPECT_NE(audio.error().find(c.reason), std::string::npos) << audio.error();

        auto const [log, status, snapshot] = speak_through_a_thread("Hello");
        // The thread reports exactly the text that the direct call returned.
        EXPECT_EQ(status, audio.error());
        EXPECT_NE(log.find("TTS error: " + status + "\n"), std::string::npos) << log;
        // An overflowing number is reported without a line and column; every other case must carry
        // its position.
        if (std::string_view(c.reason) != "number overflow") {
            EXPECT_NE(status.find("parse error at line 1, column "), std::string::npos) << status;
        }
        for (auto const* shown : { &status, &log, &snapshot }) {
            // Not even four bytes of the key in a row may appear.
            EXPECT_EQ(piece_shown(*shown, key_like, 4), "") << *shown;
            EXPECT_EQ(shown->find("u0073"), std::string::npos) << *shown;
        }
    }
}

TEST_F(TtsClientTest, StalledAnswerEndsWithATimeOut)
{
    EXPECT_EQ(elevenlabs_idle_limit(), std::chrono::seconds(30)) << "the limit the program runs with";
    // 300 ms for this test, put back when limit goes out of scope.
    ScopedElevenLabsIdleLimit limit(std::chrono::milliseconds(300));
    struct Case {
        char const* name;
        std::chrono::milliseconds delay; // before the head
        std::optional<std::size_t> stall_after_bytes; // part way through the body
        std::string prefix;
    };
    // An hour's delay means no head ever arrives, which times out as a transport error. A stall
    // after 40 body bytes times out while reading. Destroying the fake at the end releases the
    // held answer.
    Case const cases[] = {
        { "no answer at all", std::chrono::hours(1), std::nullopt, "ElevenLabs transport error: " },
        { "the body stops", std::chrono::milliseconds(0), 40, "Error reading response: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings hold for later requests. The fixture gives every test a new server, so
        // they do not leak into other tests.
        server.set_delay(c.delay);
        server.set_stall_after_bytes(c.stall_after_bytes);
        auto const started = std::chrono::steady_clock::now();
        auto audio = speak("Hello");
        auto const took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(audio.has_value());
        EXPECT_TRUE(audio.error().starts_with(c.prefix)) << audio.error();
        EXPECT_NE(audio.error().find("timed out"), std::string::npos) << audio.error();
        // At least the idle limit: the client waited it out rather than failing early.
        EXPECT_GE(took, std::chrono::milliseconds(300));
    }
}

TEST_F(TtsClientTest, Alignment)
{
    struct Case {
        char const* name;
        // Raw JSON for the alignment member, or none to leave the member out.
        std::optional<std::string> alignment;
        // Times are truncated to whole milliseconds, negative ones become 0, and ones too large
        // for 64 bits become the maximum. For example, 0.0999 s gives 99, and 1e16 s gives 1e19
        // ms, which still fits.
        std::vector<WordTiming> words;
        // The last number among the end times when end times are an array; otherwise the last
        // start time plus 200 ms; and 0 with no times at all. For example, starts of 0 to 4 s with
        // no end times give 4,200.
        std::uint64_t duration_ms;
    };
    // In these cases a space, a line feed and a carriage return separate words, while tabs, a
    // no-break space and a two-byte CRLF entry stay inside them. Words come out only when the
    // strings kept from characters and the numbers kept from start times are equally many, so one
    // stray element empties the list. An empty entry is not a separator: it opens the word at 0.5
    // s, the space after it ends nothing yet, and x joins that word at 500.
    std::vector<Case> const cases = {
        { "two words",
            R"({"characters":["a"," ","b"],"character_start_times_seconds":[0.0,0.1,0.2],"character_end_times_seconds":[0.1,0.2,0.35]})",
            { { "a", 0 }, { "b", 200 } }, 350 },
        { "tab inside a word",
            R"({"characters":["H","i","\t","x"],"character_start_times_seconds":[0,0.1,0.2,0.3],"character_end_times_seconds":[0.1,0.2,0.3,0.4]})",
            { { "Hi\tx", 0 } }, 400 },
        { "runs of separators",
            R"({"characters":[" "," ","a","\n","\r","b"," "],"character_start_times_seconds":[0,0.1,0.2,0.3,0.4,0.5,0.6],"character_end_times_seconds":[0.1,0.2,0.3,0.4,0.5,0.6,0.7]})",
            { { "a", 200 }, { "b", 500 } }, 700 },
        { "no-break space and CRLF entry are not separators",
            "{\"characters\":[\"a\",\"\xC2\xA0\",\"b\",\"\\r\\n\",\"c\"],\"character_start_times_seconds\":[0,1,2,3,4]}",
            { { "a\xC2\xA0" "b\r\nc", 0 } }, 4200 },
        { "truncated, negative",
            R"({"characters":["a"," ","b"],"character_start_times_seconds":[0.0999,-1,-0.5],"character_end_times_seconds":[0.1,0.2,0.2999]})",
            { { "a", 99 }, { "b", 0 } }, 299 },
        { "one more character than start times",
            R"({"characters":["a","b","c"],"character_start_times_seconds":[0,0.1],"character_end_times_seconds":[0.1,0.2]})",
            {}, 200 },
        { "a character that is not a string",
            R"({"characters":["a",7,"c"],"character_start_times_seconds":[0,0.1,0.2],"character_end_times_seconds":[0.1,0.2,0.3]})",
            {}, 300 },
        { "a start time that is not a number",
            R"({"characters":["a","b"],"character_start_times_seconds":[0,null],"character_end_times_seconds":[0.1,"x"]})",
            {}, 100 },
        { "integer times", R"({"characters":["a"," ","b"],"character_start_times_seconds":[0,1,2],"character_end_times_seconds":[1,2,3]})",
            { { "a", 0 }, { "b", 2000 } }, 3000 },
        { "no end times", R"({"characters":["a"],"character_start_times_seconds":[2.5]})", { { "a", 2500 } }, 2700 },
        { "end times not an array", R"({"characters":["a"],"character_start_times_seconds":[2.5],"character_end_times_seconds":{}})",
            { { "a", 2500 } }, 2700 },
        { "no times at all", R"({"characters":["a","b"]})", {}, 0 },
        { "empty alignment", "{}", {}, 0 },
        { "alignment null", "null", {}, 0 },
        { "alignment an array", R"([["a"],[0],[1]])", {}, 0 },
        { "characters a string", R"({"characters":"ab","character_start_times_seconds":[0,1]})", {}, 1200 },
        { "no alignment member", std::nullopt, {}, 0 },
        { "empty entry takes the start time",
            R"({"characters":[""," ","x"],"character_start_times_seconds":[0.5,0.6,0.7],"character_end_times_seconds":[0.6,0.7,0.8]})",
            { { "x", 500 } }, 800 },
        { "multi-byte characters", R"({"characters":["日","本"," ","語"],"character_start_times_seconds":[0,0.25,0.5,0.75]})",
            { { "日本", 0 }, { "語", 750 } }, 950 },
        { "huge times saturate",
            R"({"characters":["a"," ","b"],"character_start_times_seconds":[1e300,0,1e16],"character_end_times_seconds":[1e300]})",
            { { "a", u64_max }, { "b", 10000000000000000000u } }, u64_max },
        { "huge start without end times", R"({"characters":["a"],"character_start_times_seconds":[1e300]})", { { "a", u64_max } }, u64_max },
        { "invalid UTF-8 in a character",
            "{\"characters\":[\"a\xff\",\"b\"],\"character_start_times_seconds\":[0.25,0.5]}",
            { { "a\xEF\xBF\xBD" "b", 250 } }, 700 },
    };
    // Every case expects the audio intact even when the alignment is unusable.
    for (auto const& c : cases) {
        server.set_response({ 200, answer_with_alignment(c.alignment) });
        auto audio = speak("text");
        ASSERT_TRUE(audio.has_value()) << c.name << ": " << audio.error();
        EXPECT_EQ(audio->audio, hello_mp3()) << c.name;
        EXPECT_EQ(audio->words, c.words) << c.name;
        EXPECT_EQ(audio->duration_ms, c.duration_ms) << c.name;
    }
}

TEST_F(TtsClientTest, EmptyAudioIsNoClientError)
{
    // An empty audio string decodes to empty audio and is no error; the unknown member is ignored.
    server.set_response({ 200, R"({"audio_base64":"","extra":[1,2,3]})" });
    auto audio = speak("Hello");
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_EQ(audio->audio, "");
    EXPECT_TRUE(audio->words.empty());
    EXPECT_EQ(audio->duration_ms, 0u);
}

TEST_F(TtsClientTest, MegabyteTextGoesOutUnchanged)
{
    std::string text;
    // Quotes, backslashes, CRLF, tabs, non-ASCII text, an emoji and two control bytes, repeated
    // past 1,000,000 bytes.
    std::string const pieces[] = { "Plain words, ", "\"quoted\" ", "back\\slash ", "line\r\nbreak ", "tab\t", "Grüße ",
        "日本語 ", "🎉 ", std::string("\x01\x1f", 2), "  " };
    for (std::size_t i = 0; text.size() < 1'000'000; ++i)
        text += pieces[i % std::size(pieces)];
    // A fixed answer without alignment, so the fake does not build one alignment entry per
    // character of the megabyte text.
    server.set_response({ 200, answer_with_alignment(std::nullopt) });

    auto audio = speak(text);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    // Parsing the sent body and comparing its text shows that the escaping round-trips byte for
    // byte.
    auto sent = nlohmann::json::parse(server.requests().back().body);
    EXPECT_EQ(sent["text"].get<std::string>(), text);
}

TEST(SecondsToMs, Table)
{
    struct Case {
        double seconds;
        std::uint64_t ms;
    };
    double const inf = std::numeric_limits<double>::infinity();
    // Truncation toward zero; 0 for negative values, NaN and negative infinity; the maximum for
    // anything too large. 18446744073709551.616 s is about 2^64 ms, just past the largest value.
    Case const cases[] = {
        { 0.0, 0 },
        { -0.0, 0 },
        { 0.0999, 99 },
        { 0.35, 350 },
        { 2.5, 2500 },
        { 0.0009, 0 },
        { -0.001, 0 },
        { -inf, 0 },
        { std::nan(""), 0 },
        { 1e300, u64_max },
        { inf, u64_max },
        { 18446744073709551.616, u64_max },
        { 1e16, 10000000000000000000u },
    };
    for (auto const& c : cases)
        EXPECT_EQ(seconds_to_ms(c.seconds), c.ms) << c.seconds;
}

TEST(WordsFromAlignment, NanStartTimeGivesZero)
{
    // Each word is timed by its first entry, so ab takes a's NaN and c its own NaN, and both
    // become 0.
    auto words = words_from_alignment({ "a", "b", " ", "c" }, { std::nan(""), 0.1, 0.2, std::nan("") });
    EXPECT_EQ(words, (std::vector<WordTiming> { { "ab", 0 }, { "c", 0 } }));
}

TEST(JsonArrays, KeepOnlyTheirKind)
{
    // One reader keeps the strings in order, and the other keeps the numbers, the largest unsigned
    // 64-bit integer included. Null, booleans, arrays and objects are dropped, and a non-array
    // gives an empty list.
    auto elements = nlohmann::json::parse(R"(["a", 1, -2, 2.5, 18446744073709551615, null, true, "b", [], {}])");
    EXPECT_EQ(json_string_array(elements), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(json_f64_array(elements), (std::vector<double> { 1.0, -2.0, 2.5, 18446744073709551615.0 }));
    EXPECT_TRUE(json_string_array(nlohmann::json::parse(R"({"a":"b"})")).empty());
    EXPECT_TRUE(json_f64_array(nlohmann::json(3)).empty());
}

TEST(FakeElevenLabsServer, DelayHoldsTheAnswerAndShutdownReleasesIt)
{
    // Held by pointer so it can be destroyed while a caller still waits on it.
    auto server = std::make_unique<FakeElevenLabs>();
    ScopedEnv env("QUORLIN_ELEVENLABS_BASE_URL", server->base_url());
    server->set_delay(std::chrono::milliseconds(100));
    auto audio = speak("Hello there");
    ASSERT_TRUE(audio.has_value()) << audio.error();
    // The default answer splits Hello there into two words.
    EXPECT_EQ(audio->words.size(), 2u);

    // A request held for an hour: destroying the server must not wait for it.
    server->set_delay(std::chrono::hours(1));
    std::thread caller([] { (void)speak("Held"); });
    // Two recorded requests mean the held one has arrived and is being delayed.
    while (server->requests().size() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Destruction releases the hour-long delay early, so the caller's request ends and join
    // returns.
    server.reset();
    caller.join();
}
