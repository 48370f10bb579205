// labels: unit concurrency
// timeout: 180
// Speaking and playback against a loopback ElevenLabs stand-in, real MP3
// audio and SDL's dummy audio driver (real pace, no sound server needed).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "commands.h"
#include "config.h"
#include "platform/audio.h"
#include "playback.h"
#include "scheduler.h"
#include "support/fake_elevenlabs.h"
#include "support/paths.h"
#include "support/stderr_capture.h"
#include "support/test_deadline.h"
#include "util/base64.h"

namespace {

using namespace std::chrono_literals;

// Selects SDL's dummy audio driver before any test runs, so playback keeps real pace without a
// sound server; the death tests change the variable inside their child.
class DummyDriver : public testing::Environment {
public:
    void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 1); }
};
// Registering at static initialisation hands the environment to gtest, which owns it from then on.
testing::Environment* const dummy_driver = testing::AddGlobalTestEnvironment(new DummyDriver);

// A recognisable key, so the log can be searched for it.
std::string const api_key = "sk-test-0123456789";

// Half a second of real MP3: the first quarter of the two-second tone.
std::string short_mp3()
{
    // A quarter of the bytes of the two-second file gives about half a second of audio.
    auto mp3 = test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3"));
    return mp3.substr(0, mp3.size() / 4);
}

std::string long_mp3() { return test_paths::read_file(test_paths::fixture("speech10s.mp3")); }

std::string request_text(FakeElevenLabs::Request const& request)
{
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the text
    // comes back empty.
    auto json = nlohmann::json::parse(request.body, nullptr, false);
    return json.is_object() && json.contains("text") && json["text"].is_string() ? json["text"].get<std::string>()
                                                                                 : std::string();
}

// A response carrying `mp3` and words starting at the given seconds, the
// audio lasting `end_seconds`.
std::string body_with_words(
    std::string_view mp3, std::vector<std::pair<std::string, double>> const& words, double end_seconds)
{
    nlohmann::json characters = nlohmann::json::array();
    nlohmann::json starts = nlohmann::json::array();
    nlohmann::json ends = nlohmann::json::array();
    // One entry per character: a word's letters start at the word's time and end at end_seconds,
    // and the space before each later word starts and ends at that word's time. For
    // {one,0.0},{two,0.3} the starts are 0,0,0,0.3,0.3,0.3,0.3.
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (w > 0) {
            characters.push_back(" ");
            starts.push_back(words[w].second);
            ends.push_back(words[w].second);
        }
        for (char c : words[w].first) {
            characters.push_back(std::string(1, c));
            starts.push_back(words[w].second);
            ends.push_back(end_seconds);
        }
    }
    nlohmann::json body;
    body["audio_base64"] = base64::encode(mp3);
    // With no words the alignment key is left out altogether, the answer
    // AnswerWithoutWordsStillPlays needs.
    if (!words.empty()) {
        body["alignment"] = { { "characters", characters }, { "character_start_times_seconds", starts },
            { "character_end_times_seconds", ends } };
    }
    return body.dump();
}

// Holds answers back until the test lets them go.
class Gate {
public:
    // The predicate form returns at once for a gate opened before the wait, and rides out spurious
    // wakeups.
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }
    // The flag is set under the lock and the notify comes after it. An open gate stays open, so
    // later waits pass straight through.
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

// Polls every 2 ms until the predicate holds or the stretched limit passes, then checks once more
// so a condition that came true during the last sleep still counts.
template<typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s)
{
    // `limit` is for a quiet machine; the deadline factor stretches it.
    auto const deadline = std::chrono::steady_clock::now() + test_deadline(limit);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return predicate();
}

// Throws from inside with_locked so that the guarded value is left with an abandoned lock; the
// exception is swallowed here, and only that state remains for the test.
template<typename T>
void poison(Guarded<T>& guarded)
{
    try {
        guarded.with_locked([](T&) { throw std::runtime_error("holder failed"); });
    } catch (std::runtime_error const&) {
    }
}

