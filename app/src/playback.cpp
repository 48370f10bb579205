#include "playback.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "util/log.h"
#include "util/utf8.h"

namespace {

constexpr auto wait_step = std::chrono::milliseconds(50);

// Holds the currency guard, if the caller has one, for the lifetime of the
// returned lock.
std::unique_lock<std::mutex> hold_currency(Shared<std::mutex> const& guard)
{
    return guard ? std::unique_lock(*guard) : std::unique_lock<std::mutex>();
}

bool is_current(SharedCounter const& generation, std::uint64_t gen)
{
    return generation->load() == gen;
}

// The speech thread's writes to shared text, word list, sink and instant.
// When a lock was abandoned by a failed holder, the write is skipped and the
// thread goes on: the speech thread has no supervisor to fail to, and leaving
// `speaking` set would block the queue for good.
template<typename T, typename V>
void write_unless_abandoned(Shared<Guarded<T>> const& target, V&& value)
{
    target->with_locked_unless_poisoned([&](T& held) { held = std::forward<V>(value); });
}

// Writes the ending status of a failed utterance and clears `speaking`, both
// only while the thread is still current.
void end_with_status(SpeakJob const& job, std::string status)
{
    auto guard = hold_currency(job.current_guard);
    if (!is_current(job.generation, job.gen))
        return;
    write_unless_abandoned(job.status_text, std::move(status));
    job.speaking->store(false);
}

// The generations of the items whose speech threads hold an output device,
// or are opening one.
struct HeldOutputs {
    std::mutex mutex;
    std::condition_variable released;
    std::multiset<std::uint64_t> gens;
};

HeldOutputs& held_outputs()
{
    static HeldOutputs held;
    return held;
}

// How long a newer item waits for an older one to give its device up. A
// stopped thread notices within one wait step; one stuck in a network call
// while it holds the device must not keep the newer item waiting for long.
constexpr auto older_output_wait_limit = std::chrono::seconds(5);

// Opens the default output device on a thread of its own while the speech
// request runs, so that the audio can start as soon as the answer is in.
// Some outputs serve one device at a time (SDL's dummy driver, a bare ALSA
// device); an utterance that will play nothing must not hold one there, so
// the device is given up as soon as the utterance is stopped or superseded,
// and the speech thread then opens one after the answer, as it would have.
// An open can hang (a frozen sound server, a sound library waiting on a
// helper process): the speech thread waits for it only so long, and the
// thread, which owns what it shares, gives up whatever it opens later.
class EarlyOutput {
public:
    EarlyOutput(std::uint64_t gen, std::function<bool()> wanted)
        : m_handover(std::make_shared<Handover>())
    {
        std::thread([handover = m_handover, gen, wanted = std::move(wanted)] {
            open_and_hold(*handover, gen, wanted);
        }).detach();
    }

    ~EarlyOutput() { auto given_up = take(); }

    EarlyOutput(EarlyOutput const&) = delete;
    EarlyOutput& operator=(EarlyOutput const&) = delete;

    // Waits for the open to end and hands the device over: none when the
    // open failed or the device was given up; "No audio output device" when
    // the open is still under way after the wait limit.
    std::expected<std::optional<ItemOutput>, std::string> take()
    {
        std::unique_lock lock(m_handover->mutex);
        m_handover->taken = true;
        m_handover->changed.notify_all();
        // Waited for once only: the destructor does not wait again.
        if (m_handover->wait_ran_out
            || !m_handover->changed.wait_for(lock, open_wait_limit, [&] { return m_handover->open_ended; })) {
            m_handover->wait_ran_out = true;
            return std::unexpected("No audio output device");
        }
        auto device = std::move(m_handover->device);
        m_handover->device.reset();
        return device;
    }

private:
    struct Handover {
        std::mutex mutex;
        std::condition_variable changed;
        bool taken { false };
        // The wait for the open ran out: nobody takes the device any more.
        bool wait_ran_out { false };
        bool open_ended { false };
        std::optional<ItemOutput> device;
    };

