// labels: unit concurrency
// timeout: 180
// The rewrite route and the two rewrite-and-speak paths end to end: loopback
// stand-ins for the Anthropic and ElevenLabs APIs, real MP3 audio and SDL's
// dummy audio driver (real pace, no sound server needed).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "commands.h"
#include "config.h"
#include "llm_rewriter.h"
#include "playback.h"
#include "rewrite_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_elevenlabs.h"
#include "support/paths.h"
#include "support/stderr_capture.h"
#include "support/test_deadline.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DummyDriver : public testing::Environment {
public:
    void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 1); }
};
testing::Environment* const dummy_driver = testing::AddGlobalTestEnvironment(new DummyDriver);

std::string const elevenlabs_key = "el-test-key-0123456789";
std::string const anthropic_key = "sk-ant-test-key-0123456789";

// Half a second of real MP3: the first quarter of the two-second tone.
std::string short_mp3()
{
    auto mp3 = test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3"));
    return mp3.substr(0, mp3.size() / 4);
}

// A cleaned diagram text of exactly `bytes` bytes.
std::string diagram_text(std::size_t bytes, std::string const& tag = "")
{
    std::string text = "Client " + tag + " \xE2\x94\x80\xE2\x94\x80 Server";
    while (text.size() < bytes)
        text += bytes - text.size() >= 2 ? " x" : "x";
    return text;
}

// `limit` is for a quiet machine; the deadline factor stretches it.
template<typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s)
{
    auto const deadline = Clock::now() + test_deadline(limit);
    while (Clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return predicate();
}

// Holds answers back until the test lets them go.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open { false };
};

class RewritePaths : public testing::Test {
protected:
    RewritePaths()
        : tts(short_mp3())
        , tts_url("QUORLIN_ELEVENLABS_BASE_URL", tts.base_url())
        , anthropic_url("QUORLIN_ANTHROPIC_BASE_URL", anthropic.base_url())
        , ctx(make_speech_context(config(), "Ready"))
    {
        // Every request is time-stamped and may be held back by a gate.
        tts.set_responder([this](FakeElevenLabs::Request const& request) {
            std::string const text = request_text(request);
            std::shared_ptr<Gate> gate;
            {
                std::lock_guard lock(m_mutex);
                m_tts_log.push_back({ text, Clock::now() });
                if (m_tts_gate && text == m_gated_text)
                    gate = m_tts_gate;
            }
            if (gate)
                gate->wait();
            return FakeElevenLabs::Response { 200,
                FakeElevenLabs::default_body(text, tts.audio(), tts.audio_seconds()) };
        });
    }