// Stands in for the session bus helper that SDL's once-per-process start-up
// has libdbus launch when no session bus is named: libdbus reads the
// helper's answer until its pipe closes. Stalled, the stand-in keeps the
// pipe open, as the forked child does when it gets stuck before it starts
// the helper; otherwise it ends at once with no answer.
class SessionBusHelper {
public:
    SessionBusHelper()
        : m_dir(test_paths::make_temp_dir("quorlin-bus-helper"))
    {
        auto const release = m_dir / "release";
        // The FIFO is what a stalled script waits on; release writes to it.
        mkfifo(release.c_str(), 0600);
        {
            std::ofstream script(m_dir / "dbus-launch");
            // The script blocks only while the stall file exists, opening the FIFO read-write with
            // <> so the open does not wait for a writer, and -t 120 bounds the stall. Without the
            // file it exits 1 at once.
            script << "#!/bin/bash\nif [ -e '" << (m_dir / "stall").string() << "' ]; then read -r -t 120 line <>'"
                   << release.string() << "'; fi\nexit 1\n";
        }
        std::filesystem::permissions(m_dir / "dbus-launch", std::filesystem::perms::owner_all);
        char const* path = std::getenv("PATH");
        setenv("PATH", (m_dir.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        // With no bus address and the runtime folder pointed at the empty temp folder, libdbus has
        // nothing to connect to and turns to the helper.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // No bus socket in the runtime folder either; libdbus launches its
        // helper only for an X display, which the helper never talks to.
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
        // The last argument 0 keeps a DISPLAY that is already set.
        setenv("DISPLAY", ":0", 0);
    }

    // An installed dbus-launch is launched before the one in PATH.
    static bool stands_in() { return !std::filesystem::exists("/usr/bin/dbus-launch"); }

    // Only launches after this call stall; earlier ones exit at once.
    void stall() { std::ofstream(m_dir / "stall").put('\n'); }

    // Lets a stalled stand-in end, and removes its folder.
    void release()
    {
        // A non-blocking write-only open succeeds only while the script holds the FIFO open for
        // reading; otherwise it fails and nothing is written. The newline ends the script's read.
        int const fd = open((m_dir / "release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] auto const written = write(fd, "\n", 1);
            close(fd);
        }
        std::error_code ignored;
        // Errors are ignored, so release also works when the folder is already gone.
        std::filesystem::remove_all(m_dir, ignored);
    }

private:
    std::filesystem::path m_dir;
};

class Speaking : public testing::Test {
protected:
    // Members start in declaration order: the server first, then its URL exported through
    // ScopedEnv, and only then the context. The mp3 given becomes server.audio().
    explicit Speaking(std::string mp3 = short_mp3())
        : server(std::move(mp3))
        , base_url("QUORLIN_ELEVENLABS_BASE_URL", server.base_url())
        , ctx(make_speech_context(default_config(), "Ready"))
    {
    }

    // Gates open first so blocked responders answer, and the audio stops so a playing thread ends
    // early. Only then are threads waited for, so none outlives the server destroyed after this.
    void TearDown() override
    {
        for (auto& gate : gates)
            gate->open();
        stop_current_audio(ctx.speaking, ctx.current_sink);
        // No speech thread may outlive the server it talks to.
        EXPECT_TRUE(eventually([&] { return live_threads() == 0; }, 20s)) << "a speech thread never ended";
    }

    std::shared_ptr<Gate> new_gate() { return gates.emplace_back(std::make_shared<Gate>()); }

    // Forwards the context's settings and shared handles. Each call counts the generation up by
    // one, as StartResetsThePreviousSpeechAndRaisesTheFlag checks.
    void start(std::string text)
    {
        start_speaking(std::move(text), api_key, ctx.voice_id, ctx.model_id, ctx.speed, ctx.stability,
            ctx.similarity_boost, ctx.speaking, ctx.current_sink, ctx.status_text, ctx.generation,
            ctx.playback_start, ctx.pause_started, ctx.word_timings, ctx.current_guard);
    }

    // Every speech thread holds one handle to the current-sink slot; the
    // context holds the other (the tests themselves never copy it).
    long live_threads() const { return ctx.current_sink.use_count() - 1; }
    // True once every speech thread has released its sink handle.
    bool threads_end() { return eventually([&] { return live_threads() == 0; }); }

    std::string status() { return ctx.status_text->with_locked([](std::string& s) { return s; }); }
    std::vector<WordTiming> words() { return ctx.word_timings->with_locked([](auto& w) { return w; }); }
    std::vector<std::string> word_texts()
    {
        std::vector<std::string> out;
        for (auto const& w : words())
            out.push_back(w.word);
        return out;
    }
    bool has_start() { return ctx.playback_start->with_locked([](auto& s) { return s.has_value(); }); }
    bool has_sink() { return ctx.current_sink->with_locked([](auto& s) { return s.has_value(); }); }
    // Playback counts as begun only once both the sink and the start time are published. Each
    // reader above copies its value out under the lock, so no lock is held across an assertion.
    bool playing() { return has_sink() && has_start(); }

    FakeElevenLabs server;
    ScopedEnv base_url;
    SpeechContext ctx;
    // Kept so TearDown can open any gate a failed test left shut.
    std::vector<std::shared_ptr<Gate>> gates;
};

// Serves the longer speech file, so playback is still running when a test stops or supersedes it.
class SpeakingLong : public Speaking {
protected:
    SpeakingLong()
        : Speaking(long_mp3())
    {
    }
};

TEST_F(Speaking, StartResetsThePreviousSpeechAndRaisesTheFlag)
{
    // A sink still playing from before, old words and an old start.
    auto device = open_default_audio_device();
    ASSERT_TRUE(device.has_value()) << device.error();
    auto old_sink = (*device)->create_sink();
    ASSERT_TRUE(old_sink.has_value());
    (*old_sink)->append(*decode_mp3(long_mp3()));
    // Every slot is given stale state first, so the checks below show which ones start clears and
    // which it leaves alone.
    ctx.current_sink->with_locked([&](auto& s) { s = *old_sink; });
    ctx.word_timings->with_locked([](auto& w) { w = { { "old", 0 } }; });
    ctx.playback_start->with_locked([](auto& s) { s = Clock::now(); });
    ctx.display_text->with_locked([](auto& s) { s = "shown"; });
    ctx.paused->store(true);

    auto gate = new_gate();
    // The gate holds the request open, so the state start leaves behind can be read before any
    // answer arrives.
    server.set_responder([&, gate](auto const& request) {
        gate->wait();
        return FakeElevenLabs::Response { 200, FakeElevenLabs::default_body(request_text(request), server.audio(), 0.5) };
    });
    start("Hello there");

    EXPECT_TRUE(ctx.speaking->load());
    // The first start on a fresh context takes the generation to 1.
    EXPECT_EQ(ctx.generation->load(), 1u);
    EXPECT_EQ(status(), "Speaking...");
    EXPECT_TRUE(words().empty());
    EXPECT_FALSE(has_start());
    EXPECT_FALSE(has_sink());
    // start stopped the sink that was playing, not only unpublished it.
    EXPECT_TRUE((*old_sink)->is_empty()) << "the sink playing before was not stopped";
    // Left for the item handler and the pause command.
    EXPECT_EQ(ctx.display_text->with_locked([](auto& s) { return s; }), "shown");
    EXPECT_TRUE(ctx.paused->load());

    gate->open();
    ASSERT_TRUE(threads_end());
    start("Again");
    EXPECT_EQ(ctx.generation->load(), 2u);
}

TEST_F(Speaking, PlaysToTheEndAndReportsDone)
{
    StderrCapture capture;
    start("Hello there world");
    ASSERT_TRUE(eventually([&] { return playing(); })) << "playback never began";
    EXPECT_TRUE(ctx.speaking->load());
    EXPECT_EQ(status(), "Speaking...");
    EXPECT_EQ(word_texts(), (std::vector<std::string> { "Hello", "there", "world" }));
    ASSERT_TRUE(threads_end());
    auto const log = capture.take();

    EXPECT_EQ(status(), "Done speaking");
    EXPECT_FALSE(ctx.speaking->load());
    EXPECT_FALSE(has_sink());
    EXPECT_FALSE(has_start());
    // The words stay for the page until the next start.
    EXPECT_EQ(words().size(), 3u);
    // text_len=17 is the byte length of "Hello there world". Only the key's length is logged, and
    // the last check makes sure the key itself never is.
    EXPECT_NE(log.find("TTS request: key_len=" + std::to_string(api_key.size()) + ", text_len=17\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Got 3 word timings from API\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(api_key), std::string::npos) << "the key reached the log";
}

TEST_F(Speaking, AnswerWithoutWordsStillPlays)
{
    server.set_response({ 200, body_with_words(server.audio(), {}, 0) });
    StderrCapture capture;
    start("Hello there");
    bool played = false;
    // The audio is short, so the word index is checked inside the poll while the sink is still
    // published.
    ASSERT_TRUE(eventually([&] {
        if (playing()) {
            played = true;
            // Without word timings there is no current word, even while the sound plays.
            EXPECT_FALSE(current_word_index(ctx.playback_start, ctx.pause_started, words()).has_value());
        }
        return live_threads() == 0;
    }));
    auto const log = capture.take();
    EXPECT_TRUE(played);
    EXPECT_TRUE(words().empty());
    EXPECT_EQ(status(), "Done speaking");
    EXPECT_FALSE(ctx.speaking->load());
    EXPECT_EQ(log.find("word timings"), std::string::npos) << log;
}

TEST_F(SpeakingLong, StopDuringPlaybackEndsTheUtteranceAtOnce)
{
    start("A long text");
    ASSERT_TRUE(eventually([&] { return playing(); }));
    auto const stopped = std::chrono::steady_clock::now();
    // Timing from here: a thread that ends within a second of the stop was ended by it, since the
    // audio lasts far longer.
    stop_current_audio(ctx.speaking, ctx.current_sink);
    EXPECT_FALSE(ctx.speaking->load());
    EXPECT_FALSE(has_sink()) << "stop takes the published sink";
    ASSERT_TRUE(threads_end());
    // Twelve seconds of speech: the thread ended because of the stop, not
    // because the audio ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, test_deadline(1s));
    EXPECT_EQ(status(), "Speech stopped");
    EXPECT_FALSE(ctx.speaking->load());
    EXPECT_FALSE(has_start());
    // Three words come from the default body for "A long text", and the stop leaves them in place.
    EXPECT_EQ(words().size(), 3u) << "the words stay published";
}

TEST_F(Speaking, StopWhileTheRequestRunsStillPublishesTheWords)
{
    auto gate = new_gate();
    server.set_responder([&, gate](auto const& request) {
        gate->wait();
        return FakeElevenLabs::Response { 200, FakeElevenLabs::default_body(request_text(request), server.audio(), 0.5) };
    });
    start("Stopped early");
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    // The stop lands while the responder is blocked, so the thread learns of it only after the
    // answer arrives; that answer's words are still published.
    stop_current_audio(ctx.speaking, ctx.current_sink);
    gate->open();
    ASSERT_TRUE(threads_end());
    EXPECT_EQ(status(), "Speech stopped");
    EXPECT_FALSE(ctx.speaking->load());
    EXPECT_FALSE(has_sink());
    EXPECT_FALSE(has_start());
    EXPECT_EQ(word_texts(), (std::vector<std::string> { "Stopped", "early" }));
}

TEST_F(SpeakingLong, StopDuringTheRequestEndsTheThreadSoonAfterTheAnswer)
{
    // A pause pressed during the request holds the answer's sound, so the
    // answer can never play out: a thread that ends at all was ended by the
    // stop. The commands' view goes before the threads are counted.
    std::optional<AppState> commands(
        make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}), std::make_shared<std::atomic<bool>>(true)));
    auto const deadline = 10s;
    auto gate = new_gate();
    server.set_responder([&, gate](auto const& request) {
        gate->wait();
        return FakeElevenLabs::Response { 200, FakeElevenLabs::default_body(request_text(request), server.audio(), 10) };
    });
    start("Stopped before the answer");
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }, deadline));
    // toggle_pause returns true when it pauses and false when it resumes.
    ASSERT_TRUE(toggle_pause(*commands));
    commands.reset();
    stop_current_audio(ctx.speaking, ctx.current_sink);
    gate->open();
    // The words are published as soon as the answer is in.
    ASSERT_TRUE(eventually([&] { return !words().empty(); }, deadline));
    ASSERT_TRUE(eventually([&] { return live_threads() == 0; }, deadline)) << "the stopped answer was kept";
    EXPECT_EQ(status(), "Speech stopped");
}