    static void open_and_hold(Handover& handover, std::uint64_t gen, std::function<bool()> const& wanted)
    {
        auto opened = ItemOutput::open(gen);
        std::unique_lock lock(handover.mutex);
        handover.open_ended = true;
        // Kept only while someone may still take it; otherwise it closes
        // on return, outside the lock.
        if (opened && !handover.wait_ran_out)
            handover.device.emplace(std::move(*opened));
        handover.changed.notify_all();
        while (handover.device && !handover.taken) {
            if (!wanted()) {
                auto given_up = std::move(handover.device);
                handover.device.reset();
                lock.unlock();
                return;
            }
            handover.changed.wait_for(lock, early_output_step);
        }
    }

    static constexpr auto early_output_step = std::chrono::milliseconds(20);
    // Long enough for any output that answers at all, short enough that an
    // item whose output hangs ends with a status the user sees.
    static constexpr auto open_wait_limit = std::chrono::seconds(8);

    std::shared_ptr<Handover> m_handover;
};

} // namespace

struct ItemOutput::Claim {
    std::uint64_t gen;

    explicit Claim(std::uint64_t g)
        : gen(g)
    {
        std::lock_guard lock(held_outputs().mutex);
        held_outputs().gens.insert(gen);
    }

    Claim(Claim const&) = delete;
    Claim& operator=(Claim const&) = delete;

    ~Claim()
    {
        auto& held = held_outputs();
        std::lock_guard lock(held.mutex);
        held.gens.erase(held.gens.find(gen));
        held.released.notify_all();
    }
};

ItemOutput::ItemOutput(std::unique_ptr<Claim> claim, std::unique_ptr<AudioDevice> device)
    : m_claim(std::move(claim))
    , m_device(std::move(device))
{
}

ItemOutput::ItemOutput(ItemOutput&&) noexcept = default;

ItemOutput& ItemOutput::operator=(ItemOutput&& other) noexcept
{
    // The held device closes before its claim is given up.
    m_device = std::move(other.m_device);
    m_claim = std::move(other.m_claim);
    return *this;
}

ItemOutput::~ItemOutput()
{
    m_device.reset();
}

std::expected<ItemOutput, std::string> ItemOutput::open(std::uint64_t gen)
{
    // Claimed before the open, so that a newer item whose open fails while
    // this one is under way waits for it too.
    auto claim = std::make_unique<Claim>(gen);
    auto opened = open_default_audio_device();
    if (!opened) {
        auto& held = held_outputs();
        std::unique_lock lock(held.mutex);
        auto older_holds = [&] { return !held.gens.empty() && *held.gens.begin() < gen; };
        if (!older_holds())
            return std::unexpected(opened.error());
        log_line("Audio output held by an earlier item; waiting for it to be given up");
        if (!held.released.wait_for(lock, older_output_wait_limit, [&] { return !older_holds(); }))
            return std::unexpected(opened.error());
        lock.unlock();
        opened = open_default_audio_device();
        if (!opened)
            return std::unexpected(opened.error());
    }
    return ItemOutput(std::move(claim), std::move(*opened));
}

char const* ending_status(bool still_speaking, bool output_lost)
{
    // A stop by the user is what ended the item, whatever the output did.
    if (!still_speaking)
        return "Speech stopped";
    // The sink ran empty because its output went away, not because the
    // audio was heard.
    return output_lost ? audio_output_lost : "Done speaking";
}

void start_speaking(std::string text, std::string api_key, std::string voice_id, std::string model_id, double speed,
    double stability, double similarity_boost, SharedFlag speaking, SharedSink current_sink, SharedText status_text,
    SharedCounter generation, SharedInstant playback_start, SharedInstant pause_started, SharedWords word_timings,
    Shared<std::mutex> current_guard)
{
    std::uint64_t gen = 0;
    {
        // The whole reset happens under the currency guard, so a speech thread
        // that is just finishing either writes before all of it (and its
        // writes are undone here) or finds itself stale afterwards; it can
        // never clear the new flag, publish its sink or words, or overwrite
        // "Speaking..." in between.
        auto guard = hold_currency(current_guard);
        stop_current_audio(speaking, current_sink);
        playback_start->with_locked([](std::optional<Instant>& start) { start.reset(); });
        word_timings->with_locked([](std::vector<WordTiming>& words) { words.clear(); });
        speaking->store(true);
        gen = generation->fetch_add(1) + 1;
        status_text->with_locked([](std::string& status) { status = "Speaking..."; });
    }

    SpeakJob job {
        std::move(api_key),
        std::move(text),
        std::move(voice_id),
        std::move(model_id),
        std::move(generation),
        std::move(speaking),
        std::move(word_timings),
        std::move(status_text),
        std::move(current_sink),
        std::move(playback_start),
        std::move(pause_started),
        speed,
        stability,
        similarity_boost,
        gen,
        std::move(current_guard),
    };
    std::thread(run_speak_job, std::move(job)).detach();
}