    void TearDown() override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_tts_gate)
                m_tts_gate->open();
        }
        stop();
        // No rewrite or speech thread may outlive the servers it talks to:
        // each holds a handle to the current-sink slot.
        EXPECT_TRUE(eventually([&] { return ctx.current_sink.use_count() == 1; }, 30s)) << "a thread never ended";
    }

    static Config config()
    {
        Config c = default_config();
        c.api_key = elevenlabs_key;
        c.llm_rewriter.enabled = true;
        c.llm_rewriter.anthropic_api_key = anthropic_key;
        return c;
    }

    static std::string request_text(FakeElevenLabs::Request const& request)
    {
        auto json = nlohmann::json::parse(request.body, nullptr, false);
        return json.is_object() && json.contains("text") && json["text"].is_string() ? json["text"].get<std::string>()
                                                                                     : std::string();
    }

    struct TtsRequest {
        std::string text;
        Clock::time_point at;
    };

    std::vector<TtsRequest> tts_log()
    {
        std::lock_guard lock(m_mutex);
        return m_tts_log;
    }

    std::vector<std::string> tts_texts()
    {
        std::vector<std::string> texts;
        for (auto const& r : tts_log())
            texts.push_back(r.text);
        return texts;
    }

    void gate_tts(std::string text, std::shared_ptr<Gate> gate)
    {
        std::lock_guard lock(m_mutex);
        m_gated_text = std::move(text);
        m_tts_gate = std::move(gate);
    }

    // What the worker does with a cleaned clipboard item (display text, then
    // the route, else plain speech).
    bool route(std::string const& text, ItemSource source = ItemSource::Clipboard)
    {
        ctx.display_text->with_locked([&](std::string& d) { d = text; });
        return try_rewrite_route(ctx, text, source);
    }

    // What the speech worker does with a newer item that is not rewritten.
    void speak_newer(std::string const& text)
    {
        ctx.display_text->with_locked([&](std::string& d) { d = text; });
        start_speaking(text, elevenlabs_key, ctx.voice_id, ctx.model_id, ctx.speed, ctx.stability,
            ctx.similarity_boost, ctx.speaking, ctx.current_sink, ctx.status_text, ctx.generation, ctx.playback_start,
            ctx.pause_started, ctx.word_timings, ctx.current_guard);
    }

    // The stop command.
    void stop()
    {
        stop_current_audio(ctx.speaking, ctx.current_sink);
        ctx.status_text->with_locked([](std::string& s) { s = "Speech stopped"; });
    }

    bool idle(std::chrono::milliseconds limit = 20s)
    {
        return eventually([&] { return !ctx.speaking->load(); }, limit);
    }

    // The rewrite and speech threads still running: each holds a handle to
    // the current-sink slot, as does the fixture.
    long live_threads() const { return ctx.current_sink.use_count() - 1; }

    std::string status() { return ctx.status_text->with_locked([](std::string& s) { return s; }); }
    std::string display() { return ctx.display_text->with_locked([](std::string& s) { return s; }); }
    std::size_t word_count() { return ctx.word_timings->with_locked([](auto& w) { return w.size(); }); }

    FakeElevenLabs tts;
    FakeAnthropic anthropic;
    ScopedEnv tts_url;
    ScopedEnv anthropic_url;
    SpeechContext ctx;

private:
    std::mutex m_mutex;
    std::vector<TtsRequest> m_tts_log;
    std::string m_gated_text;
    std::shared_ptr<Gate> m_tts_gate;
};

std::vector<std::string> const two_sentences = { "The client sends a request to the server. ",
    "The server answers with the data it holds." };

TEST_F(RewritePaths, ByteLengthChoosesThePath)
{
    struct Case {
        std::size_t bytes;
        std::vector<std::string> spoken;
        std::string shown;
    };
    Case const cases[] = {
        { 499, { "The client sends a request to the server. The server answers with the data it holds." },
            "The client sends a request to the server. The server answers with the data it holds." },
        { 500, { "The client sends a request to the server.", "The server answers with the data it holds." },
            "The client sends a request to the server. The server answers with the data it holds." },
    };
    anthropic.set_script(FakeAnthropic::answer(two_sentences, 50ms));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::size_t const before = tts_texts().size();
        std::string const text = diagram_text(c.bytes, std::to_string(c.bytes));
        ASSERT_TRUE(route(text));
        ASSERT_TRUE(idle());
        auto texts = tts_texts();
        EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<long>(before), texts.end()), c.spoken);
        EXPECT_EQ(display(), c.shown);
        EXPECT_EQ(status(), "Done speaking");
        EXPECT_EQ(nlohmann::json::parse(anthropic.requests().back().body)["messages"][0]["content"], text);
    }
}

TEST_F(RewritePaths, StreamedSentencesAreSpokenWhileTheStreamIsOpen)
{
    auto script = FakeAnthropic::answer(
        { "The first sentence of the rewrite. ", "The second sentence of the rewrite. ", "The last one." });
    // The second and third pieces are held back until the sentence before
    // them has been asked for. A client that waited for the whole stream
    // would keep them held until the deadline, and they would go out late.
    auto const give_up = Clock::now() + test_deadline(10s);
    auto const late = std::make_shared<std::atomic<bool>>(false);
    for (std::size_t piece : { 2u, 3u }) {
        script.chunks[piece].held_until = [this, give_up, late, asked = piece - 1] {
            if (tts.requests().size() >= asked)
                return true;
            if (Clock::now() < give_up)
                return false;
            *late = true;
            return true;
        };
    }
    anthropic.set_script(script);
    ASSERT_TRUE(route(diagram_text(600)));
    ASSERT_TRUE(eventually([&] { return status() == "Speaking (rewritten)..."; }, 10s));
    ASSERT_TRUE(idle(20s));
    EXPECT_FALSE(*late) << "a sentence was not asked for while the stream was open";
    EXPECT_EQ(tts_texts(),
        (std::vector<std::string> {
            "The first sentence of the rewrite.", "The second sentence of the rewrite.", "The last one." }));
    EXPECT_EQ(display(), "The first sentence of the rewrite. The second sentence of the rewrite. The last one.");
    EXPECT_EQ(status(), "Done speaking");
}

