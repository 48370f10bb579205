// labels: audio
// timeout: 120
// Plays real MP3 audio through SDL into a PulseAudio null sink and records
// the sink's monitor, to prove that sound comes out, pauses, and stops.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "commands.h"
#include "config.h"
#include "platform/audio.h"
#include "playback.h"
#include "rewrite_paths.h"
#include "scheduler.h"
#include "support/fake_anthropic.h"
#include "support/fake_elevenlabs.h"
#include "support/paths.h"
#include "support/test_deadline.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int record_rate = 44100;
// 10 ms of mono 16-bit audio.
constexpr std::size_t chunk_bytes = record_rate / 100 * 2;
// The 440 Hz fixture tone has an amplitude of 0.5, an RMS of about 0.35;
// the null sink's monitor gives exact zeros when nothing plays.
constexpr double loud_rms = 0.1;
constexpr double quiet_rms = 0.005;

bool run_quietly(std::string const& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run_for_output(std::string const& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

struct Chunk {
    Clock::time_point arrived;
    double rms;
};

// Records a PulseAudio source with parec and stamps every 10 ms of sound with
// the moment it arrived here.
class MonitorRecorder {
public:
    explicit MonitorRecorder(std::string const& source)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::string const device = "--device=" + source;
            execlp("parec", "parec", device.c_str(), "--raw", "--format=s16le", "--channels=1", "--rate=44100",
                "--latency-msec=10", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
        m_reader = std::thread([this] { read_loop(); });
    }

    ~MonitorRecorder() { finish(); }

    void finish()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

    std::vector<Chunk> chunks()
    {
        std::lock_guard lock(m_mutex);
        return m_chunks;
    }

    // Waits until the recorder delivers sound data at all.
    bool wait_until_recording(std::chrono::milliseconds limit)
    {
        auto const deadline = Clock::now() + test_deadline(limit);
        while (Clock::now() < deadline) {
            if (!chunks().empty())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    void read_loop()
    {
        std::vector<unsigned char> pending;
        unsigned char buffer[4096];
        for (;;) {
            ssize_t const got = read(m_fd, buffer, sizeof buffer);
            if (got <= 0)
                return;
            auto const now = Clock::now();
            pending.insert(pending.end(), buffer, buffer + got);
            while (pending.size() >= chunk_bytes) {
                double sum = 0;
                for (std::size_t i = 0; i < chunk_bytes; i += 2) {
                    auto const sample = static_cast<std::int16_t>(pending[i] | (pending[i + 1] << 8));
                    double const x = sample / 32768.0;
                    sum += x * x;
                }
                pending.erase(pending.begin(), pending.begin() + chunk_bytes);
                std::lock_guard lock(m_mutex);
                m_chunks.push_back({ now, std::sqrt(sum / (chunk_bytes / 2)) });
            }
        }
    }

    pid_t m_pid { -1 };
    int m_fd { -1 };
    std::thread m_reader;
    std::mutex m_mutex;
    std::vector<Chunk> m_chunks;
};

double loudest(std::vector<Chunk> const& chunks, Clock::time_point from, Clock::time_point to)
{
    double max = 0;
    for (auto const& chunk : chunks) {
        if (chunk.arrived >= from && chunk.arrived < to)
            max = std::max(max, chunk.rms);
    }
    return max;
}

// The share of loud chunks among those that arrived in [from, to).
double loud_share(std::vector<Chunk> const& chunks, Clock::time_point from, Clock::time_point to)
{
    std::size_t total = 0;
    std::size_t loud = 0;
    for (auto const& chunk : chunks) {
        if (chunk.arrived >= from && chunk.arrived < to) {
            ++total;
            loud += chunk.rms > loud_rms ? 1 : 0;
        }
    }
    return total == 0 ? 0.0 : static_cast<double>(loud) / static_cast<double>(total);
}

std::optional<Clock::time_point> first_loud(std::vector<Chunk> const& chunks)
{
    for (auto const& chunk : chunks) {
        if (chunk.rms > loud_rms)
            return chunk.arrived;
    }
    return std::nullopt;
}

DecodedAudio decoded_tone()
{
    auto mp3 = test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3"));
    auto decoded = decode_mp3(mp3);
    EXPECT_TRUE(decoded.has_value()) << decoded.error();
    return decoded.value_or(DecodedAudio {});
}

// The tests play into a null sink of their own, so that other tests playing
// into the shared one at the same time cannot be heard here. One sink serves
// the whole process: libpulse reads PULSE_SINK once, when SDL first connects.
class PulseAudioOutput : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!run_quietly("pactl info"))
            return;
        std::string const sink = "quorlin_audio_test_" + std::to_string(getpid());
        s_module = run_for_output("pactl load-module module-null-sink sink_name=" + sink);
        if (s_module.empty())
            return;
        s_sink = sink;
        // A stream opened without a device name goes to PULSE_SINK.
        setenv("PULSE_SINK", s_sink.c_str(), 1);
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    }

    static void TearDownTestSuite()
    {
        if (!s_module.empty())
            run_quietly("pactl unload-module " + s_module);
        s_module.clear();
        s_sink.clear();
    }

    void SetUp() override
    {
        if (!run_quietly("pactl info"))
            GTEST_SKIP() << "no PulseAudio server answers (run scripts/start-pulse and export what it prints)";
        ASSERT_FALSE(s_sink.empty()) << "could not load a null sink";
    }

    static std::string monitor() { return s_sink + ".monitor"; }

    static inline std::string s_sink;
    static inline std::string s_module;
};

TEST_F(PulseAudioOutput, PlaysUntilStoppedThenFallsSilent)
{
    MonitorRecorder recorder(monitor());
    ASSERT_TRUE(recorder.wait_until_recording(3s)) << "parec delivered nothing";

    auto device = open_default_audio_device();
    ASSERT_TRUE(device.has_value()) << device.error();
    auto sink = (*device)->create_sink();
    ASSERT_TRUE(sink.has_value()) << sink.error();

    auto const appended = Clock::now();
    (*sink)->append(decoded_tone());
    (*sink)->append(decoded_tone());

    // Stop once sound has been coming out for a while, long before the 4 s
    // of queued tone have run out.
    auto const sound_deadline = appended + test_deadline(5s);
    while (!first_loud(recorder.chunks()) && Clock::now() < sound_deadline)
        std::this_thread::sleep_for(10ms);
    auto const sounding = first_loud(recorder.chunks());
    ASSERT_TRUE(sounding) << "no sound reached the null sink";
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE((*sink)->is_empty());
    auto const stopped = Clock::now();
    (*sink)->stop();
    EXPECT_TRUE((*sink)->is_empty());
    std::this_thread::sleep_for(1000ms);
    recorder.finish();

    auto const chunks = recorder.chunks();
    EXPECT_GT(loud_share(chunks, *sounding, stopped), 0.9) << "the tone should sound throughout";
    // What the driver held when the stop came may still arrive for a moment.
    EXPECT_LT(loudest(chunks, stopped + 200ms, Clock::now()), quiet_rms) << "sound went on after stop";
}

TEST_F(PulseAudioOutput, PauseHoldsTheSoundAndResumeGoesOn)
{
    MonitorRecorder recorder(monitor());
    ASSERT_TRUE(recorder.wait_until_recording(3s)) << "parec delivered nothing";

    auto device = open_default_audio_device();
    ASSERT_TRUE(device.has_value()) << device.error();
    auto sink = (*device)->create_sink();
    ASSERT_TRUE(sink.has_value()) << sink.error();

    auto const appended = Clock::now();
    (*sink)->append(decoded_tone());
    while (!first_loud(recorder.chunks()) && Clock::now() < appended + test_deadline(5s))
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(first_loud(recorder.chunks())) << "no sound reached the null sink";
    std::this_thread::sleep_for(300ms);

    auto const paused = Clock::now();
    (*sink)->pause();
    // Longer than the whole tone: a paused sink keeps its sound.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE((*sink)->is_empty()) << "a paused sink holding sound is empty";
    auto const resumed = Clock::now();
    (*sink)->resume();

    auto const wait_deadline = resumed + test_deadline(5s);
    while (!(*sink)->is_empty() && Clock::now() < wait_deadline)
        std::this_thread::sleep_for(10ms);
    auto const emptied = Clock::now();
    EXPECT_TRUE((*sink)->is_empty());
    std::this_thread::sleep_for(700ms);
    recorder.finish();

    auto const chunks = recorder.chunks();
    EXPECT_LT(loudest(chunks, paused + 200ms, resumed), quiet_rms) << "sound during the pause";
    EXPECT_GT(loudest(chunks, resumed, emptied), loud_rms) << "no sound after resume";
    // Empty means heard, not merely handed to the driver: the tone must have
    // come out whole by the time the sink reports that it is empty. Handing
    // over the last buffer comes about 25 ms before it is heard here; the
    // allowance below is for the recorder's own delay.
    EXPECT_LT(loudest(chunks, emptied + 20ms, Clock::now()), quiet_rms) << "sound after the sink reported empty";
}

// A pause pressed while the text-to-speech request still runs: the answer
// must not be heard until the resume, and the word position must count from
// the resume.
TEST_F(PulseAudioOutput, PauseDuringTheRequestHoldsTheAnswerUntilResume)
{
    MonitorRecorder recorder(monitor());
    ASSERT_TRUE(recorder.wait_until_recording(3s)) << "parec delivered nothing";

    FakeElevenLabs server(test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3")));
    ScopedEnv base_url("QUORLIN_ELEVENLABS_BASE_URL", server.base_url());
    server.set_delay(1500ms);
    auto ctx = make_speech_context(default_config(), "Ready");
    auto state = make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}), std::make_shared<std::atomic<bool>>(true));
    auto const handles = ctx.current_sink.use_count();
    auto published = [&] { return ctx.current_sink->with_locked([](auto& sink) { return sink.has_value(); }); };
    auto status = [&] { return ctx.status_text->with_locked([](std::string& text) { return text; }); };

    // Four words spread evenly over the two seconds of tone: the second one
    // starts at 0.53 s, the third at 1.05 s.
    start_speaking("aaaa bbbb cccc dddd", "sk-test", ctx.voice_id, ctx.model_id, ctx.speed, ctx.stability,
        ctx.similarity_boost, ctx.speaking, ctx.current_sink, ctx.status_text, ctx.generation, ctx.playback_start,
        ctx.pause_started, ctx.word_timings, ctx.current_guard);
    auto const deadline = Clock::now() + test_deadline(10s);
    while (server.requests().empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.requests().size(), 1u);
    auto const paused = Clock::now();
    ASSERT_TRUE(toggle_pause(state));
    while (!published() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(published()) << "the answer never reached a sink";

    // Longer than it takes the sound to come out.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(ctx.speaking->load());
    EXPECT_EQ(status(), "Paused");
    auto const resumed = Clock::now();
    EXPECT_FALSE(toggle_pause(state));
    auto const resume_done = Clock::now();
    std::this_thread::sleep_for(800ms);
    auto const words = ctx.word_timings->with_locked([](auto& w) { return w; });
    ASSERT_EQ(words.size(), 4u);
    // The word heard after a given playing time, for bracketing the answer:
    // the clock is read just before and just after the index is asked for.
    auto word_at = [&](Clock::duration played) {
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(played).count();
        std::size_t index = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (static_cast<long long>(words[i].start_ms) <= ms)
                index = i;
        }
        return index;
    };
    auto const asked = Clock::now();
    auto const index = current_word_index(ctx.playback_start, ctx.pause_started, words);
    auto const answered = Clock::now();
    ASSERT_TRUE(index.has_value()) << "no word after the resume";
    EXPECT_GE(*index, word_at(asked - resume_done)) << "the word position runs behind the resume";
    EXPECT_LE(*index, word_at(answered - resumed)) << "the word position runs ahead of the resume";

    while ((ctx.speaking->load() || ctx.current_sink.use_count() > handles) && Clock::now() < deadline + test_deadline(5s))
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(status(), "Done speaking");
    std::this_thread::sleep_for(300ms);
    recorder.finish();

    auto const chunks = recorder.chunks();
    EXPECT_LT(loudest(chunks, paused, resumed), quiet_rms) << "the answer was heard while paused";
    EXPECT_GT(loudest(chunks, resumed, Clock::now()), loud_rms) << "no sound after resume";
}