void run_speak_job(SpeakJob job)
{
    log_line("TTS request: key_len=" + std::to_string(job.api_key.size())
        + ", text_len=" + std::to_string(job.text.size()));

    EarlyOutput early_output(job.gen, [speaking = job.speaking, generation = job.generation, gen = job.gen] {
        return speaking->load() && is_current(generation, gen);
    });
    auto answer = synthesize_speech(
        job.text, job.api_key, job.voice_id, job.model_id, job.speed, job.stability, job.similarity_boost);
    if (!answer) {
        log_line("TTS error: " + answer.error());
        end_with_status(job, answer.error());
        return;
    }

    // The currency test and the publication of the words are one step; a
    // start that slips in before it makes this thread stale here.
    bool published = false;
    std::size_t const word_count = answer->words.size();
    {
        auto guard = hold_currency(job.current_guard);
        if (is_current(job.generation, job.gen)) {
            published = true;
            if (word_count > 0)
                write_unless_abandoned(job.word_timings, std::move(answer->words));
        }
    }
    if (!published) {
        log_line("TTS generation " + std::to_string(job.gen) + " superseded, skipping");
        return;
    }
    if (word_count > 0)
        log_line("Got " + std::to_string(word_count) + " word timings from API");

    // An early open that failed or gave its device up is tried again; one
    // still under way after the wait is not, as it holds the output.
    auto early = early_output.take();
    if (early && !*early) {
        auto opened = ItemOutput::open(job.gen);
        if (opened)
            early->emplace(std::move(*opened));
        else
            early = std::unexpected(opened.error());
    }
    if (!early) {
        end_with_status(job, "No audio output device");
        return;
    }
    std::optional<ItemOutput> device = std::move(**early);
    early->reset();
    auto decoded = decode_mp3(answer->audio);
    if (!decoded) {
        end_with_status(job, "Failed to decode audio");
        return;
    }
    auto sink = device->device().create_sink();
    if (!sink) {
        end_with_status(job, "Failed to create audio sink");
        return;
    }
    SinkHandle const& own_sink = *sink;
    // The sink stays silent until it is published: a pause pressed while the
    // request ran must hold the sound from its first sample.
    own_sink->pause();
    own_sink->append(std::move(*decoded));

    {
        auto guard = hold_currency(job.current_guard);
        if (is_current(job.generation, job.gen)) {
            write_unless_abandoned(job.current_sink, own_sink);
            // Decided under pause_started, so that a pause or resume pressed
            // now either comes before (and is seen here) or after (and finds
            // the published sink). While a pause lasts, the playback start is
            // the moment it began: nothing has been heard yet, and the resume
            // moves the start on by the paused span, to the moment sound
            // begins. pause_started is taken before playback_start, as the
            // resume takes them.
            bool const decided = job.pause_started->with_locked_unless_poisoned([&](std::optional<Instant>& paused_at) {
                write_unless_abandoned(job.playback_start, paused_at ? *paused_at : Clock::now());
                if (!paused_at)
                    own_sink->resume();
            });
            if (!decided) {
                write_unless_abandoned(job.playback_start, Clock::now());
                own_sink->resume();
            }
        }
    }

    while (!own_sink->is_empty() && job.speaking->load() && is_current(job.generation, job.gen))
        std::this_thread::sleep_for(wait_step);

    // Asked before the stop, which drops what the lost output never played.
    bool const lost = own_sink->output_lost();
    own_sink->stop();

    {
        auto guard = hold_currency(job.current_guard);
        if (is_current(job.generation, job.gen)) {
            write_unless_abandoned(job.current_sink, std::nullopt);
            write_unless_abandoned(job.status_text, ending_status(job.speaking->load(), lost));
            write_unless_abandoned(job.playback_start, std::nullopt);
        }
    }

    sink->reset();
    device.reset();

    {
        auto guard = hold_currency(job.current_guard);
        if (is_current(job.generation, job.gen))
            job.speaking->store(false);
    }
}

