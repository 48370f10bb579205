// labels: unit concurrency
// timeout: 120
// The MP3 decoder and the SDL sink on SDL's dummy driver, which consumes
// queued sound at the real pace without a sound server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "support/paths.h"
#include "support/test_deadline.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class DummyDriver : public testing::Environment {
public:
    void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 1); }
};
testing::Environment* const dummy_driver = testing::AddGlobalTestEnvironment(new DummyDriver);

std::string fixture(char const* name)
{
    auto bytes = test_paths::read_file(test_paths::fixture(name));
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

double seconds_of(DecodedAudio const& audio)
{
    return static_cast<double>(audio.samples.size()) / audio.channels / audio.sample_rate;
}

double rms_of(DecodedAudio const& audio)
{
    double sum = 0;
    for (auto s : audio.samples)
        sum += (s / 32768.0) * (s / 32768.0);
    return std::sqrt(sum / static_cast<double>(audio.samples.size()));
}

DecodedAudio decoded(char const* name)
{
    auto audio = decode_mp3(fixture(name));
    EXPECT_TRUE(audio.has_value()) << name << ": " << audio.error();
    return audio.value_or(DecodedAudio {});
}

TEST(DecodeMp3, DecodesWholeFilesAsSigned16BitSamples)
{
    struct Case {
        char const* file;
        int rate;
        int channels;
    };
    for (auto const& c : { Case { "tone_440hz_2s_44k_mono.mp3", 44100, 1 },
             Case { "tone_440hz_2s_24k_stereo.mp3", 24000, 2 } }) {
        SCOPED_TRACE(c.file);
        auto audio = decoded(c.file);
        EXPECT_EQ(audio.sample_rate, c.rate);
        EXPECT_EQ(audio.channels, c.channels);
        EXPECT_EQ(audio.samples.size() % static_cast<std::size_t>(c.channels), 0u);
        // Two seconds of tone, give or take the encoder's padding (one frame).
        EXPECT_NEAR(seconds_of(audio), 2.0, 0.05);
        // A sine of amplitude 0.5 read as signed 16-bit has an RMS near 0.35;
        // a wrong sample format reads as noise or silence.
        EXPECT_NEAR(rms_of(audio), 0.5 / std::sqrt(2.0), 0.03);
    }
}

TEST(DecodeMp3, FailsCleanlyOnInputWithoutAudio)
{
    auto const mp3 = fixture("tone_440hz_2s_44k_mono.mp3");
    std::string garbage;
    for (int i = 0; i < 200; ++i)
        garbage += "this is not an MP3 stream at all; ";
    struct Case {
        char const* name;
        std::string input;
    };
    for (auto const& c : { Case { "empty", "" }, Case { "text", garbage }, Case { "first bytes only", mp3.substr(0, 100) },
             Case { "zeros", std::string(4096, '\0') } }) {
        SCOPED_TRACE(c.name);
        auto audio = decode_mp3(c.input);
        ASSERT_FALSE(audio.has_value());
        EXPECT_FALSE(audio.error().empty());
    }
}

TEST(DecodeMp3, TruncatedInputDecodesWhatArrived)
{
    auto const mp3 = fixture("tone_440hz_2s_44k_mono.mp3");
    auto audio = decode_mp3(mp3.substr(0, mp3.size() / 2));
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_NEAR(seconds_of(*audio), 1.0, 0.1);
}

// Pulls every piece from a decoder; nullopt on a failure, with its text.
std::optional<std::vector<DecodedAudio>> all_pieces(Mp3Decoder& decoder, std::size_t max_frames, std::string& error)
{
    std::vector<DecodedAudio> pieces;
    // Bounded: a decoder that never ends would otherwise hang the test.
    for (int i = 0; i < 100000; ++i) {
        auto piece = decoder.next_piece(max_frames);
        if (!piece) {
            error = piece.error();
            return std::nullopt;
        }
        if (piece->samples.empty())
            return pieces;
        pieces.push_back(std::move(*piece));
    }
    error = "the decoder never ended";
    return std::nullopt;
}

TEST(Mp3Decoder, PiecesMakeUpTheWholeDecodedAudio)
{
    struct Case {
        char const* file;
        std::size_t max_frames;
    };
    for (auto const& c : { Case { "tone_440hz_2s_44k_mono.mp3", 1 }, Case { "tone_440hz_2s_44k_mono.mp3", 1000 },
             Case { "tone_440hz_2s_44k_mono.mp3", 8192 }, Case { "tone_440hz_2s_24k_stereo.mp3", 777 },
             Case { "tone_440hz_2s_24k_stereo.mp3", 1u << 20 }, Case { "speech10s.mp3", 8192 } }) {
        SCOPED_TRACE(std::string(c.file) + ", pieces of " + std::to_string(c.max_frames));
        auto const mp3 = fixture(c.file);
        auto const whole = decode_mp3(mp3);
        ASSERT_TRUE(whole.has_value()) << whole.error();
        auto decoder = open_mp3_decoder(mp3);
        ASSERT_TRUE(decoder.has_value()) << decoder.error();
        std::string error;
        auto pieces = all_pieces(**decoder, c.max_frames, error);
        ASSERT_TRUE(pieces) << error;
        ASSERT_FALSE(pieces->empty());
        std::vector<std::int16_t> joined;
        for (std::size_t i = 0; i < pieces->size(); ++i) {
            auto const& piece = (*pieces)[i];
            EXPECT_EQ(piece.sample_rate, whole->sample_rate);
            EXPECT_EQ(piece.channels, whole->channels);
            EXPECT_EQ(piece.samples.size() % static_cast<std::size_t>(piece.channels), 0u) << "piece " << i;
            // The first piece is the few frames decoded when the decoder was
            // made; every later one keeps to the size asked for.
            if (i > 0)
                EXPECT_LE(piece.samples.size(), c.max_frames * static_cast<std::size_t>(piece.channels)) << "piece " << i;
            joined.insert(joined.end(), piece.samples.begin(), piece.samples.end());
        }
        EXPECT_TRUE(joined == whole->samples) << joined.size() << " samples in pieces, " << whole->samples.size()
                                              << " decoded whole";
        // A decoder that has ended stays ended.
        auto after = (*decoder)->next_piece(c.max_frames);
        ASSERT_TRUE(after.has_value()) << after.error();
        EXPECT_TRUE(after->samples.empty());
    }
}

TEST(Mp3Decoder, InputWithoutAudioFailsWhenTheDecoderIsMade)
{
    auto const mp3 = fixture("tone_440hz_2s_44k_mono.mp3");
    std::string garbage;
    for (int i = 0; i < 200; ++i)
        garbage += "this is not an MP3 stream at all; ";
    for (auto const& input : { std::string(), garbage, mp3.substr(0, 100), std::string(4096, '\0') }) {
        SCOPED_TRACE(input.size());
        auto decoder = open_mp3_decoder(input);
        ASSERT_FALSE(decoder.has_value());
        EXPECT_FALSE(decoder.error().empty());
    }
}

// Sound that changes format part way through fails where the change comes:
// the pieces before it are whole, nothing is decoded after it, and decoding
// in one go fails as well.
TEST(Mp3Decoder, ChangeOfFormatPartWayThroughFails)
{
    auto const mixed = fixture("tone_440hz_2s_44k_mono.mp3") + fixture("tone_440hz_2s_24k_stereo.mp3");
    EXPECT_FALSE(decode_mp3(mixed).has_value());

    auto decoder = open_mp3_decoder(mixed);
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    std::string error;
    EXPECT_FALSE(all_pieces(**decoder, 4096, error)) << "the change of format went unnoticed";
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE((*decoder)->next_piece(4096).has_value()) << "a failed decoder went on";
}

SinkHandle new_sink(std::unique_ptr<AudioDevice>& device)
{
    auto opened = open_default_audio_device();
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (!opened)
        return nullptr;
    device = std::move(*opened);
    auto sink = device->create_sink();
    EXPECT_TRUE(sink.has_value()) << sink.error();
    return sink.value_or(nullptr);
}

// Polls like the speech thread does and returns how long the sink took to
// become empty, or nullopt when it did not within the limit.
// `limit` is for a quiet machine; the deadline factor stretches it.
std::optional<Clock::duration> time_until_empty(AudioSink& sink, Clock::duration limit)
{
    auto const start = Clock::now();
    auto const stretched = test_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    while (Clock::now() - start < stretched) {
        if (sink.is_empty())
            return Clock::now() - start;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

TEST(SdlSink, EmptyOnlyOnceTheAudioHasPlayed)
{
    std::unique_ptr<AudioDevice> device;
    auto sink = new_sink(device);
    ASSERT_TRUE(sink);
    EXPECT_TRUE(sink->is_empty()) << "a new sink holds nothing";

    // One source in the device's own format, one that needs converting: the
    // sink plays both, one after the other.
    auto first = decoded("tone_440hz_2s_44k_mono.mp3");
    auto second = decoded("tone_440hz_2s_24k_stereo.mp3");
    double const seconds = seconds_of(first) + seconds_of(second);
    auto const length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Counted from before the first append: the first source starts playing
    // at once, so on a loaded machine (or under ThreadSanitizer) the time the
    // second append takes has already been played.
    auto const appended = Clock::now();
    sink->append(std::move(first));
    sink->append(std::move(second));
    EXPECT_FALSE(sink->is_empty());
    // The deadline only bounds a hang; the dummy driver's pace runs loose
    // under load, never faster than the audio.
    ASSERT_TRUE(time_until_empty(*sink, 60s)) << "the sink never emptied";
    auto const took = Clock::now() - appended;
    // Converting between rates may round the second source by a few frames.
    EXPECT_GE(took, length - 20ms) << "empty before " << seconds << " s of audio could play";
    EXPECT_FALSE(sink->output_lost()) << "audio that played out is no loss";
}

TEST(SdlSink, PausedSinkKeepsItsSoundUntilResumed)
{
    std::unique_ptr<AudioDevice> device;
    auto sink = new_sink(device);
    ASSERT_TRUE(sink);
    sink->append(decoded("tone_440hz_2s_44k_mono.mp3"));
    std::this_thread::sleep_for(500ms);

    sink->pause();
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(sink->is_empty()) << "a paused sink holding sound must not be empty";

    sink->resume();
    auto const took = time_until_empty(*sink, 10s);
    ASSERT_TRUE(took) << "the sink never emptied after resume";
    EXPECT_GE(*took, 1300ms) << "the rest of the audio was lost at the pause";
}

TEST(SdlSink, StopDiscardsAtOnceAndStaysSilent)
{
    std::unique_ptr<AudioDevice> device;
    auto sink = new_sink(device);
    ASSERT_TRUE(sink);
    sink->append(decoded("tone_440hz_2s_44k_mono.mp3"));
    sink->pause();
    sink->stop();
    EXPECT_TRUE(sink->is_empty());

    // Audio that races with a stop is dropped, and a resume does not bring
    // the stopped sink back.
    sink->append(decoded("tone_440hz_2s_44k_mono.mp3"));
    sink->resume();
    EXPECT_TRUE(sink->is_empty());
    EXPECT_FALSE(sink->output_lost()) << "a stop by a holder is no loss";
}

TEST(SdlSink, QueuedCountsTheSoundNotYetHandedToTheOutput)
{
    std::unique_ptr<AudioDevice> device;
    auto sink = new_sink(device);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->queued(), 0ms);
    sink->pause();
    auto tone = decoded("tone_440hz_2s_44k_mono.mp3");
    auto const length = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds_of(tone)));
    sink->append(tone);
    sink->append(std::move(tone));
    // The device may have taken one buffer before the pause held it.
    EXPECT_LE(sink->queued(), 2 * length);
    EXPECT_GE(sink->queued(), 2 * length - 50ms);
    sink->stop();
    EXPECT_EQ(sink->queued(), 0ms);
}