// A pause pressed while the request runs holds the answer's sound from its
// first sample, and the word position starts counting only at the resume.
TEST_F(Speaking, PauseDuringTheRequestHoldsTheAnswer)
{
    // The commands' view shares the context's handles; it goes before the
    // threads are counted.
    std::optional<AppState> commands(
        make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}), std::make_shared<std::atomic<bool>>(true)));
    auto gate = new_gate();
    server.set_responder([&, gate](auto const&) {
        gate->wait();
        return FakeElevenLabs::Response { 200, body_with_words(server.audio(), { { "one", 0.0 }, { "two", 0.3 } }, 0.5) };
    });
    start("one two");
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    ASSERT_TRUE(toggle_pause(*commands));
    // Pause time builds up before the answer; the word position must not count it.
    std::this_thread::sleep_for(300ms);
    gate->open();
    ASSERT_TRUE(eventually([&] { return playing(); }));

    // Longer than the whole answer: a held sink keeps its sound.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(ctx.speaking->load()) << "the answer played while paused";
    EXPECT_EQ(status(), "Paused");
    // Still word 0: the pause stopped the clock before any time was counted.
    EXPECT_EQ(current_word_index(ctx.playback_start, ctx.pause_started, words()), 0u);

    auto const resumed = Clock::now();
    EXPECT_FALSE(toggle_pause(*commands));
    // The start is moved onto the resume, so the 300 ms and 1500 ms spent paused count for
    // nothing.
    auto const start_after = ctx.playback_start->with_locked([](auto& s) { return *s; });
    // The playback start lands on the resume: no time played before it.
    EXPECT_LE(start_after, Clock::now());
    EXPECT_GE(start_after, resumed);
    commands.reset();
    ASSERT_TRUE(threads_end());
    EXPECT_EQ(status(), "Done speaking");
}

