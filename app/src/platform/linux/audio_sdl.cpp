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

    std::chrono::milliseconds queued() override
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return std::chrono::milliseconds::zero();
        std::size_t const frame_bytes = SDL_AUDIO_BITSIZE(m_out->spec.format) / 8 * m_out->spec.channels;
        auto const frames = static_cast<std::int64_t>(SDL_GetQueuedAudioSize(m_out->id) / frame_bytes);
        return std::chrono::milliseconds(frames * 1000 / m_out->spec.freq);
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

// The MP3 bytes go to the library in steps of this size as it asks for
// more: it copies what it is fed, so feeding all at once would copy the
// whole answer before the first frame is out.
constexpr std::size_t feed_step = 16 * 1024;

// The first piece: a few frames, enough to know the format and to start the
// sound at once.
constexpr std::size_t first_piece_frames = 4 * 1152;

class Mpg123Decoder final : public Mp3Decoder {
public:
    // Fails with the library's description.
    std::expected<void, std::string> start(std::string_view mp3)
    {
        static std::once_flag init_once;
        std::call_once(init_once, [] { mpg123_init(); });

        m_input = mp3;
        int error = MPG123_OK;
        m_handle.reset(mpg123_new(nullptr, &error));
        if (!m_handle)
            return std::unexpected(mpg123_plain_strerror(error));
        mpg123_handle* mh = m_handle.get();

        // Keep the library's own warnings off standard error; failures come
        // back as values. Every rate is allowed, always as signed 16-bit
        // samples.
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

        DecodedAudio first;
        if (auto decoded = decode_into(first.samples, first_piece_frames); !decoded)
            return std::unexpected(decoded.error());
        if (first.samples.empty() || m_rate <= 0 || m_channels <= 0)
            return std::unexpected("no audio frames in MP3 data");
        first.sample_rate = m_rate;
        first.channels = m_channels;
        m_first = std::move(first);
        return {};
    }

    std::expected<DecodedAudio, std::string> next_piece(std::size_t max_frames) override
    {
        if (m_first) {
            auto first = std::move(*m_first);
            m_first.reset();
            return first;
        }
        DecodedAudio piece;
        if (auto decoded = decode_into(piece.samples, max_frames); !decoded)
            return std::unexpected(decoded.error());
        piece.sample_rate = m_rate;
        piece.channels = m_channels;
        return piece;
    }

    // Decodes everything that is left behind what `samples` holds.
    std::expected<void, std::string> decode_rest_into(std::vector<std::int16_t>& samples)
    {
        samples.reserve(estimated_samples(m_handle.get(), m_input.size(), m_rate, m_channels) + rest_step);
        while (!m_finished) {
            if (auto decoded = decode_into(samples, rest_step); !decoded)
                return decoded;
        }
        return {};
    }

    int sample_rate() const { return m_rate; }
    int channels() const { return m_channels; }

private:
    static constexpr std::size_t rest_step = 32 * 1024;

    std::unexpected<std::string> failure() { return std::unexpected(std::string(mpg123_strerror(m_handle.get()))); }

    std::unexpected<std::string> fail(std::unexpected<std::string> error)
    {
        m_failed = true;
        return error;
    }

    // Appends at most `max_frames` decoded frames to `samples`: fewer only
    // once the input has run out.
    std::expected<void, std::string> decode_into(std::vector<std::int16_t>& samples, std::size_t max_frames)
    {
        if (m_failed)
            return std::unexpected("MP3 decoder failed earlier");
        mpg123_handle* mh = m_handle.get();
        std::size_t used = samples.size();
        std::size_t const base = used;
        while (!m_finished) {
            // Until the first frame names the format, one channel is
            // assumed; the format comes before any sample.
            std::size_t const wanted = base + max_frames * static_cast<std::size_t>(std::max(m_channels, 1));
            if (used >= wanted)
                break;
            samples.resize(wanted);
            std::size_t done = 0;
            int const rc = mpg123_read(
                mh, reinterpret_cast<unsigned char*>(samples.data() + used), (wanted - used) * sizeof(std::int16_t), &done);
            used += done / sizeof(std::int16_t);
            if (rc == MPG123_OK)
                continue;
            if (rc == MPG123_NEW_FORMAT) {
                long rate = 0;
                int channels = 0;
                int encoding = 0;
                if (mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK)
                    return fail(failure());
                // The sound goes out in one format; a stream that changes
                // format part way through is not something a speech service
                // sends.
                if ((m_produced || used > base) && (rate != m_rate || channels != m_channels))
                    return fail(std::unexpected(std::string("MP3 stream changes format part way through")));
                m_rate = static_cast<int>(rate);
                m_channels = channels;
                continue;
            }
            if (rc == MPG123_NEED_MORE && m_fed < m_input.size()) {
                std::size_t const step = std::min(feed_step, m_input.size() - m_fed);
                if (mpg123_feed(mh, reinterpret_cast<unsigned char const*>(m_input.data() + m_fed), step) != MPG123_OK)
                    return fail(failure());
                m_fed += step;
                continue;
            }
            // Everything has been decoded; a truncated last frame is left out.
            if (rc == MPG123_NEED_MORE || rc == MPG123_DONE) {
                m_finished = true;
                break;
            }
            return fail(failure());
        }
        // Whole frames only: a dangling half frame at the end is dropped.
        if (m_channels > 0)
            used -= (used - base) % static_cast<std::size_t>(m_channels);
        samples.resize(used);
        m_produced = m_produced || used > base;
        return {};
    }

    std::unique_ptr<mpg123_handle, Mpg123Deleter> m_handle;
    std::string_view m_input;
    std::size_t m_fed { 0 };
    int m_rate { 0 };
    int m_channels { 0 };
    bool m_produced { false };
    bool m_finished { false };
    bool m_failed { false };
    std::optional<DecodedAudio> m_first;
};

} // namespace

std::expected<std::unique_ptr<Mp3Decoder>, std::string> open_mp3_decoder(std::string_view mp3)
{
    if (mp3.empty())
        return std::unexpected("no MP3 data");
    auto decoder = std::make_unique<Mpg123Decoder>();
    if (auto started = decoder->start(mp3); !started)
        return std::unexpected(started.error());
    return std::unique_ptr<Mp3Decoder>(std::move(decoder));
}

std::expected<DecodedAudio, std::string> decode_mp3(std::string_view mp3)
{
    if (mp3.empty())
        return std::unexpected("no MP3 data");
    Mpg123Decoder decoder;
    if (auto started = decoder.start(mp3); !started)
        return std::unexpected(started.error());
    auto first = decoder.next_piece(0);
    if (!first)
        return std::unexpected(first.error());
    DecodedAudio out = std::move(*first);
    if (auto rest = decoder.decode_rest_into(out.samples); !rest)
        return std::unexpected(rest.error());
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