TEST(SdlDevice, ServesOneSink)
{
    auto device = open_default_audio_device();
    ASSERT_TRUE(device.has_value()) << device.error();
    ASSERT_TRUE((*device)->create_sink().has_value());
    auto second = (*device)->create_sink();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Failed to create audio sink");
}

TEST(SdlDevice, SinkOutlivesTheDeviceObject)
{
    SinkHandle sink;
    {
        std::unique_ptr<AudioDevice> device;
        sink = new_sink(device);
    }
    ASSERT_TRUE(sink);
    sink->append(decoded("tone_440hz_2s_44k_mono.mp3"));
    EXPECT_FALSE(sink->is_empty());
    sink->stop();
    EXPECT_TRUE(sink->is_empty());
}

TEST(SdlDevice, UnknownDriverMeansNoDevice)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
            auto device = open_default_audio_device();
            std::_Exit(!device && device.error() == "No audio output device" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SdlSink, ControlsFromManyThreadsWhileOnePolls)
{
    for (int round = 0; round < 20; ++round) {
        std::unique_ptr<AudioDevice> device;
        auto sink = new_sink(device);
        ASSERT_TRUE(sink);
        sink->append(decoded("tone_440hz_2s_44k_mono.mp3"));

        std::atomic<bool> done { false };
        std::thread poller([&] {
            while (!sink->is_empty())
                std::this_thread::sleep_for(1ms);
            done = true;
        });
        std::thread toggler([&] {
            for (int i = 0; i < 50; ++i) {
                sink->pause();
                sink->resume();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        std::thread stopper([&] { sink->stop(); });
        stopper.join();
        toggler.join();
        poller.join();
        EXPECT_TRUE(done);
        EXPECT_TRUE(sink->is_empty());
    }
}

} // namespace