TEST_F(RewritePaths, FailureFallsBackToTheTextAsItCameIn)
{
    FakeAnthropic::Script cut = FakeAnthropic::answer(
        { "The client sends a request to the server. ", "The server answers with the data it holds. " }, 100ms);
    cut.chunks.pop_back();
    cut.ending = FakeAnthropic::Ending::Disconnect;
    struct Case {
        std::size_t bytes;
        FakeAnthropic::Script script;
        char const* line; // the start of the diagnostic line
        std::size_t spoken_before;
    };
    Case const cases[] = {
        { 600, cut, "speak_chunked: rewrite failed (anthropic http error: ", 2 },
        { 200, FakeAnthropic::Script { 500, { { R"({"type":"error","error":{"type":"api_error"}})", {} } } },
            "speak_rewritten_full: rewrite failed (anthropic http error: status 500: "
            "{\"type\":\"error\",\"error\":{\"type\":\"api_error\"}}), falling back\n",
            0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        anthropic.set_script(c.script);
        std::size_t const before = tts_texts().size();
        std::string const text = diagram_text(c.bytes, "fallback");
        StderrCapture capture;
        ASSERT_TRUE(route(text));
        ASSERT_TRUE(eventually([&] { return tts_texts().size() == before + c.spoken_before + 1; }));
        ASSERT_TRUE(idle());
        std::string const logged = capture.take();
        EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
        EXPECT_NE(logged.find("), falling back\n"), std::string::npos) << logged;
        auto const texts = tts_texts();
        EXPECT_EQ(texts.back(), text);
        EXPECT_EQ(display(), text);
        EXPECT_EQ(status(), "Done speaking");
        // The words are those of the text as it came in, one per word.
        EXPECT_EQ(word_count(), static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ') + 1));
        EXPECT_EQ(logged.find(anthropic_key), std::string::npos);
    }
}

TEST_F(RewritePaths, StopWhileRewritingCancels)
{
    for (std::size_t const bytes : { 120u, 700u }) {
        SCOPED_TRACE(bytes);
        FakeAnthropic::Script slow = FakeAnthropic::answer(
            { "The first sentence of the rewrite. ", "The second sentence of the rewrite. " }, 800ms);
        anthropic.set_script(slow);
        std::size_t const requests_before = anthropic.requests().size();
        std::size_t const spoken_before = tts_texts().size();
        std::string const text = diagram_text(bytes, "stopped");
        ASSERT_TRUE(route(text));
        ASSERT_TRUE(eventually([&] { return anthropic.chunks_sent_at(requests_before).size() >= 2; }));
        // The streamed path has its first sentence under way before the stop.
        bool const streamed = bytes >= 500;
        if (streamed) {
            ASSERT_TRUE(eventually([&] { return tts_texts().size() == spoken_before + 1; }));
        }
        stop();
        ASSERT_TRUE(eventually([&] { return status() == "Rewrite cancelled"; }, 5s)) << status();
        EXPECT_FALSE(ctx.speaking->load());
        ASSERT_TRUE(eventually([&] { return live_threads() == 0; }, 20s)) << "a thread never ended";
        // The single-shot path spoke nothing; the streamed one only the
        // sentence that was already under way.
        EXPECT_EQ(tts_texts().size(), spoken_before + (streamed ? 1 : 0));
        if (bytes < 500) {
            EXPECT_EQ(display(), text);
        }
        EXPECT_EQ(status(), "Rewrite cancelled");
    }
}

TEST_F(RewritePaths, RepeatedTextIsSpokenFromTheCache)
{
    anthropic.set_script(FakeAnthropic::answer({ "The whole diagram in one sentence. " }));
    std::string const text = diagram_text(150, "cached");
    ASSERT_TRUE(route(text));
    ASSERT_TRUE(idle());
    ASSERT_EQ(anthropic.requests().size(), 1u);

    ASSERT_TRUE(route(text));
    EXPECT_EQ(display(), "The whole diagram in one sentence. ");
    EXPECT_TRUE(ctx.speaking->load());
    ASSERT_TRUE(idle());
    EXPECT_EQ(anthropic.requests().size(), 1u);
    EXPECT_EQ(tts_texts(),
        (std::vector<std::string> { "The whole diagram in one sentence.", "The whole diagram in one sentence. " }));

    // Another model is another key: rewritten again.
    ctx.llm_rewriter.model = "claude-other";
    ASSERT_TRUE(route(text));
    ASSERT_TRUE(idle());
    EXPECT_EQ(anthropic.requests().size(), 2u);
}

TEST_F(RewritePaths, RouteGatesAndTriggers)
{
    std::string const arrow = "\xE2\x86\x92"; // U+2192
    std::string const eight_thousand = arrow + std::string(7999, 'x');
    struct Case {
        char const* name;
        std::string text;
        std::function<void(SpeechContext&)> set_up;
        ItemSource source;
        bool rewritten;
    };
    Case const cases[] = {
        { "rightwards arrow", "a " + arrow + " b", {}, ItemSource::Clipboard, true },
        { "rightwards double arrow", "a \xE2\x87\x92 b", {}, ItemSource::Clipboard, true },
        { "heavy horizontal", "a \xE2\x94\x81 b", {}, ItemSource::Clipboard, true },
        // The edges of both blocks, and their neighbours outside them.
        { "first arrow U+2190", "a \xE2\x86\x90 b", {}, ItemSource::Clipboard, true },
        { "last arrow U+21FF", "a \xE2\x87\xBF b", {}, ItemSource::Clipboard, true },
        { "first box drawing U+2500", "a \xE2\x94\x80 b", {}, ItemSource::Clipboard, true },
        { "last box drawing U+257F", "a \xE2\x95\xBF b", {}, ItemSource::Clipboard, true },
        { "U+218F before the arrows", "a \xE2\x86\x8F b", {}, ItemSource::Clipboard, false },
        { "U+2200 after the arrows", "a \xE2\x88\x80 b", {}, ItemSource::Clipboard, false },
        { "U+24FF before the box drawings", "a \xE2\x93\xBF b", {}, ItemSource::Clipboard, false },
        { "U+2580 after the box drawings", "a \xE2\x96\x80 b", {}, ItemSource::Clipboard, false },
        { "long rightwards arrow", "a \xE2\x9F\xB6 b", {}, ItemSource::Clipboard, false },
        { "full block", "a \xE2\x96\x88 b", {}, ItemSource::Clipboard, false },
        { "em dash", "a \xE2\x80\x94 b", {}, ItemSource::Clipboard, false },
        { "ASCII diagram", "+---+ | a | +---+ --> b", {}, ItemSource::Clipboard, false },
        { "three backticks in brackets", "see [```] here", {}, ItemSource::Clipboard, false },
        { "expression tags force it", "plain words", [](SpeechContext& c) { c.llm_rewriter.inject_expression_tags = true; },
            ItemSource::Clipboard, true },
        { "pirate mode forces it", "plain words", [](SpeechContext& c) { c.llm_rewriter.pirate_mode = true; },
            ItemSource::Clipboard, true },
        { "direct channel bypasses, even for a pirate", "a " + arrow + " b",
            [](SpeechContext& c) {
                c.bypass_rewriter = true;
                c.llm_rewriter.pirate_mode = true;
            },
            ItemSource::DirectChannel, false },
        { "clipboard ignores the bypass", "a " + arrow + " b", [](SpeechContext& c) { c.bypass_rewriter = true; },
            ItemSource::Clipboard, true },
        { "direct channel without the bypass", "a " + arrow + " b", {}, ItemSource::DirectChannel, true },
        { "stage off", "a " + arrow + " b", [](SpeechContext& c) { c.llm_rewriter.enabled = false; },
            ItemSource::Clipboard, false },
        { "no Anthropic key", "a " + arrow + " b", [](SpeechContext& c) { c.llm_rewriter.anthropic_api_key.reset(); },
            ItemSource::Clipboard, false },
        { "exactly 8000 characters", eight_thousand, {}, ItemSource::Clipboard, true },
        { "8001 characters", eight_thousand + "y", {}, ItemSource::Clipboard, false },
    };
    anthropic.set_script(FakeAnthropic::answer({ "Short rewrite here." }));
    LlmRewriter const pristine = ctx.llm_rewriter;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.llm_rewriter = pristine;
        ctx.bypass_rewriter = false;
        ctx.rewrite_cache = std::make_shared<RewriteCache>(64);
        if (c.set_up)
            c.set_up(ctx);
        ctx.status_text->with_locked([](std::string& s) { s = "Ready"; });
        std::size_t const requests_before = anthropic.requests().size();
        EXPECT_EQ(route(c.text, c.source), c.rewritten);
        if (c.rewritten) {
            ASSERT_TRUE(idle());
            EXPECT_EQ(anthropic.requests().size(), requests_before + 1);
        } else {
            // Declined silently: no status, nothing spoken.
            EXPECT_EQ(status(), "Ready");
            EXPECT_FALSE(ctx.speaking->load());
            EXPECT_EQ(anthropic.requests().size(), requests_before);
        }
    }
}

TEST_F(RewritePaths, EmptyRewriteFallsBack)
{
    anthropic.set_script(FakeAnthropic::answer({ "  \n", " " }));
    std::string const text = diagram_text(600, "blank");
    StderrCapture capture;
    ASSERT_TRUE(route(text));
    ASSERT_TRUE(eventually([&] { return !tts_texts().empty(); }));
    ASSERT_TRUE(idle());
    std::string const logged = capture.take();
    EXPECT_NE(logged.find("speak_chunked: rewrite failed (anthropic parse error: empty rewrite body), falling back\n"),
        std::string::npos)
        << logged;
    EXPECT_EQ(tts_texts(), std::vector<std::string> { text });
}

// ---------------------------------------------------------------------------
// Races between items

// A speech thread of the previous item that is still finishing after a stop
// must leave a single-shot rewrite that started after it alone.
TEST_F(RewritePaths, StaleSpeechThreadLeavesALaterSingleShotRewriteAlone)
{
    auto gate = std::make_shared<Gate>();
    gate_tts("the previous item", gate);
    speak_newer("the previous item");
    ASSERT_TRUE(eventually([&] { return tts_texts().size() == 1; }));
    stop();

    FakeAnthropic::Script slow = FakeAnthropic::answer({ "The rewrite of the new item." });
    slow.head_delay = 1500ms;
    anthropic.set_script(slow);
    StderrCapture capture;
    ASSERT_TRUE(route(diagram_text(100, "new")));
    ASSERT_TRUE(eventually([&] { return !anthropic.requests().empty(); }));

    // The old answer arrives now; half a second of its audio would play.
    gate->open();
    // The old thread finds itself superseded and leaves the rewrite alone.
    ASSERT_TRUE(eventually([&] { return capture.peek().find("TTS generation 1 superseded, skipping\n") != std::string::npos; }))
        << "the old answer was never dealt with";
    EXPECT_TRUE(ctx.speaking->load());
    EXPECT_EQ(status(), "Rewriter: contacting Anthropic...");

    ASSERT_TRUE(eventually([&] { return tts_texts().size() == 2; }, 5s));
    ASSERT_TRUE(idle());
    std::string const logged = capture.take();
    EXPECT_NE(logged.find("TTS generation 1 superseded, skipping\n"), std::string::npos) << logged;
    EXPECT_EQ(tts_texts(), (std::vector<std::string> { "the previous item", "The rewrite of the new item." }));
    EXPECT_EQ(status(), "Done speaking");
}

// A rewrite whose item was stopped and followed by a newer one must not
// write over the newer item, whatever its own outcome.
TEST_F(RewritePaths, StoppedAndSupersededRewriteLeavesTheNewerItemAlone)
{
    struct Case {
        char const* name;
        std::size_t bytes;
        FakeAnthropic::Script script;
    };
    FakeAnthropic::Script success = FakeAnthropic::answer(two_sentences);
    FakeAnthropic::Script failure { 500, { { "overloaded", {} } } };
    success.head_delay = failure.head_delay = 700ms;
    Case const cases[] = {
        { "single-shot, rewrite succeeds", 150, success },
        { "single-shot, rewrite fails", 150, failure },
        { "streamed, rewrite succeeds", 600, success },
        { "streamed, rewrite fails", 600, failure },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        anthropic.set_script(c.script);
        std::size_t const requests_before = anthropic.requests().size();
        std::size_t const spoken_before = tts_texts().size();
        StderrCapture quiet;
        ASSERT_TRUE(route(diagram_text(c.bytes, c.name)));
        ASSERT_TRUE(eventually([&] { return anthropic.requests().size() > requests_before; }));
        stop();

        // The newer item is still waiting for its audio when the old
        // rewrite ends.
        auto gate = std::make_shared<Gate>();
        std::string const newer = std::string("the newer item ") + c.name;
        gate_tts(newer, gate);
        speak_newer(newer);
        ASSERT_TRUE(eventually([&] { return anthropic.answer_ended_at(requests_before).has_value(); }, 5s));
        // Only the newer item's speech thread, held at its gate, is left.
        ASSERT_TRUE(eventually([&] { return live_threads() == 1; })) << "the old rewrite never ended";

        auto texts = tts_texts();
        EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<long>(spoken_before), texts.end()),
            std::vector<std::string> { newer });
        EXPECT_EQ(display(), newer);
        EXPECT_EQ(status(), "Speaking...");
        EXPECT_TRUE(ctx.speaking->load());

        gate->open();
        ASSERT_TRUE(idle());
        EXPECT_EQ(status(), "Done speaking");
        quiet.take();
    }
}

