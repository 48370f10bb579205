// labels: audio
// timeout: 120
// Plays real MP3 audio through SDL into a PulseAudio null sink and records
// the sink's monitor, to prove that sound comes out, pauses, and stops.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "support/paths.h"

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
        auto const deadline = Clock::now() + limit;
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
    auto const sound_deadline = appended + 5s;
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
    while (!first_loud(recorder.chunks()) && Clock::now() < appended + 5s)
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

    auto const wait_deadline = resumed + 5s;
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

} // namespace
