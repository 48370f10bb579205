#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The audio seam. The core sees only these interfaces; the Linux build backs
// them with SDL2 (device, sink) and libmpg123 (decoder).

// Decoded PCM, ready to queue on a sink.
struct DecodedAudio {
    int sample_rate { 0 };
    int channels { 0 };
    std::vector<std::int16_t> samples; // interleaved
};

// Decodes MP3 bytes held in memory a piece at a time, so that sound can start
// with the first piece while the rest is still undecoded, and the decoded
// sound held at once stays small however long the audio is. The bytes are
// borrowed: they must outlive the decoder.
class Mp3Decoder {
public:
    virtual ~Mp3Decoder() = default;
    // The next piece, of at most `max_frames` frames (one sample per
    // channel), except the first, which is the few frames decoded when the
    // decoder was made; an empty piece once everything has been decoded. A
    // failure carries the decoder's description, and nothing is decoded
    // after it.
    virtual std::expected<DecodedAudio, std::string> next_piece(std::size_t max_frames) = 0;
};

// Fails with the decoder's description when the bytes hold no audio: the
// first few frames are decoded here, and held for the first piece.
std::expected<std::unique_ptr<Mp3Decoder>, std::string> open_mp3_decoder(std::string_view mp3);

// Decodes MP3 bytes held in memory in one go. The error is the decoder's
// description.
std::expected<DecodedAudio, std::string> decode_mp3(std::string_view mp3);

// A queue of sound on an open output device. Every holder of the handle may
// stop, pause or resume it.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    // Queues the audio behind what the sink holds; plays at once when idle.
    virtual void append(DecodedAudio audio) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Silences at once and discards everything queued.
    virtual void stop() = 0;
    // True when nothing is queued or playing; a paused sink holding sound is
    // not empty. A sink whose output was lost plays nothing more, so it is
    // empty too.
    virtual bool is_empty() = 0;
    // How long the sound lasts that was appended and not yet handed to the
    // output: what a feeder keeps topped up so that the sink never runs dry
    // between two pieces.
    virtual std::chrono::milliseconds queued() = 0;
    // True once the output went away (its sound server ended, its device was
    // unplugged) while the sink still held sound that had not been heard.
    // A stop by a holder is no loss.
    virtual bool output_lost() = 0;
};

using SinkHandle = std::shared_ptr<AudioSink>;

// The default output device, open as long as the object lives.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // Fails with "Failed to create audio sink".
    virtual std::expected<SinkHandle, std::string> create_sink() = 0;
};

// Does the audio library's set-up that is done once per process. Called at
// start-up, before any other thread runs. On Linux that set-up connects to
// the session bus; where none is named, libdbus forks a helper and reads
// its answer until the helper's pipe closes. A fork taken while other
// threads run can leave the child stuck before it starts the helper (it
// allocates, and a lock another thread held at that moment is never
// released in the child), and the read, with the lock SDL holds meanwhile,
// then never ends: no utterance could open an output again.
void prepare_audio_output();

// Fails with "No audio output device", also when another open has held the
// output for a few seconds without ending.
std::expected<std::unique_ptr<AudioDevice>, std::string> open_default_audio_device();