// An answer far longer than the sound the speech thread keeps queued ahead:
// it is heard whole and without a gap, though it is decoded piece by piece
// while it plays, and the item is done only once the last of it was heard.
TEST_F(PulseAudioOutput, LongAnswerIsHeardWholeWhileItIsDecoded)
{
    MonitorRecorder recorder(monitor());
    ASSERT_TRUE(recorder.wait_until_recording(3s)) << "parec delivered nothing";

    auto const tone = test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3"));
    std::string mp3;
    for (int i = 0; i < 4; ++i)
        mp3 += tone;
    auto const whole = decode_mp3(mp3);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    auto const length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(whole->samples.size()) / whole->channels / whole->sample_rate));

    FakeElevenLabs server(mp3);
    ScopedEnv base_url("QUORLIN_ELEVENLABS_BASE_URL", server.base_url());
    auto ctx = make_speech_context(default_config(), "Ready");
    auto const handles = ctx.current_sink.use_count();
    auto status = [&] { return ctx.status_text->with_locked([](std::string& text) { return text; }); };

    start_speaking("a long answer", "sk-test", ctx.voice_id, ctx.model_id, ctx.speed, ctx.stability,
        ctx.similarity_boost, ctx.speaking, ctx.current_sink, ctx.status_text, ctx.generation, ctx.playback_start,
        ctx.pause_started, ctx.word_timings, ctx.current_guard);
    auto const deadline = Clock::now() + test_deadline(60s);
    while ((ctx.speaking->load() || ctx.current_sink.use_count() > handles) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    auto const ended = Clock::now();
    ASSERT_FALSE(ctx.speaking->load()) << "the item never ended";
    EXPECT_EQ(status(), "Done speaking");
    std::this_thread::sleep_for(300ms);
    recorder.finish();

    auto const chunks = recorder.chunks();
    auto const sounding = first_loud(chunks);
    ASSERT_TRUE(sounding) << "no sound reached the null sink";
    // The encoder's padding between the copies is a few quiet chunks, and a
    // loaded machine may add a few more; a sink that ran dry between pieces
    // would go quiet after every piece.
    EXPECT_GT(loud_share(chunks, *sounding, *sounding + length - 100ms), 0.9) << "the sound broke off on the way";
    EXPECT_GE(ended - *sounding, length - 100ms) << "the item ended before its sound could have been heard";
    EXPECT_LT(loudest(chunks, ended + 100ms, Clock::now()), quiet_rms) << "sound after the item ended";
}