// A stream whose every sentence was spoken before a stop, and that ends
// successfully only after a newer item has started: its ending belongs to
// the newer item, whose status and flag it leaves alone.
TEST_F(RewritePaths, StreamEndingAfterANewerItemStartedLeavesItAlone)
{
    FakeAnthropic::Script script = FakeAnthropic::answer(
        { "The client sends a request to the server. ", "The server answers with the data it holds. " });
    // The last sentence is followed by a long silence before the stream ends.
    script.chunks[script.chunks.size() - 2].pause_after = 1500ms;
    anthropic.set_script(script);
    // The newer item waits for its audio until the stale stream has gone
    // (the dummy driver serves one device at a time, and the stream holds
    // its own until it ends).
    std::string const newer = "the newer item";
    auto gate = std::make_shared<Gate>();
    gate_tts(newer, gate);

    ASSERT_TRUE(route(diagram_text(600, "stale at its end")));
    // Both sentences have been spoken (eight words each) and the stream is
    // still open.
    ASSERT_TRUE(eventually([&] { return word_count() == 16; }));
    ASSERT_FALSE(anthropic.answer_ended_at(0).has_value());
    stop();
    speak_newer(newer);

    // The stream ends; its thread is gone once only the newer speech thread
    // holds a handle to the sink slot beside the context.
    ASSERT_TRUE(eventually([&] { return anthropic.answer_ended_at(0).has_value(); }));
    ASSERT_TRUE(eventually([&] { return ctx.current_sink.use_count() == 2; }, 20s)) << "the stream never ended";
    EXPECT_EQ(status(), "Speaking...");
    EXPECT_TRUE(ctx.speaking->load());
    EXPECT_EQ(display(), newer);
    EXPECT_EQ(word_count(), 0u);

    gate->open();
    ASSERT_TRUE(idle());
    EXPECT_EQ(status(), "Done speaking");
    EXPECT_EQ(tts_texts(), (std::vector<std::string> { "The client sends a request to the server.",
                               "The server answers with the data it holds.", newer }));
}