TEST_F(Speaking, StalledAnswerEndsWithItsTimeOutAndTheNextItemPlays)
{
    // Long enough for a good answer from the stand-in on a slow (sanitizer)
    // build; the stalled one never comes.
    auto const idle_limit = 5s;
    // Scoped to this test, and stretched by the same deadline factor as the waits.
    ScopedElevenLabsIdleLimit limit(test_deadline(idle_limit));
    auto gate = new_gate();
    server.set_responder([&, gate](auto const& request) {
        auto text = request_text(request);
        if (text == "stalled item")
            gate->wait();
        return FakeElevenLabs::Response { 200, FakeElevenLabs::default_body(text, server.audio(), 0.5) };
    });
    StderrCapture capture;
    start("stalled item");
    ASSERT_TRUE(eventually([&] { return !ctx.speaking->load(); }, idle_limit + 10s))
        << "the stalled request never ended";
    auto const stalled = status();
    EXPECT_TRUE(stalled.starts_with("ElevenLabs transport error: ")) << stalled;
    EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;

    // The stalled responder is still blocked on its gate, so the server answers this second
    // request alongside it.
    start("next item");
    // "Done speaking" is written only once the item's sink was published
    // and has played to its end.
    ASSERT_TRUE(eventually([&] { return live_threads() == 0; }, 20s))
        << "the next item never ended: " << status();
    EXPECT_EQ(status(), "Done speaking") << "the next item never played";
    EXPECT_EQ(word_texts(), (std::vector<std::string> { "next", "item" }));
    auto const log = capture.take();
    // The status is also logged behind the "TTS error: " prefix.
    EXPECT_NE(log.find("TTS error: " + stalled + "\n"), std::string::npos) << log;
}

TEST_F(SpeakingLong, SupersededThreadDropsItsAnswerAndTouchesNothing)
{
    auto const deadline = 10s;
    auto first_gate = new_gate();
    server.set_responder([&, first_gate](auto const& request) {
        auto text = request_text(request);
        if (text == "first item")
            first_gate->wait();
        return FakeElevenLabs::Response { 200, FakeElevenLabs::default_body(text, server.audio(), 10) };
    });
    StderrCapture capture;
    start("first item");
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }, deadline));
    // Stopping, then starting again, leaves the first thread on generation 1 while the second
    // takes generation 2.
    stop_current_audio(ctx.speaking, ctx.current_sink);
    start("second item here");
    ASSERT_TRUE(eventually([&] { return playing(); }, deadline));
    // Its sound is held, so that it plays for as long as the first thread
    // takes to end, however slow the machine.
    ctx.current_sink->with_locked([](std::optional<SinkHandle>& sink) { (*sink)->pause(); });

    first_gate->open();
    // One thread is left, the second item's, kept alive by its paused sink.
    ASSERT_TRUE(eventually([&] { return live_threads() == 1; }, deadline)) << "the first thread never ended";
    auto const log = capture.take();
    // The first answer arrives after generation 2 began, so it is dropped and leaves no trace in
    // the shared state checked below.
    EXPECT_NE(log.find("TTS generation 1 superseded, skipping\n"), std::string::npos) << log;
    EXPECT_TRUE(ctx.speaking->load());
    EXPECT_EQ(status(), "Speaking...");
    EXPECT_EQ(word_texts(), (std::vector<std::string> { "second", "item", "here" }));
    EXPECT_TRUE(playing());
}

TEST_F(SpeakingLong, NewItemWithinTheWaitStepKeepsItsState)
{
    auto gate = new_gate();
    server.set_responder([&, gate](auto const& request) {
        auto text = request_text(request);
        if (text == "second")
            gate->wait();
        return FakeElevenLabs::Response { 200, FakeElevenLabs::default_body(text, server.audio(), 10) };
    });
    start("first");
    ASSERT_TRUE(eventually([&] { return playing(); }));
    stop_current_audio(ctx.speaking, ctx.current_sink);
    start("second");
    // The first thread ends only after the stop, while the second is still blocked on its gate.
    // The fresh state start wrote must survive the first thread's ending.
    ASSERT_TRUE(eventually([&] { return live_threads() == 1; })) << "the stopped thread never ended";
    EXPECT_TRUE(ctx.speaking->load());
    EXPECT_EQ(status(), "Speaking...");
    EXPECT_FALSE(has_sink());
    EXPECT_FALSE(has_start());
    EXPECT_TRUE(words().empty());
}