// A PulseAudio daemon of the test's own, started in a scratch folder by the
// same script CI uses, so that the test may start it late or freeze it
// without touching the sound server other tests play into.
class PrivatePulse {
public:
    PrivatePulse()
    {
        char pattern[] = "/tmp/quorlin-pulse-XXXXXX";
        if (char* made = mkdtemp(pattern))
            m_dir = made;
    }

    ~PrivatePulse()
    {
        thaw();
        if (m_pid > 0)
            kill(m_pid, SIGTERM);
        if (auto keeper = pid_in(m_dir + "/keeper.pid"); keeper > 0)
            kill(keeper, SIGTERM);
        if (m_pid > 0) {
            // Not our child: wait until it is gone before its folder goes.
            for (auto const give_up = Clock::now() + test_deadline(2s); Clock::now() < give_up && kill(m_pid, 0) == 0;)
                std::this_thread::sleep_for(10ms);
        }
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }

    PrivatePulse(PrivatePulse const&) = delete;
    PrivatePulse& operator=(PrivatePulse const&) = delete;

    // Where the daemon listens, once started.
    std::string server() const { return "unix:" + m_dir + "/run/pulse/native"; }

    bool start()
    {
        if (m_dir.empty())
            return false;
        auto const script = (test_paths::source_dir() / "scripts" / "start-pulse").string();
        if (!run_quietly("QUORLIN_PULSE_DIR='" + m_dir + "' '" + script + "'"))
            return false;
        m_pid = pid_in(m_dir + "/run/pulse/pid");
        return m_pid > 0;
    }