// A stop while a sentence's speech request is under way cancels the stream
// when that answer comes back: nothing more is spoken, the text as it came
// in is never asked for.
TEST_F(RewritePaths, StopWhileASentenceIsSynthesizedCancels)
{
    anthropic.set_script(FakeAnthropic::answer({ "The client sends a request to the server. ",
        "The server answers with the data it holds. ", "The client reads the answer. " }, 200ms));
    auto gate = std::make_shared<Gate>();
    gate_tts("The server answers with the data it holds.", gate);
    StderrCapture capture;
    std::string const text = diagram_text(600, "stopped in flight");
    ASSERT_TRUE(route(text));
    ASSERT_TRUE(eventually([&] { return tts_texts().size() == 2; }));
    stop();
    gate->open();
    ASSERT_TRUE(eventually([&] { return ctx.current_sink.use_count() == 1; }, 20s)) << "the stream never ended";
    EXPECT_EQ(status(), "Rewrite cancelled");
    EXPECT_FALSE(ctx.speaking->load());
    EXPECT_EQ(tts_texts(), (std::vector<std::string> { "The client sends a request to the server.",
                               "The server answers with the data it holds." }));
    std::string const logged = capture.take();
    EXPECT_EQ(logged.find("falling back"), std::string::npos) << logged;
}