void stop_current_audio(SharedFlag const& speaking, SharedSink const& current_sink)
{
    speaking->store(false);
    // An abandoned lock leaves whatever sink it holds alone; the cleared flag
    // still ends the speech thread's wait.
    auto taken = current_sink->with_locked_unless_poisoned([](std::optional<SinkHandle>& held) {
        std::optional<SinkHandle> out;
        out.swap(held);
        return out;
    });
    if (taken && *taken && **taken)
        (**taken)->stop();
}

std::optional<std::size_t> current_word_index(
    SharedInstant const& playback_start, SharedInstant const& pause_started, std::vector<WordTiming> const& words)
{
    if (words.empty())
        return std::nullopt;

    // Read-only: the state watcher calls this every cycle, and a write would
    // wake it again.
    auto start = playback_start->read_unless_poisoned([](std::optional<Instant> const& at) { return at; });
    if (!start || !*start)
        return std::nullopt;

    auto paused_at = pause_started->read_unless_poisoned([](std::optional<Instant> const& at) { return at; });
    Instant const end = (paused_at && *paused_at) ? **paused_at : Clock::now();
    auto const span = std::chrono::duration_cast<std::chrono::milliseconds>(end - **start).count();
    std::uint64_t const elapsed = span > 0 ? static_cast<std::uint64_t>(span) : 0;

    if (elapsed < words.front().start_ms)
        return std::nullopt;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].start_ms > elapsed)
            return i - 1;
    }
    return words.size() - 1;
}

std::expected<void, std::string> dispatch_sentence(ChunkContext const& context, std::string sentence)
{
    auto still_wanted = [&] { return is_current(context.generation, context.gen) && context.speaking->load(); };
    if (!still_wanted())
        return std::unexpected("superseded");
    // Nobody would hear this sentence: no speech is asked for it.
    if (context.sink->output_lost())
        return std::unexpected(std::string(audio_output_lost));

    std::string const text(utf8::trim(sentence));
    if (text.empty())
        return {};

    log_line("speak_chunked: dispatching sentence (" + std::to_string(text.size()) + " chars)");

    auto answer = synthesize_speech(text, context.api_key, context.voice_id, context.model_id, context.speed,
        context.stability, context.similarity_boost);
    if (!answer)
        return std::unexpected(answer.error());

    auto decoded = decode_mp3(answer->audio);
    if (!decoded)
        return std::unexpected("decode error: " + decoded.error());

    // From the second test to the last write, a newer start must not slip in:
    // it would find this stream's words and status written over its own.
    auto guard = hold_currency(context.current_guard);
    if (!still_wanted())
        return std::unexpected("superseded");

    context.sink->append(std::move(*decoded));
    Instant const appended_at = Clock::now();

    // The rewrite thread fails where it meets an abandoned lock; the throw
    // reaches its own handler.
    context.first_chunk->with_locked_or_throw([&](bool& first) {
        if (!first)
            return;
        // A pause that began before the first sentence holds it on the paused
        // sink: nothing has been heard yet, so the playback start is the
        // pause's start, which the resume moves on to the moment sound
        // begins. Decided under pause_started, so that a resume either comes
        // before (and is seen here as no pause) or after (and moves the start
        // set here). pause_started is taken before playback_start, as the
        // resume takes them.
        context.pause_started->with_locked_or_throw([&](std::optional<Instant>& paused_at) {
            Instant const start_at = paused_at ? std::min(*paused_at, appended_at) : appended_at;
            context.playback_start->with_locked_or_throw([&](std::optional<Instant>& start) { start = start_at; });
        });
        context.display_text->with_locked_or_throw([](std::string& shown) { shown.clear(); });
        first = false;
    });

    context.display_text->with_locked_or_throw([&](std::string& shown) {
        if (!shown.empty() && !utf8::ends_with_white_space(shown))
            shown += ' ';
        shown += text;
    });

    context.audio_offset_ms->with_locked_or_throw([&](std::uint64_t& offset) {
        context.word_timings->with_locked_or_throw([&](std::vector<WordTiming>& words) {
            for (auto& word : answer->words)
                words.push_back(WordTiming { std::move(word.word), word.start_ms + offset });
        });
        offset += answer->duration_ms;
    });

    context.status_text->with_locked_or_throw([](std::string& status) { status = "Speaking (rewritten)..."; });
    return {};
}
