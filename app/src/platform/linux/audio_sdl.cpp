// The audio seam on Linux: libmpg123 decodes MP3 from memory, SDL2 plays it
// through a queue-mode device on whichever driver SDL picks in its own order
// (PulseAudio, ALSA, PipeWire, ...), or on the one SDL_AUDIODRIVER names.

#include "platform/audio.h"

#include <SDL2/SDL.h>
#include <mpg123.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The format every device is opened with. ElevenLabs answers with 44.1 kHz
// mono MP3, so its audio is queued as it comes; anything else is converted
// when it is appended.
constexpr int device_rate = 44100;
constexpr Uint8 device_channels = 1;
constexpr SDL_AudioFormat device_format = AUDIO_S16SYS;
constexpr Uint16 device_buffer_frames = 1024;

// Initialising and shutting down SDL's audio subsystem and opening devices
// all go through here: SDL2 does not promise that these are safe to call from
// two threads at once, and utterances open their devices on their own
// threads. Closing a device is not: it waits for SDL's audio thread, which a
// frozen sound server can hold for good, and the next utterance must still
// be able to open its own device or report that it cannot.
std::mutex& sdl_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// How long an open waits for another thread's open or start-up of SDL: one
// that a frozen sound server holds must not hold every later utterance too.
constexpr std::chrono::seconds open_wait_limit { 5 };