// A pause pressed while the stream waits for its first sentence holds that
// sentence on the paused sink, and the word position counts from the
// resume: no time before the first sound is taken as played.
TEST_F(RewritePaths, PauseBeforeTheFirstSentenceCountsWordsFromTheResume)
{
    // The commands' view shares the context's handles; it goes before the
    // threads are counted at the end.
    std::optional<AppState> commands(make_app_state(
        ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}), std::make_shared<std::atomic<bool>>(true)));
    FakeAnthropic::Script late = FakeAnthropic::answer({ "The client sends a request to the server. " });
    late.head_delay = 800ms;
    anthropic.set_script(late);
    ASSERT_TRUE(route(diagram_text(600, "paused")));
    ASSERT_TRUE(eventually([&] { return ctx.current_sink->with_locked([](auto& sink) { return sink.has_value(); }); }));
    ASSERT_TRUE(toggle_pause(*commands));
    ASSERT_TRUE(eventually([&] { return word_count() == 8; })) << "the first sentence never came";

    // Longer than the sentence's half second of audio.
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(ctx.speaking->load()) << "the sentence played while paused";
    auto const words = ctx.word_timings->with_locked([](auto& w) { return w; });
    EXPECT_EQ(current_word_index(ctx.playback_start, ctx.pause_started, words), 0u);

    auto const resumed = Clock::now();
    EXPECT_FALSE(toggle_pause(*commands));
    auto const resume_done = Clock::now();
    auto const start_after = ctx.playback_start->with_locked([](auto& start) { return start; });
    ASSERT_TRUE(start_after.has_value());
    // The playback start lands on the resume, where the sound begins.
    EXPECT_GE(*start_after, resumed);
    EXPECT_LE(*start_after, resume_done) << "the words run "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(*start_after - resume_done).count()
                                         << " ms behind the audio";
    EXPECT_EQ(current_word_index(ctx.playback_start, ctx.pause_started, words), 0u);
    commands.reset();
    ASSERT_TRUE(idle());
    EXPECT_EQ(status(), "Done speaking");
}

