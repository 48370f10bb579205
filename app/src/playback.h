#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state.h"

struct SpeakJob {
    std::string api_key;
    std::string text;
    std::string voice_id;
    std::string model_id;
    SharedCounter generation;
    SharedFlag speaking;
    SharedWords word_timings;
    SharedText status_text;
    SharedSink current_sink;
    SharedInstant playback_start;
    // Read when the sink is published: a pause that began while the request
    // ran holds the sound from its first sample.
    SharedInstant pause_started;
    double speed { 1.2 };
    double stability { 0.5 };
    double similarity_boost { 0.75 };
    std::uint64_t gen { 0 };
    Shared<std::mutex> current_guard;
};

struct ChunkContext {
    std::string api_key;
    std::string voice_id;
    std::string model_id;
    SharedCounter generation;
    SharedFlag speaking;
    SinkHandle sink;
    Shared<Guarded<bool>> first_chunk;
    SharedInstant playback_start;
    // Read when the first sentence reaches the sink: a pause that began
    // before it holds that sentence from its first sample.
    SharedInstant pause_started;
    SharedText display_text;
    Shared<Guarded<std::uint64_t>> audio_offset_ms;
    SharedWords word_timings;
    SharedText status_text;
    std::uint64_t gen { 0 };
    double speed { 1.2 };
    double stability { 0.5 };
    double similarity_boost { 0.75 };
    // The context's currency guard: held from the second currency test of a
    // sentence through its last write, so a newer start cannot fall between.
    Shared<std::mutex> current_guard;
};

// The output device of one item's speech. Some outputs serve one device at a
// time (SDL's dummy driver, a bare ALSA device): while an older item's thread
// still holds its device there, a newer item's open fails until that thread
// notices it was stopped or superseded and gives the device up. Every device
// a speech thread opens is therefore counted as held by its item until it is
// closed, and an open that fails while an older item holds a device waits,
// within a limit, for it to be given up and tries again.
class ItemOutput {
public:
    // Fails with "No audio output device".
    static std::expected<ItemOutput, std::string> open(std::uint64_t gen);

    ItemOutput(ItemOutput&&) noexcept;
    ItemOutput& operator=(ItemOutput&&) noexcept;
    ~ItemOutput();

    AudioDevice& device() { return *m_device; }

private:
    struct Claim;
    ItemOutput(std::unique_ptr<Claim> claim, std::unique_ptr<AudioDevice> device);

    // Declared first, so that it is released after the device has closed.
    std::unique_ptr<Claim> m_claim;
    std::unique_ptr<AudioDevice> m_device;
};

// The ending status of an item whose sink has stopped playing: stopped by
// the user, its output lost before all was heard, or done.
inline constexpr char const* audio_output_lost = "Audio output lost";
char const* ending_status(bool still_speaking, bool output_lost);

// Starts one utterance on a detached speech thread.
void start_speaking(std::string text, std::string api_key, std::string voice_id, std::string model_id, double speed,
    double stability, double similarity_boost, SharedFlag speaking, SharedSink current_sink, SharedText status_text,
    SharedCounter generation, SharedInstant playback_start, SharedInstant pause_started, SharedWords word_timings,
    Shared<std::mutex> current_guard);

// The speech thread's body.
void run_speak_job(SpeakJob job);

void stop_current_audio(SharedFlag const& speaking, SharedSink const& current_sink);

std::optional<std::size_t> current_word_index(
    SharedInstant const& playback_start, SharedInstant const& pause_started, std::vector<WordTiming> const& words);

// Speaks one sentence of a streamed rewrite on the stream's own sink.
std::expected<void, std::string> dispatch_sentence(ChunkContext const& context, std::string sentence);