// Takes sdl_mutex() within open_wait_limit. Polled rather than a timed
// mutex: the thread sanitizer of our toolchain does not see a timed lock's
// acquisition and would report its unlock; the lock is seldom contended.
bool lock_sdl_within_limit(std::unique_lock<std::mutex>& lock)
{
    auto const give_up = Clock::now() + open_wait_limit;
    while (!lock.try_lock()) {
        if (Clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Guarded by sdl_mutex().
struct SdlAudioState {
    bool ready { false };
    // Devices opened and not yet closed. The subsystem is only shut down
    // when this is zero: shutting it down closes every open device.
    int open_outputs { 0 };
    // Devices whose close is under way outside the lock. A driver that takes
    // one device at a time (SDL's dummy driver) refuses an open until such a
    // close has ended.
    int closing_outputs { 0 };
};

// Signalled, under sdl_mutex(), when a close has ended.
std::condition_variable& sdl_close_ended()
{
    static std::condition_variable ended;
    return ended;
}

// How long an open that failed waits for closes under way before it gives
// up: a close held by a frozen sound server must not hold the next utterance
// back for long.
constexpr std::chrono::milliseconds close_wait_limit { 1'000 };

SdlAudioState& sdl_state_locked()
{
    static SdlAudioState state;
    return state;
}

// SDL keeps its error text in thread-local storage that it frees only for
// threads it created itself. Our speech threads are plain std::threads that
// end after one utterance, so they hand that storage back after each call
// that may have set an error.
void release_sdl_thread_data()
{
    SDL_TLSCleanup();
}

// SDL would otherwise catch SIGINT and SIGTERM to post a quit event that
// nothing here reads: once the program had spoken, neither Ctrl+C nor a
// plain kill would end it.
void keep_signals_from_sdl()
{
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

bool sdl_audio_ready_locked()
{
    auto& state = sdl_state_locked();
    if (state.ready)
        return true;

    keep_signals_from_sdl();

    // SDL tries its drivers in its own order and honours SDL_AUDIODRIVER; its
    // dummy driver, which plays into nothing, is used only when named there.
    state.ready = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    return state.ready;
}

// Forgets the driver SDL settled on, so that the next utterance starts SDL
// afresh: a sound server that has started (or restarted) since is then
// found. Only while no device is open.
void sdl_audio_forget_locked()
{
    auto& state = sdl_state_locked();
    if (!state.ready || state.open_outputs > 0)
        return;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    state.ready = false;
}

// One open SDL output, shared by the device object and its sink so that it
// stays open until both are gone.
struct OpenOutput {
    SDL_AudioDeviceID id { 0 };
    SDL_AudioSpec spec {};

    OpenOutput() = default;
    OpenOutput(OpenOutput const&) = delete;
    OpenOutput& operator=(OpenOutput const&) = delete;

    ~OpenOutput()
    {
        if (id == 0)
            return;
        // Outside the lock (see sdl_mutex). The open count keeps the
        // subsystem up until the close is over.
        {
            std::lock_guard lock(sdl_mutex());
            ++sdl_state_locked().closing_outputs;
        }
        SDL_CloseAudioDevice(id);
        release_sdl_thread_data();
        std::lock_guard lock(sdl_mutex());
        --sdl_state_locked().open_outputs;
        --sdl_state_locked().closing_outputs;
        sdl_close_ended().notify_all();
    }
};

// Converts interleaved 16-bit audio to the output's format.
std::vector<std::uint8_t> convert_for(OpenOutput const& out, DecodedAudio const& audio)
{
    std::vector<std::uint8_t> bytes;
    SDL_AudioStream* stream = SDL_NewAudioStream(AUDIO_S16SYS, static_cast<Uint8>(audio.channels), audio.sample_rate,
        out.spec.format, out.spec.channels, out.spec.freq);
    if (!stream)
        return bytes;
    int const in_bytes = static_cast<int>(audio.samples.size() * sizeof(std::int16_t));
    if (SDL_AudioStreamPut(stream, audio.samples.data(), in_bytes) == 0 && SDL_AudioStreamFlush(stream) == 0) {
        bytes.resize(static_cast<std::size_t>(SDL_AudioStreamAvailable(stream)));
        int const got = SDL_AudioStreamGet(stream, bytes.data(), static_cast<int>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(std::max(got, 0)));
    }
    SDL_FreeAudioStream(stream);
    return bytes;
}

class SdlSink final : public AudioSink {
public:
    explicit SdlSink(std::shared_ptr<OpenOutput> out)
        : m_out(std::move(out))
        , m_drain_margin(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(2.0 * m_out->spec.samples / m_out->spec.freq)))
    {
        SDL_PauseAudioDevice(m_out->id, 0);
    }

    void append(DecodedAudio audio) override
    {
        if (audio.samples.empty() || audio.channels <= 0 || audio.sample_rate <= 0)
            return;
        std::lock_guard lock(m_mutex);
        // A stopped sink stays silent: audio that raced with the stop must not
        // be heard after it.
        if (m_stopped)
            return;

        bool const same_format = audio.sample_rate == m_out->spec.freq && audio.channels == m_out->spec.channels
            && m_out->spec.format == AUDIO_S16SYS;
        std::size_t frames = 0;
        if (same_format) {
            auto const bytes = static_cast<Uint32>(audio.samples.size() * sizeof(std::int16_t));
            if (SDL_QueueAudio(m_out->id, audio.samples.data(), bytes) != 0) {
                release_sdl_thread_data();
                return;
            }
            frames = audio.samples.size() / static_cast<std::size_t>(audio.channels);
        } else {
            auto const bytes = convert_for(*m_out, audio);
            if (bytes.empty() || SDL_QueueAudio(m_out->id, bytes.data(), static_cast<Uint32>(bytes.size())) != 0) {
                release_sdl_thread_data();
                return;
            }
            std::size_t const frame_bytes = SDL_AUDIO_BITSIZE(m_out->spec.format) / 8 * m_out->spec.channels;
            frames = bytes.size() / frame_bytes;
        }

        auto const length = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(frames) / m_out->spec.freq));
        if (m_paused) {
            m_left_at_pause += length;
        } else {
            auto const now = Clock::now();
            m_audible_until = std::max(now, m_audible_until) + length;
        }
        m_pending = true;
        m_drained_at.reset();
    }

    void pause() override
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped || m_paused)
            return;
        SDL_PauseAudioDevice(m_out->id, 1);
        m_paused = true;
        m_left_at_pause = std::max(Clock::duration::zero(), m_audible_until - Clock::now());
    }

    void resume() override
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped || !m_paused)
            return;
        SDL_PauseAudioDevice(m_out->id, 0);
        m_paused = false;
        m_audible_until = Clock::now() + m_left_at_pause;
        m_left_at_pause = Clock::duration::zero();
        m_drained_at.reset();
    }

    void stop() override
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
        m_pending = false;
        // Pausing silences the buffer the driver already holds; clearing
        // discards what is still queued.
        SDL_PauseAudioDevice(m_out->id, 1);
        SDL_ClearQueuedAudio(m_out->id);
    }

    bool is_empty() override
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped || !m_pending)
            return true;
        // A lost device plays nothing more, whatever is queued.
        if (lost_locked())
            return true;
        if (SDL_GetQueuedAudioSize(m_out->id) > 0) {
            m_drained_at.reset();
            return false;
        }
        if (m_paused)
            return m_left_at_pause <= Clock::duration::zero() && drop_pending();

        // An empty queue means SDL handed the last bytes to the driver, not
        // that they were heard: wait until the clock says the audio has run
        // out and at least two device buffers have passed since the queue was
        // first seen empty (the driver may have started late).
        auto const now = Clock::now();
        if (!m_drained_at)
            m_drained_at = now;
        if (now < m_audible_until || now < *m_drained_at + m_drain_margin)
            return false;
        return drop_pending();
    }

    bool output_lost() override
    {
        std::lock_guard lock(m_mutex);
        return lost_locked();
    }