    void freeze()
    {
        if (m_pid > 0 && kill(m_pid, SIGSTOP) == 0)
            m_frozen = true;
    }

    void thaw()
    {
        if (m_frozen && m_pid > 0)
            kill(m_pid, SIGCONT);
        m_frozen = false;
    }

    // Ends the daemon at once, as a crash would; its clients lose their
    // connection.
    bool kill_daemon()
    {
        thaw();
        if (m_pid <= 0 || kill(m_pid, SIGKILL) != 0)
            return false;
        for (auto const give_up = Clock::now() + test_deadline(5s); Clock::now() < give_up && kill(m_pid, 0) == 0;)
            std::this_thread::sleep_for(10ms);
        bool const gone = kill(m_pid, 0) != 0;
        m_pid = -1;
        return gone;
    }

private:
    static pid_t pid_in(std::string const& file)
    {
        std::ifstream in(file);
        long pid = 0;
        in >> pid;
        return static_cast<pid_t>(pid);
    }

    std::string m_dir;
    pid_t m_pid { -1 };
    bool m_frozen { false };
};

// Sets or removes environment variables for the life of the object.
class EnvScope {
public:
    EnvScope(std::initializer_list<std::pair<char const*, char const*>> changes)
    {
        for (auto const& [name, value] : changes)
            set(name, value);
    }

    ~EnvScope()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