// The speech worker takes the next item as soon as it sees the speaking
// flag clear; between a finished rewrite and its speech it must never be.
// (The streamed path's fallback hands over the same way.)
TEST_F(RewritePaths, HandOverToSpeechNeverShowsTheFlagClear)
{
    anthropic.set_script(FakeAnthropic::answer({ "The rewritten text is here." }, 300ms));
    StderrCapture quiet;
    ASSERT_TRUE(route(diagram_text(150, "handover")));
    ASSERT_TRUE(eventually([&] { return anthropic.chunks_sent_at(0).size() >= 2; }));

    // Another thread holds the published-sink slot across the end of the
    // stream, which the hand-over waits for: any moment of a clear flag
    // around it is stretched to that hold.
    std::thread holder([&] { ctx.current_sink->with_locked([&](auto&) { std::this_thread::sleep_for(600ms); }); });
    bool seen_clear = false;
    auto const until = Clock::now() + test_deadline(3s);
    while (Clock::now() < until && tts_texts().empty()) {
        if (!ctx.speaking->load())
            seen_clear = true;
    }
    holder.join();
    EXPECT_FALSE(seen_clear) << "the worker could have taken the next item";
    EXPECT_EQ(tts_texts(), std::vector<std::string> { "The rewritten text is here." });
    ASSERT_TRUE(idle());
    quiet.take();
}

}