private:
    // SDL reports a device as stopped only once it has been disconnected (a
    // pause or our own stop leaves it paused). Sound still pending then was
    // never heard; the loss is remembered, since a stop afterwards drops the
    // pending sound.
    bool lost_locked()
    {
        if (!m_lost && !m_stopped && m_pending && SDL_GetAudioDeviceStatus(m_out->id) == SDL_AUDIO_STOPPED)
            m_lost = true;
        return m_lost;
    }

    bool drop_pending()
    {
        m_pending = false;
        m_drained_at.reset();
        return true;
    }

    std::shared_ptr<OpenOutput> m_out;
    Clock::duration m_drain_margin;
    std::mutex m_mutex;
    bool m_stopped { false };
    bool m_paused { false };
    // Whether appended audio may still be unheard.
    bool m_pending { false };
    // Whether the output went away while audio was still unheard.
    bool m_lost { false };
    Clock::time_point m_audible_until {};
    Clock::duration m_left_at_pause {};
    std::optional<Clock::time_point> m_drained_at;
};

class SdlDevice final : public AudioDevice {
public:
    explicit SdlDevice(std::shared_ptr<OpenOutput> out)
        : m_out(std::move(out))
    {
    }

    std::expected<SinkHandle, std::string> create_sink() override
    {
        std::lock_guard lock(m_mutex);
        // The device has one queue, so it serves one sink; a second would
        // share and clear the first one's sound.
        if (m_has_sink || SDL_GetAudioDeviceStatus(m_out->id) == SDL_AUDIO_STOPPED)
            return std::unexpected("Failed to create audio sink");
        m_has_sink = true;
        return std::make_shared<SdlSink>(m_out);
    }

private:
    std::shared_ptr<OpenOutput> m_out;
    std::mutex m_mutex;
    bool m_has_sink { false };
};

struct Mpg123Deleter {
    void operator()(mpg123_handle* handle) const
    {
        mpg123_close(handle);
        mpg123_delete(handle);
    }
};

// How many samples the whole input will likely give, from the first frame's
// bit rate; reserving them up front spares the copies of a growing buffer.
// The first frame of a variable-rate stream may claim a very low rate, so the
// guess is bounded; a longer stream simply grows the buffer.
std::size_t estimated_samples(mpg123_handle* mh, std::size_t input_bytes, long rate, int channels)
{
    constexpr double lowest_kbps = 32;
    constexpr double most_samples = 16.0 * 1024 * 1024;
    mpg123_frameinfo info {};
    if (mpg123_info(mh, &info) != MPG123_OK || info.bitrate <= 0)
        return 0;
    double const seconds = static_cast<double>(input_bytes) * 8.0 / (std::max<double>(info.bitrate, lowest_kbps) * 1000.0);
    return static_cast<std::size_t>(std::min(seconds * static_cast<double>(rate) * channels * 1.05, most_samples));
}

} // namespace