    // value null: removed.
    void set(char const* name, char const* value)
    {
        char const* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

bool pulseaudio_installed()
{
    return run_quietly("command -v pulseaudio") && run_quietly("command -v pactl");
}

// With no sound server there is no output device, whatever SDL could fall back
// to; a server that starts afterwards is used from the next utterance on.
TEST(SoundServer, NoneMeansNoDeviceAndOneThatStartsLaterIsUsed)
{
    if (!pulseaudio_installed())
        GTEST_SKIP() << "pulseaudio is not installed";
    PrivatePulse pulse;
    auto const server = pulse.server();
    EnvScope env { { "SDL_AUDIODRIVER", nullptr }, { "PULSE_SINK", nullptr }, { "PULSE_SERVER", server.c_str() } };

    // An utterance: its answer arrives, nothing can play it, and it says so.
    {
        FakeElevenLabs fake;
        ScopedEnv base_url("QUORLIN_ELEVENLABS_BASE_URL", fake.base_url());
        auto ctx = make_speech_context(default_config(), "Ready");
        start_speaking("Hello there", "sk-test", ctx.voice_id, ctx.model_id, ctx.speed, ctx.stability,
            ctx.similarity_boost, ctx.speaking, ctx.current_sink, ctx.status_text, ctx.generation,
            ctx.playback_start, ctx.pause_started, ctx.word_timings, ctx.current_guard);
        // Each speech thread holds one handle to the sink slot.
        auto const deadline = Clock::now() + test_deadline(60s);
        while (ctx.current_sink.use_count() > 1 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(ctx.current_sink.use_count(), 1) << "the speech thread never ended";
        EXPECT_EQ(ctx.status_text->with_locked([](std::string& text) { return text; }), "No audio output device")
            << "no sound server can play it (or a sound card answered here)";
        EXPECT_FALSE(ctx.speaking->load());
    }

    auto none = open_default_audio_device();
    ASSERT_FALSE(none.has_value()) << "a device opened with no sound server (a sound card here?)";
    EXPECT_EQ(none.error(), "No audio output device");

    ASSERT_TRUE(pulse.start()) << "the private PulseAudio daemon did not start";
    MonitorRecorder recorder("quorlin_null.monitor");
    ASSERT_TRUE(recorder.wait_until_recording(3s)) << "parec delivered nothing";
    auto device = open_default_audio_device();
    ASSERT_TRUE(device.has_value()) << "the server that started later was not used";
    auto sink = (*device)->create_sink();
    ASSERT_TRUE(sink.has_value()) << sink.error();
    auto const appended = Clock::now();
    (*sink)->append(decoded_tone());
    while (!first_loud(recorder.chunks()) && Clock::now() < appended + test_deadline(5s))
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(first_loud(recorder.chunks())) << "no sound reached the server that started later";
    (*sink)->stop();
}

// A sound server frozen while a device plays on it (SIGSTOP) holds that
// device's close for as long as it stays frozen. The next utterance must
// still open a device of its own, or report at once that it cannot.
TEST(SoundServer, FrozenServerHoldsBackNoOtherDevice)
{
    if (!pulseaudio_installed())
        GTEST_SKIP() << "pulseaudio is not installed";
    PrivatePulse frozen;
    PrivatePulse healthy;
    ASSERT_TRUE(frozen.start()) << "the private PulseAudio daemon did not start";
    ASSERT_TRUE(healthy.start()) << "the second private PulseAudio daemon did not start";
    auto const frozen_server = frozen.server();
    EnvScope env { { "SDL_AUDIODRIVER", "pulseaudio" }, { "PULSE_SINK", nullptr },
        { "PULSE_SERVER", frozen_server.c_str() } };

    // Hears the frozen server's sink, to freeze it while a device plays on
    // it. It listens until the end: a listener that left just before a
    // freeze would be one more message for the device's thread (see below).
    MonitorRecorder recorder("quorlin_null.monitor");
    ASSERT_TRUE(recorder.wait_until_recording(3s)) << "parec delivered nothing";

    // Every wait below ends once the server runs again; the thaw comes first
    // whatever happens, so that the test can always end.
    std::future<void> closing;
    std::future<std::expected<std::unique_ptr<AudioDevice>, std::string>> failing;
    std::future<std::expected<std::unique_ptr<AudioDevice>, std::string>> opening;
    struct ThawFirst {
        PrivatePulse& pulse;
        ~ThawFirst() { pulse.thaw(); }
    } thaw_first { frozen };

    // A frozen server can still let a close through: what it sent just
    // before it stopped (a request for more sound) may reach the device's
    // thread only after the freeze, on a busy machine even after the close
    // began, and wakes that thread once more, which then sees the close and
    // ends. Such a try shows nothing about a stuck close; the next one
    // freezes the server anew.
    bool held = false;
    for (int attempt = 1; attempt <= 5 && !held; ++attempt) {
        frozen.thaw();
        auto stuck_device = open_default_audio_device();
        ASSERT_TRUE(stuck_device.has_value()) << stuck_device.error();
        auto stuck_sink = (*stuck_device)->create_sink();
        ASSERT_TRUE(stuck_sink.has_value()) << stuck_sink.error();
        // The server freezes while the device's sound comes out.
        auto const appended = Clock::now();
        (*stuck_sink)->append(decoded_tone());
        auto sounding = [&] {
            auto const chunks = recorder.chunks();
            return std::any_of(chunks.begin(), chunks.end(),
                [&](Chunk const& chunk) { return chunk.arrived >= appended && chunk.rms > loud_rms; });
        };
        while (!sounding() && Clock::now() < appended + test_deadline(5s))
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(sounding()) << "no sound reached the server about to freeze";

        frozen.freeze();
        // What the speech thread does after a stop: stop the sink, release it
        // and close the device.
        closing = std::async(std::launch::async, [sink = std::move(*stuck_sink), device = std::move(*stuck_device)]() mutable {
            sink->stop();
            sink.reset();
            device.reset();
        });
        held = closing.wait_for(500ms) == std::future_status::timeout;
        if (!held)
            std::cout << "try " << attempt << ": the close ended on the frozen server; freezing it again" << std::endl;
    }
    ASSERT_TRUE(held) << "the frozen server never held the close";

    setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    failing = std::async(std::launch::async, [] { return open_default_audio_device(); });
    ASSERT_EQ(failing.wait_for(test_deadline(10s)), std::future_status::ready) << "a stuck device kept the next one from failing";
    auto failed = failing.get();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "No audio output device");

    auto const healthy_server = healthy.server();
    setenv("PULSE_SERVER", healthy_server.c_str(), 1);
    opening = std::async(std::launch::async, [] { return open_default_audio_device(); });
    ASSERT_EQ(opening.wait_for(test_deadline(10s)), std::future_status::ready) << "a stuck device kept the next one from opening";
    auto opened = opening.get();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto sink = (*opened)->create_sink();
    ASSERT_TRUE(sink.has_value()) << sink.error();
    (*sink)->append(decoded_tone());
    EXPECT_FALSE((*sink)->is_empty());
    (*sink)->stop();

    frozen.thaw();
    EXPECT_EQ(closing.wait_for(test_deadline(10s)), std::future_status::ready) << "the close never ended after the thaw";
}

// How many playback streams this process has open on the server.
int own_playback_streams()
{
    std::string const listing = run_for_output("pactl list sink-inputs 2>/dev/null");
    std::string const mark = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    int count = 0;
    for (auto at = listing.find(mark); at != std::string::npos; at = listing.find(mark, at + mark.size()))
        ++count;
    return count;
}

// The output opens while the speech request runs, so that the audio can
// start as soon as the answer is in; an utterance stopped meanwhile gives it
// up at once, so that it holds no output it will never play on.
TEST(SoundServer, OutputOpensWhileTheRequestRunsAndIsGivenUpOnStop)
{
    if (!pulseaudio_installed())
        GTEST_SKIP() << "pulseaudio is not installed";
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start()) << "the private PulseAudio daemon did not start";
    auto const server = pulse.server();
    EnvScope env { { "SDL_AUDIODRIVER", "pulseaudio" }, { "PULSE_SINK", nullptr }, { "PULSE_SERVER", server.c_str() } };

    FakeElevenLabs tts(test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3")));
    // The answer is held until the test lets it go, on every way out (this
    // goes before the server that waits for it).
    struct Release {
        std::promise<void> promise;
        bool done { false };
        void now()
        {
            if (!done)
                promise.set_value();
            done = true;
        }
        ~Release() { now(); }
    } release;
    std::shared_future<void> released = release.promise.get_future().share();
    tts.set_responder([&, released](FakeElevenLabs::Request const&) {
        released.wait();
        return FakeElevenLabs::Response { 200, FakeElevenLabs::default_body("one two", tts.audio(), tts.audio_seconds()) };
    });
    ScopedEnv tts_url("QUORLIN_ELEVENLABS_BASE_URL", tts.base_url());
    auto ctx = make_speech_context(default_config(), "Ready");
    auto const handles = ctx.current_sink.use_count();

    start_speaking("one two", "el-test", ctx.voice_id, ctx.model_id, ctx.speed, ctx.stability, ctx.similarity_boost,
        ctx.speaking, ctx.current_sink, ctx.status_text, ctx.generation, ctx.playback_start, ctx.pause_started,
        ctx.word_timings, ctx.current_guard);
    auto const deadline = Clock::now() + test_deadline(20s);
    auto wait_for_streams = [&](int count) {
        while (own_playback_streams() != count && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return own_playback_streams() == count;
    };
    EXPECT_TRUE(wait_for_streams(1)) << "no output opened while the request ran";
    EXPECT_EQ(tts.requests().size(), 1u);

    stop_current_audio(ctx.speaking, ctx.current_sink);
    EXPECT_TRUE(wait_for_streams(0)) << "the stopped utterance kept its output while its request ran";
    release.now();

    while (ctx.current_sink.use_count() > handles && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ctx.current_sink.use_count(), handles) << "the speech thread never ended";
    EXPECT_EQ(ctx.status_text->with_locked([](std::string& status) { return status; }), "Speech stopped");
}

// The sound server ends in the middle of an item: the item ends with
// "Audio output lost", not as done, and a streamed rewrite asks for no more
// speech, nor for the text as it came in.
TEST(SoundServer, KilledMidItemEndsTheItemAsLost)
{
    if (!pulseaudio_installed())
        GTEST_SKIP() << "pulseaudio is not installed";
    struct Case {
        char const* name;
        bool streamed;
    };
    for (auto const& c : { Case { "plain speech", false }, Case { "streamed rewrite", true } }) {
        SCOPED_TRACE(c.name);
        PrivatePulse pulse;
        ASSERT_TRUE(pulse.start()) << "the private PulseAudio daemon did not start";
        auto const server = pulse.server();
        EnvScope env { { "SDL_AUDIODRIVER", "pulseaudio" }, { "PULSE_SINK", nullptr },
            { "PULSE_SERVER", server.c_str() } };

        // Two seconds of tone for each speech request; the rewrite's second
        // sentence comes well after the server has gone.
        FakeElevenLabs tts(test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3")));
        FakeAnthropic anthropic;
        anthropic.set_script(FakeAnthropic::answer({ "Alpha bravo charlie delta. ", "Echo foxtrot golf hotel. " }, 2500ms));
        ScopedEnv tts_url("QUORLIN_ELEVENLABS_BASE_URL", tts.base_url());
        ScopedEnv anthropic_url("QUORLIN_ANTHROPIC_BASE_URL", anthropic.base_url());
        Config config = default_config();
        config.api_key = "el-test";
        config.llm_rewriter.enabled = true;
        config.llm_rewriter.anthropic_api_key = "sk-ant-test";
        auto ctx = make_speech_context(config, "Ready");
        auto const handles = ctx.current_sink.use_count();
        auto published = [&] { return ctx.current_sink->with_locked([](auto& sink) { return sink.has_value(); }); };
        auto word_count = [&] { return ctx.word_timings->with_locked([](auto& w) { return w.size(); }); };

        std::string text = "Client \xE2\x94\x80\xE2\x94\x80 Server";
        while (text.size() < config.llm_rewriter.min_chunked_chars)
            text += " x";
        if (c.streamed) {
            ASSERT_TRUE(try_rewrite_route(ctx, text, ItemSource::Clipboard));
        } else {
            start_speaking("Alpha bravo charlie delta.", "el-test", ctx.voice_id, ctx.model_id, ctx.speed,
                ctx.stability, ctx.similarity_boost, ctx.speaking, ctx.current_sink, ctx.status_text, ctx.generation,
                ctx.playback_start, ctx.pause_started, ctx.word_timings, ctx.current_guard);
        }
        auto const deadline = Clock::now() + test_deadline(30s);
        while (!(published() && word_count() == 4) && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(published() && word_count() == 4) << "the item never played";
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(pulse.kill_daemon()) << "the daemon did not end";

        while ((ctx.speaking->load() || ctx.current_sink.use_count() > handles) && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(ctx.current_sink.use_count(), handles) << "the item never ended";
        EXPECT_EQ(ctx.status_text->with_locked([](std::string& status) { return status; }), "Audio output lost");
        EXPECT_FALSE(ctx.speaking->load());
        EXPECT_FALSE(published());
        EXPECT_EQ(tts.requests().size(), 1u) << "speech was asked for that nobody could hear";
    }
}

// A pause pressed while a streamed rewrite is still opening its output (held
// here by a frozen sound server), so before its sink exists and before its
// first sentence: the sentence is not heard until the resume, and the word
// position starts at the first word there and follows the sound.
TEST(StreamedRewrite, PauseBeforeTheSinkExistsHoldsTheFirstSentence)
{
    if (!pulseaudio_installed())
        GTEST_SKIP() << "pulseaudio is not installed";
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start()) << "the private PulseAudio daemon did not start";
    auto const server = pulse.server();
    EnvScope env { { "SDL_AUDIODRIVER", "pulseaudio" }, { "PULSE_SINK", nullptr }, { "PULSE_SERVER", server.c_str() } };
    MonitorRecorder recorder("quorlin_null.monitor");
    ASSERT_TRUE(recorder.wait_until_recording(3s)) << "parec delivered nothing";

    // One sentence of four words spread evenly over two seconds of tone.
    FakeElevenLabs tts(test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3")));
    FakeAnthropic anthropic;
    FakeAnthropic::Script script = FakeAnthropic::answer({ "Alpha bravo charlie delta. " });
    script.head_delay = 500ms;
    anthropic.set_script(script);
    ScopedEnv tts_url("QUORLIN_ELEVENLABS_BASE_URL", tts.base_url());
    ScopedEnv anthropic_url("QUORLIN_ANTHROPIC_BASE_URL", anthropic.base_url());
    Config config = default_config();
    config.api_key = "el-test";
    config.llm_rewriter.enabled = true;
    config.llm_rewriter.anthropic_api_key = "sk-ant-test";
    auto ctx = make_speech_context(config, "Ready");
    auto state = make_app_state(ctx, std::make_shared<SpeechQueue>(SchedulerConfig {}), std::make_shared<std::atomic<bool>>(true));
    auto const handles = ctx.current_sink.use_count();
    auto published = [&] { return ctx.current_sink->with_locked([](auto& sink) { return sink.has_value(); }); };
    auto words = [&] { return ctx.word_timings->with_locked([](auto& w) { return w; }); };
    auto status = [&] { return ctx.status_text->with_locked([](std::string& text) { return text; }); };

    struct ThawFirst {
        PrivatePulse& pulse;
        ~ThawFirst() { pulse.thaw(); }
    } thaw_first { pulse };
    pulse.freeze();
    std::string text = "Client \xE2\x94\x80\xE2\x94\x80 Server";
    while (text.size() < config.llm_rewriter.min_chunked_chars)
        text += " x";
    ctx.display_text->with_locked([&](std::string& shown) { shown = text; });
    ASSERT_TRUE(try_rewrite_route(ctx, text, ItemSource::Clipboard));
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(published()) << "an output opened on a frozen server";
    auto const paused = Clock::now();
    ASSERT_TRUE(toggle_pause(state));
    pulse.thaw();

    auto const deadline = Clock::now() + test_deadline(20s);
    while (words().size() < 4 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(words().size(), 4u) << "the first sentence never came";
    // Longer than it takes the sound to come out.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(ctx.speaking->load());
    EXPECT_EQ(current_word_index(ctx.playback_start, ctx.pause_started, words()), 0u);

    auto const resumed = Clock::now();
    EXPECT_FALSE(toggle_pause(state));
    EXPECT_EQ(current_word_index(ctx.playback_start, ctx.pause_started, words()), 0u);
    auto const start = ctx.playback_start->with_locked([](auto& at) { return at; });
    ASSERT_TRUE(start.has_value());
    std::optional<Clock::time_point> sounding;
    while (!sounding && Clock::now() < resumed + test_deadline(5s)) {
        std::this_thread::sleep_for(10ms);
        for (auto const& chunk : recorder.chunks()) {
            if (chunk.arrived >= resumed && chunk.rms > loud_rms) {
                sounding = chunk.arrived;
                break;
            }
        }
    }
    ASSERT_TRUE(sounding) << "no sound after resume";
    // The sound reaches the recorder through the device's and the sink's
    // buffers; the words must follow it to within a tenth of a second.
    auto const lag = std::chrono::duration_cast<std::chrono::milliseconds>(*sounding - *start);
    EXPECT_LE(lag.count(), 100) << "the word position runs ahead of the sound";
    EXPECT_GE(lag.count(), -100) << "the word position runs behind the sound";

    while ((ctx.speaking->load() || ctx.current_sink.use_count() > handles) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(status(), "Done speaking");
    recorder.finish();
    EXPECT_LT(loudest(recorder.chunks(), paused, resumed), quiet_rms) << "the first sentence was heard while paused";
}

} // namespace