TEST_F(Speaking, FailuresEndWithTheirStatus)
{
    struct Case {
        char const* name;
        FakeElevenLabs::Response response;
        std::string status; // empty: the client's own error text
    };
    // An empty status means the expected text is whatever synthesize_speech returns for the same
    // response, so the test follows the client's own wording.
    std::vector<Case> cases {
        { "service error", { 401, R"({"detail":{"status":"invalid_api_key"}})" }, "" },
        { "HTML error page", { 500, "<html>\n<body>\n<h1>Bad Gateway</h1>\n</body>\n</html>\n", "text/html" }, "" },
        { "undecodable audio", { 200, body_with_words("this is not audio", { { "Hi", 0.0 } }, 0.2) },
            "Failed to decode audio" },
        // The first part plays; what comes after the change is not heard.
        { "audio that changes format part way through",
            { 200,
                body_with_words(test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3"))
                        + test_paths::read_file(test_paths::fixture("tone_440hz_2s_24k_stereo.mp3")),
                    { { "Hi", 0.0 } }, 4.0) },
            "Failed to decode audio" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_response(c.response);
        auto expected = c.status;
        if (expected.empty()) {
            auto direct = synthesize_speech("Hi", api_key, ctx.voice_id, ctx.model_id, 1, 1, 1);
            ASSERT_FALSE(direct.has_value());
            expected = direct.error();
        }
        StderrCapture capture;
        start("Hi");
        ASSERT_TRUE(threads_end());
        auto const log = capture.take();
        EXPECT_EQ(status(), expected);
        EXPECT_FALSE(ctx.speaking->load());
        EXPECT_FALSE(has_sink());
        EXPECT_FALSE(has_start());
        if (c.status.empty()) {
            EXPECT_NE(log.find("TTS error: " + expected + "\n"), std::string::npos) << log;
            // A multi-line HTML body must still give a single-line status and log line.
            EXPECT_EQ(expected.find('\n'), std::string::npos) << expected;
        }
    }
}

TEST_F(Speaking, NoOutputDevice)
{
    // The threadsafe style runs the child through a fresh run of the test binary, so its setenv
    // and threads stay out of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit skips destructors and atexit handlers, so a speech thread that is still stuck cannot
    // hang the child's exit; only the exit code carries the verdict.
    EXPECT_EXIT(
        {
            setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
            start("Hello");
            bool const ended = threads_end();
            std::_Exit(ended && status() == "No audio output device" && !ctx.speaking->load() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// An output whose open never ends (SDL's start-up waiting for a helper that
// never answers) ends the item with a status instead of leaving it
// "Speaking..." for good, and a later open gives up instead of queueing
// behind it.
TEST_F(Speaking, OutputThatNeverOpensEndsTheItem)
{
    // An installed dbus-launch would be launched instead of the script in PATH.
    if (!SessionBusHelper::stands_in())
        GTEST_SKIP() << "the installed dbus-launch would be launched instead of the stand-in";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The stalled helper holds SDL's start-up. The item must still end with the no-device status,
    // and a later open on its own thread must come back with a failure instead of waiting.
    EXPECT_EXIT(
        {
            SessionBusHelper helper;
            helper.stall();
            start("Hello");
            bool const ended = eventually([&] { return !ctx.speaking->load(); }, 30s);
            bool const item_ok = ended && status() == "No audio output device";
            auto later = std::async(std::launch::async, [] { return open_default_audio_device().has_value(); });
            bool const later_ok = later.wait_for(test_deadline(30s)) == std::future_status::ready && !later.get();
            helper.release();
            std::_Exit(item_ok && later_ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Once the output is prepared, an utterance's open never waits for SDL's
// once-per-process start-up, whatever its session bus helper does then.
TEST_F(Speaking, PreparedOutputOpensWithoutTheSessionBusHelper)
{
    if (!SessionBusHelper::stands_in())
        GTEST_SKIP() << "the installed dbus-launch would be launched instead of the stand-in";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // prepare_audio_output runs before the helper is stalled, so SDL has started by the time the
    // utterance opens its output.
    EXPECT_EXIT(
        {
            SessionBusHelper helper;
            prepare_audio_output();
            helper.stall();
            start("Hello there world");
            bool const ended = eventually([&] { return !ctx.speaking->load(); }, 30s);
            bool const ok = ended && status() == "Done speaking";
            helper.release();
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A speech thread that has made its currency test must not be overtaken by a
// newer start before its write. The test holds the currency guard exactly as
// a start does, so a thread that tested outside the guard would be caught
// writing after the newer start.
TEST_F(Speaking, StaleThreadNeverWritesOverANewerStart)
{
    // An error answer and a good answer test a thread that finished its request; a stop during
    // playback tests one that was playing.
    enum class Moment { ErrorAnswer, GoodAnswer, StopDuringPlayback };
    for (auto moment : { Moment::ErrorAnswer, Moment::GoodAnswer, Moment::StopDuringPlayback }) {
        SCOPED_TRACE(static_cast<int>(moment));
        auto gate = new_gate();
        server.set_responder([&, gate, moment](auto const& request) {
            if (moment != Moment::StopDuringPlayback)
                gate->wait();
            if (moment == Moment::ErrorAnswer)
                return FakeElevenLabs::Response { 500, R"({"detail":"busy"})" };
            return FakeElevenLabs::Response { 200, FakeElevenLabs::default_body(request_text(request), server.audio(), 0.5) };
        });
        StderrCapture capture;
        start("stale speech");
        auto const gen = ctx.generation->load();

        // Deferred, so each branch takes the guard only after the thread has reached the moment
        // under test.
        std::unique_lock guard(*ctx.current_guard, std::defer_lock);
        if (moment == Moment::StopDuringPlayback) {
            ASSERT_TRUE(eventually([&] { return playing(); }));
            guard.lock();
            stop_current_audio(ctx.speaking, ctx.current_sink);
        } else {
            ASSERT_TRUE(eventually([&] { return server.requests().size() > 0; }));
            guard.lock();
            gate->open();
        }
        // Time for the thread to take its answer (or notice the stop) and
        // queue up behind the guard.
        std::this_thread::sleep_for(300ms);

        // What a newer start does under the guard.
        ctx.playback_start->with_locked([](auto& s) { s.reset(); });
        ctx.word_timings->with_locked([](auto& w) { w.clear(); });
        ctx.speaking->store(true);
        ctx.generation->fetch_add(1);
        ctx.status_text->with_locked([](auto& s) { s = "Speaking..."; });
        guard.unlock();

        // Every value must still be the newer start's, showing the stale thread wrote nothing
        // after the guard was released.
        ASSERT_TRUE(threads_end());
        auto const log = capture.take();
        EXPECT_TRUE(ctx.speaking->load());
        EXPECT_EQ(status(), "Speaking...");
        EXPECT_TRUE(words().empty());
        EXPECT_FALSE(has_start());
        EXPECT_FALSE(has_sink());
        if (moment == Moment::GoodAnswer) {
            EXPECT_NE(log.find("TTS generation " + std::to_string(gen) + " superseded, skipping\n"), std::string::npos)
                << log;
        }
        // Clears the flag set above before the next moment.
        stop_current_audio(ctx.speaking, ctx.current_sink);
    }
}

// Real starts racing stale threads that are just finishing, at many offsets.
TEST_F(Speaking, StartsRacingFinishingThreads)
{
    // Captured only to keep the output quiet.
    StderrCapture quiet; // three hundred request and error lines
    for (int round = 0; round < 150; ++round) {
        auto gate = new_gate();
        // Stale requests fail at once with 500, while the fresh one waits on the gate, so its
        // thread is sure to be running while the state is checked.
        server.set_responder([gate](auto const& request) {
            if (request_text(request) == "fresh")
                gate->wait();
            return FakeElevenLabs::Response { 500, R"({"detail":"stale"})" };
        });
        start("stale");
        // Spread the second start over the first one's request and ending.
        auto const until = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 20);
        // Busy-waits round × 20 µs, from 0 to 2980 µs, so the second start lands at a different
        // point of the first thread's request or failure in each round.
        while (std::chrono::steady_clock::now() < until) {
        }
        start("fresh");
        // Only the fresh thread remains, and the stale thread's failure must not have cleared the
        // flag or replaced the status.
        ASSERT_TRUE(eventually([&] { return live_threads() == 1; }, 10s)) << "round " << round;
        ASSERT_TRUE(ctx.speaking->load()) << "round " << round;
        ASSERT_EQ(status(), "Speaking...") << "round " << round;
        ASSERT_FALSE(has_start());
        gate->open();
        ASSERT_TRUE(eventually([&] { return live_threads() == 0; }, 10s)) << "round " << round;
        ASSERT_FALSE(ctx.speaking->load()) << "the current thread ended without clearing the flag";
    }
}

TEST_F(Speaking, AbandonedLocksAreSkippedAndTheUtteranceStillEnds)
{
    struct Case {
        char const* name;
        void (*poison_it)(SpeechContext&);
    };
    Case const cases[] = {
        { "word list", [](SpeechContext& c) { poison(*c.word_timings); } },
        { "status", [](SpeechContext& c) { poison(*c.status_text); } },
        { "sink", [](SpeechContext& c) { poison(*c.current_sink); } },
        { "playback start", [](SpeechContext& c) { poison(*c.playback_start); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context for each case, so one case's abandoned lock cannot carry into the next.
        ctx = make_speech_context(default_config(), "Ready");
        c.poison_it(ctx);
        start("Hello there");
        ASSERT_TRUE(threads_end());
        EXPECT_FALSE(ctx.speaking->load()) << "a stuck flag would block the queue";
        EXPECT_FALSE(has_sink());
    }
}

TEST(StopCurrentAudio, TakesAndStopsThePublishedSinkOnly)
{
    auto ctx = make_speech_context(default_config(), "Speaking...");
    auto device = open_default_audio_device();
    ASSERT_TRUE(device.has_value()) << device.error();
    auto sink = *(*device)->create_sink();
    sink->append(*decode_mp3(test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3"))));
    ctx.speaking->store(true);
    ctx.current_sink->with_locked([&](auto& s) { s = sink; });
    ctx.playback_start->with_locked([](auto& s) { s = Clock::now(); });
    ctx.word_timings->with_locked([](auto& w) { w = { { "kept", 0 } }; });
    ctx.generation->store(7);

    // Stop clears the flag and takes the published sink; status, start time, words and generation
    // are left as they were.
    stop_current_audio(ctx.speaking, ctx.current_sink);
    EXPECT_FALSE(ctx.speaking->load());
    EXPECT_TRUE(sink->is_empty());
    EXPECT_FALSE(ctx.current_sink->with_locked([](auto& s) { return s.has_value(); }));
    EXPECT_EQ(ctx.status_text->with_locked([](auto& s) { return s; }), "Speaking...");
    EXPECT_TRUE(ctx.playback_start->with_locked([](auto& s) { return s.has_value(); }));
    EXPECT_EQ(ctx.word_timings->with_locked([](auto& w) { return w.size(); }), 1u);
    EXPECT_EQ(ctx.generation->load(), 7u);

    // Nothing published: only the flag.
    ctx.speaking->store(true);
    // With nothing published, only the flag changes.
    stop_current_audio(ctx.speaking, ctx.current_sink);
    EXPECT_FALSE(ctx.speaking->load());
}

// SDL's dummy driver, like a bare ALSA device, serves one device at a time:
// a stopped item's thread may still hold it when the next item opens.
TEST(ItemOutput, NewerItemWaitsForAnOlderItemToGiveItsDeviceUp)
{
    auto const deadline = test_deadline(10s);
    std::optional<ItemOutput> older;
    {
        // The argument orders items: a higher number waits for a lower one to give the device up,
        // but never the reverse.
        auto opened = ItemOutput::open(1);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        older.emplace(std::move(*opened));
    }
    // This shows the dummy driver serves one device at a time, which the rest of the test depends
    // on.
    ASSERT_FALSE(open_default_audio_device().has_value()) << "the output serves more than one device at a time";

    StderrCapture capture;
    auto newer = std::async(std::launch::async, [] { return ItemOutput::open(2); });
    ASSERT_TRUE(eventually(
        [&] { return capture.peek().find("Audio output held by an earlier item") != std::string::npos; }, 10s))
        << "the newer item did not wait for the older one's device";
    older.reset();
    ASSERT_EQ(newer.wait_for(deadline), std::future_status::ready);
    auto got = newer.get();
    EXPECT_TRUE(got.has_value()) << got.error();

    // An older item never waits for a newer one, which may hold its device
    // for a whole utterance.
    auto oldest = std::async(std::launch::async, [] { return ItemOutput::open(1); });
    ASSERT_EQ(oldest.wait_for(deadline), std::future_status::ready);
    EXPECT_FALSE(oldest.get().has_value());
    auto const log = capture.take();
    auto const first = log.find("held by an earlier item");
    // Only one wait message appears, the newer item's.
    EXPECT_EQ(log.find("held by an earlier item", first + 1), std::string::npos) << log;
}

TEST(StopCurrentAudio, AbandonedSinkLockLeavesTheSinkAlone)
{
    auto ctx = make_speech_context(default_config(), "Ready");
    auto device = open_default_audio_device();
    ASSERT_TRUE(device.has_value()) << device.error();
    auto sink = *(*device)->create_sink();
    sink->append(*decode_mp3(test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3"))));
    ctx.current_sink->with_locked([&](auto& s) { s = sink; });
    poison(*ctx.current_sink);
    ctx.speaking->store(true);

    // With the sink lock abandoned, stop still clears the flag but leaves the sink in place and
    // playing.
    stop_current_audio(ctx.speaking, ctx.current_sink);
    EXPECT_FALSE(ctx.speaking->load());
    EXPECT_FALSE(sink->is_empty());
    EXPECT_TRUE(ctx.current_sink->with_locked([](auto& s) { return s.has_value(); }));
    // Stopped by hand, since the context can no longer reach the sink.
    sink->stop();
}

TEST(CurrentWordIndex, FollowsPlayingTime)
{
    using Words = std::vector<WordTiming>;
    Words const rising { { "a", 0 }, { "b", 200 }, { "c", 500 } };
    struct Case {
        Words words;
        std::uint64_t elapsed_ms;
        std::optional<std::size_t> index;
    };
    // The index is the last word whose start is at or before elapsed, and there is none before the
    // first start. For the unsorted {0, 500, 300} at 400 ms the answer is 0, not 2: the search
    // ends at the first start past elapsed.
    Case const cases[] = {
        { rising, 0, 0 },
        { rising, 199, 0 },
        { rising, 200, 1 },
        { rising, 499, 1 },
        { rising, 500, 2 },
        { rising, 10'000, 2 },
        { { { "late", 300 }, { "b", 600 } }, 100, std::nullopt },
        { { { "late", 300 }, { "b", 600 } }, 300, 0 },
        { { { "a", 0 }, { "b", 500 }, { "c", 300 } }, 400, 0 },
        { { { "only", 0 } }, 5, 0 },
        { {}, 100, std::nullopt },
    };
    auto playback_start = std::make_shared<Guarded<std::optional<Instant>>>();
    auto pause_started = std::make_shared<Guarded<std::optional<Instant>>>();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.elapsed_ms) + " ms over " + std::to_string(c.words.size()) + " words");
        // A pause fixes the end point, so elapsed is exact.
        Instant const start = Clock::now() - 20s;
        playback_start->with_locked([&](auto& s) { s = start; });
        pause_started->with_locked([&](auto& s) { s = start + std::chrono::milliseconds(c.elapsed_ms); });
        EXPECT_EQ(current_word_index(playback_start, pause_started, c.words), c.index);
    }
}

TEST(CurrentWordIndex, NoneWithoutAStartOrWithAnAbandonedStart)
{
    std::vector<WordTiming> const words { { "a", 0 } };
    auto playback_start = std::make_shared<Guarded<std::optional<Instant>>>();
    auto pause_started = std::make_shared<Guarded<std::optional<Instant>>>();
    // With no start published, there is no current word.
    EXPECT_EQ(current_word_index(playback_start, pause_started, words), std::nullopt);

    playback_start->with_locked([](auto& s) { s = Clock::now() - 1s; });
    // An abandoned pause lock counts as no pause: measured up to now.
    poison(*pause_started);
    // Measured up to now, one second after the start, which is still word 0.
    EXPECT_EQ(current_word_index(playback_start, pause_started, words), 0u);

    // A pause that began before the start measures as zero, never negative.
    auto fresh_pause = std::make_shared<Guarded<std::optional<Instant>>>(Clock::now() - 5s);
    // The pause began 5 s ago and the start 1 s ago, so the elapsed time clamps to zero.
    EXPECT_EQ(current_word_index(playback_start, fresh_pause, words), 0u);

    poison(*playback_start);
    // An abandoned start lock counts as no start.
    EXPECT_EQ(current_word_index(playback_start, pause_started, words), std::nullopt);
}

class Dispatch : public Speaking {
protected:
    // Rebuilds the state before a streamed rewrite's first sentence: the flag raised, the
    // generation counted up, a sink published, and a ChunkContext sharing the context's handles.
    void SetUp() override
    {
        auto device = open_default_audio_device();
        ASSERT_TRUE(device.has_value()) << device.error();
        m_device = std::move(*device);
        auto sink = m_device->create_sink();
        ASSERT_TRUE(sink.has_value());

        // What the streamed rewrite sets up before its first sentence.
        stop_current_audio(ctx.speaking, ctx.current_sink);
        ctx.speaking->store(true);
        // fetch_add returns the old value, so +1 is the generation just taken.
        chunk.gen = ctx.generation->fetch_add(1) + 1;
        ctx.display_text->with_locked([](auto& s) { s = "the item as copied"; });
        ctx.status_text->with_locked([](auto& s) { s = "Rewriting + speaking..."; });
        ctx.current_sink->with_locked([&](auto& s) { s = *sink; });

        chunk.api_key = api_key;
        chunk.voice_id = ctx.voice_id;
        chunk.model_id = ctx.model_id;
        chunk.generation = ctx.generation;
        chunk.speaking = ctx.speaking;
        chunk.sink = *sink;
        // While true, the next spoken sentence replaces the shown text and marks the playback
        // start; after it, sentences are appended.
        chunk.first_chunk = std::make_shared<Guarded<bool>>(true);
        chunk.playback_start = ctx.playback_start;
        chunk.pause_started = ctx.pause_started;
        chunk.display_text = ctx.display_text;
        chunk.audio_offset_ms = std::make_shared<Guarded<std::uint64_t>>(0);
        chunk.word_timings = ctx.word_timings;
        chunk.status_text = ctx.status_text;
        chunk.speed = ctx.speed;
        chunk.stability = ctx.stability;
        chunk.similarity_boost = ctx.similarity_boost;
        chunk.current_guard = ctx.current_guard;
    }

    void TearDown() override
    {
        // The sink is stopped before the base TearDown waits for the threads.
        if (chunk.sink)
            chunk.sink->stop();
        Speaking::TearDown();
    }

    std::string shown() { return ctx.display_text->with_locked([](auto& s) { return s; }); }
    std::uint64_t offset() { return chunk.audio_offset_ms->with_locked([](auto& o) { return o; }); }

    // Held as a member, so the device stays open for the test's whole run.
    std::unique_ptr<AudioDevice> m_device;
    ChunkContext chunk;
};

TEST_F(Dispatch, SentenceOfSpacesDoesNothing)
{
    // Spaces, a tab, a line feed and NBSP trim to nothing, so no request is made and nothing
    // changes.
    auto result = dispatch_sentence(chunk, " \t\n\u00a0 ");
    EXPECT_TRUE(result.has_value());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(shown(), "the item as copied");
    EXPECT_EQ(status(), "Rewriting + speaking...");
    EXPECT_FALSE(has_start());
    EXPECT_TRUE(chunk.sink->is_empty());
    EXPECT_TRUE(chunk.first_chunk->with_locked([](bool& b) { return b; }));
}

TEST_F(Dispatch, SentencesBuildTheTextAndTheWordList)
{
    server.set_responder([&](auto const& request) {
        auto text = request_text(request);
        if (text == "Hello there.")
            return FakeElevenLabs::Response { 200, body_with_words(server.audio(), { { "Hello", 0.0 }, { "there.", 0.3 } }, 1.2) };
        if (text == "Second one.")
            return FakeElevenLabs::Response { 200, body_with_words(server.audio(), { { "Second", 0.0 }, { "one.", 0.4 } }, 0.9) };
        return FakeElevenLabs::Response { 400, "unexpected text: " + text };
    });

    // The first sentence ends at 1.2 s, so the offset becomes 1200. The second sentence's words
    // shift by that amount, 0.4 s becoming 1600, and its 0.9 s end brings the offset to 2100.
    ASSERT_TRUE(dispatch_sentence(chunk, "  Hello there. \n").has_value());
    EXPECT_EQ(shown(), "Hello there.");
    EXPECT_TRUE(has_start());
    EXPECT_FALSE(chunk.sink->is_empty());
    EXPECT_FALSE(chunk.first_chunk->with_locked([](bool& b) { return b; }));
    EXPECT_EQ(words(), (std::vector<WordTiming> { { "Hello", 0 }, { "there.", 300 } }));
    EXPECT_EQ(offset(), 1200u);
    EXPECT_EQ(status(), "Speaking (rewritten)...");
    auto const first_start = ctx.playback_start->with_locked([](auto& s) { return *s; });

    ASSERT_TRUE(dispatch_sentence(chunk, "Second one.").has_value());
    EXPECT_EQ(shown(), "Hello there. Second one.");
    EXPECT_EQ(words(),
        (std::vector<WordTiming> { { "Hello", 0 }, { "there.", 300 }, { "Second", 1200 }, { "one.", 1600 } }));
    EXPECT_EQ(offset(), 2100u);
    EXPECT_EQ(ctx.playback_start->with_locked([](auto& s) { return *s; }), first_start)
        << "only the first sentence marks the playback start";
}

TEST_F(Dispatch, NoSpaceAfterTextEndingInWhiteSpace)
{
    struct Case {
        std::string before;
        std::string after;
    };
    Case const cases[] = {
        { "Line one\n", "Line one\nNext." },
        { "Ends with space ", "Ends with space Next." },
        { "Ends with NBSP\u00a0", "Ends with NBSP\u00a0Next." },
        { "No break", "No break Next." },
    };
    // Set to false so each sentence is appended to the existing text.
    chunk.first_chunk->with_locked([](bool& b) { b = false; });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.before);
        ctx.display_text->with_locked([&](auto& s) { s = c.before; });
        ASSERT_TRUE(dispatch_sentence(chunk, "Next.").has_value());
        EXPECT_EQ(shown(), c.after);
    }
}

TEST_F(Dispatch, LogCountsBytes)
{
    StderrCapture capture;
    // " é " trims to "é", two UTF-8 bytes, which the log reports as 2 chars.
    ASSERT_TRUE(dispatch_sentence(chunk, " \u00e9 ").has_value());
    auto const log = capture.take();
    EXPECT_NE(log.find("speak_chunked: dispatching sentence (2 chars)\n"), std::string::npos) << log;
}

TEST_F(Dispatch, SupersededBeforeOrDuringTheRequest)
{
    enum class Interruption { Stop, NewerStart };
    // Before the request: nothing is asked.
    ctx.speaking->store(false);
    EXPECT_EQ(dispatch_sentence(chunk, "Too late.").error(), "superseded");
    ctx.speaking->store(true);
    ctx.generation->fetch_add(1);
    EXPECT_EQ(dispatch_sentence(chunk, "Too late.").error(), "superseded");
    EXPECT_TRUE(server.requests().empty());

    for (auto interruption : { Interruption::Stop, Interruption::NewerStart }) {
        SCOPED_TRACE(static_cast<int>(interruption));
        ctx.speaking->store(true);
        chunk.gen = ctx.generation->load();
        auto gate = new_gate();
        server.set_responder([&, gate](auto const& request) {
            gate->wait();
            return FakeElevenLabs::Response { 200, FakeElevenLabs::default_body(request_text(request), server.audio(), 0.5) };
        });
        auto const asked = server.requests().size();
        auto pending = std::async(std::launch::async, [&] { return dispatch_sentence(chunk, "In flight."); });
        ASSERT_TRUE(eventually([&] { return server.requests().size() == asked + 1; }));
        if (interruption == Interruption::Stop)
            stop_current_audio(ctx.speaking, ctx.current_sink);
        else
            ctx.generation->fetch_add(1);
        gate->open();
        auto result = pending.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "superseded");
        // A sentence that finds itself superseded after its request leaves the sink, text, words,
        // start and offset untouched.
        EXPECT_TRUE(chunk.sink->is_empty()) << "the sentence was appended";
        EXPECT_EQ(shown(), "the item as copied");
        EXPECT_TRUE(words().empty());
        EXPECT_FALSE(has_start());
        EXPECT_EQ(offset(), 0u);
    }
}

TEST_F(Dispatch, ErrorsComeBackUnchangedAndChangeNothing)
{
    server.set_response({ 503, R"({"detail":"overloaded"})" });
    auto direct = synthesize_speech("Hello.", api_key, chunk.voice_id, chunk.model_id, 1, 1, 1);
    ASSERT_FALSE(direct.has_value());
    auto result = dispatch_sentence(chunk, "Hello.");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), direct.error());

    server.set_response({ 200, body_with_words("definitely not an MP3 stream", { { "Hello.", 0.0 } }, 0.5) });
    result = dispatch_sentence(chunk, "Hello.");
    ASSERT_FALSE(result.has_value());
    // A decode failure comes back with a non-empty reason after the "decode error: " prefix.
    EXPECT_TRUE(result.error().starts_with("decode error: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("decode error: ").size());

    EXPECT_EQ(shown(), "the item as copied");
    EXPECT_EQ(status(), "Rewriting + speaking...");
    EXPECT_TRUE(words().empty());
    EXPECT_FALSE(has_start());
    EXPECT_TRUE(chunk.sink->is_empty());
}

TEST_F(Dispatch, AbandonedLockFailsTheRewriteThread)
{
    poison(*ctx.display_text);
    // Here an abandoned lock is not skipped; PoisonedLock reaches the caller.
    EXPECT_THROW((void)dispatch_sentence(chunk, "Hello."), PoisonedLock);
}

} // namespace