std::expected<DecodedAudio, std::string> decode_mp3(std::string_view mp3)
{
    if (mp3.empty())
        return std::unexpected("no MP3 data");

    static std::once_flag init_once;
    std::call_once(init_once, [] { mpg123_init(); });

    int error = MPG123_OK;
    std::unique_ptr<mpg123_handle, Mpg123Deleter> handle(mpg123_new(nullptr, &error));
    if (!handle)
        return std::unexpected(mpg123_plain_strerror(error));
    mpg123_handle* mh = handle.get();
    auto failure = [mh] { return std::unexpected(std::string(mpg123_strerror(mh))); };

    // Keep the library's own warnings off standard error; failures come back
    // as values. Every rate is allowed, always as signed 16-bit samples.
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    if (mpg123_format_none(mh) != MPG123_OK)
        return failure();
    long const* rates = nullptr;
    std::size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (std::size_t i = 0; i < rate_count; ++i) {
        if (mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK)
            return failure();
    }
    if (mpg123_open_feed(mh) != MPG123_OK)
        return failure();
    if (mpg123_feed(mh, reinterpret_cast<unsigned char const*>(mp3.data()), mp3.size()) != MPG123_OK)
        return failure();

    DecodedAudio out;
    // Samples are decoded straight into the result, in steps of this many.
    std::size_t const step = std::max<std::size_t>(mpg123_outblock(mh), 16384) * 4 / sizeof(std::int16_t);
    std::size_t used = 0;
    for (;;) {
        if (out.samples.size() < used + step)
            out.samples.resize(used + step);
        std::size_t done = 0;
        int const rc = mpg123_read(
            mh, reinterpret_cast<unsigned char*>(out.samples.data() + used), step * sizeof(std::int16_t), &done);
        used += done / sizeof(std::int16_t);
        if (rc == MPG123_OK)
            continue;
        if (rc == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            if (mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK)
                return failure();
            // One buffer holds one format; a stream that changes format part
            // way through is not something a speech service sends.
            if (used > 0 && (rate != out.sample_rate || channels != out.channels))
                return std::unexpected("MP3 stream changes format part way through");
            if (used == 0)
                out.samples.reserve(estimated_samples(mh, mp3.size(), rate, channels) + step);
            out.sample_rate = static_cast<int>(rate);
            out.channels = channels;
            continue;
        }
        // Everything fed has been decoded; a truncated last frame is left out.
        if (rc == MPG123_NEED_MORE || rc == MPG123_DONE)
            break;
        return failure();
    }
    // Whole frames only: a dangling half frame is dropped.
    used -= out.channels > 0 ? used % static_cast<std::size_t>(out.channels) : used;
    out.samples.resize(used);
    if (out.samples.empty() || out.sample_rate <= 0 || out.channels <= 0)
        return std::unexpected("no audio frames in MP3 data");
    return out;
}

void prepare_audio_output()
{
    std::lock_guard lock(sdl_mutex());
    keep_signals_from_sdl();
    // Starting no subsystem, this makes only SDL's set-up that is done once
    // per process, the session bus connection among it.
    SDL_InitSubSystem(0);
    release_sdl_thread_data();
}

std::expected<std::unique_ptr<AudioDevice>, std::string> open_default_audio_device()
{
    auto out = std::make_shared<OpenOutput>();
    std::unique_lock lock(sdl_mutex(), std::defer_lock);
    if (!lock_sdl_within_limit(lock))
        return std::unexpected("No audio output device");
    auto& state = sdl_state_locked();
    // A driver that served earlier utterances may have lost its server (a
    // restart, say): SDL is then started afresh once, when nothing else has a
    // device open. A start-up that fails is never kept.
    bool const started_earlier = state.ready;
    for (int attempt = 0; attempt < (started_earlier ? 2 : 1); ++attempt) {
        if (!sdl_audio_ready_locked())
            break;
        SDL_AudioSpec desired {};
        desired.freq = device_rate;
        desired.format = device_format;
        desired.channels = device_channels;
        desired.samples = device_buffer_frames;
        desired.callback = nullptr; // queue mode
        // No changes allowed: SDL converts to whatever the hardware wants, so
        // the format obtained is the one asked for.
        out->id = SDL_OpenAudioDevice(nullptr, 0, &desired, &out->spec, 0);
        if (out->id == 0 && state.closing_outputs > 0
            && sdl_close_ended().wait_for(lock, close_wait_limit, [&] { return state.closing_outputs == 0; }))
            out->id = SDL_OpenAudioDevice(nullptr, 0, &desired, &out->spec, 0);
        if (out->id != 0) {
            ++state.open_outputs;
            break;
        }
        sdl_audio_forget_locked();
        if (state.ready)
            break; // another device is open: the driver stays
    }
    release_sdl_thread_data();
    if (out->id == 0)
        return std::unexpected("No audio output device");
    return std::unique_ptr<AudioDevice>(std::make_unique<SdlDevice>(std::move(out)));
}
