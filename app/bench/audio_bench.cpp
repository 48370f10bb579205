#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/audio.h"
#include "support/fake_elevenlabs.h"
#include "support/paths.h"
#include "tts_client.h"
#include "util/base64.h"
#include "util/http.h"
#include "util/utf8.h"

namespace {

// About ten seconds of speech as ElevenLabs sends it by default: 44.1 kHz
// mono. Five copies of the two-second tone fixture, frame after frame.
std::string ten_seconds_44k()
{
    auto const tone = test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3"));
    std::string mp3;
    for (int i = 0; i < 5; ++i)
        mp3 += tone;
    return mp3;
}

// Real espeak speech at 22.05 kHz, a little over ten seconds.
std::string ten_seconds_speech() { return test_paths::read_file(test_paths::fixture("speech10s.mp3")); }

// About 150 characters of text for ten seconds of speech.
std::string const spoken_text = "Quorlin reads copied text aloud through the ElevenLabs API. It fetches the audio and the "
                                 "word timings, then plays the sound while the page follows along.";

void decode_per_audio_second(benchmark::State& state, std::string const& mp3)
{
    auto const probe = decode_mp3(mp3);
    if (!probe) {
        state.SkipWithError(("fixture does not decode: " + probe.error()).c_str());
        return;
    }
    double const audio_seconds
        = static_cast<double>(probe->samples.size()) / probe->channels / static_cast<double>(probe->sample_rate);
    for (auto _ : state)
        benchmark::DoNotOptimize(decode_mp3(mp3));
    state.counters["audio_s"] = audio_seconds;
    // Seconds of decoding per second of audio (printed with an SI prefix).
    state.counters["s_per_audio_s"] = benchmark::Counter(
        audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DecodeMp3_44k_Mono(benchmark::State& state) { decode_per_audio_second(state, ten_seconds_44k()); }
BENCHMARK(BM_DecodeMp3_44k_Mono)->Unit(benchmark::kMillisecond);

void BM_DecodeMp3_22k_Speech(benchmark::State& state) { decode_per_audio_second(state, ten_seconds_speech()); }
BENCHMARK(BM_DecodeMp3_22k_Speech)->Unit(benchmark::kMillisecond);

// Makes the decoder (which decodes the first few frames), creates a sink on
// the open device and appends the first piece, as the speech thread does:
// the end of the path the benchmarks below time. Stopping the sink and
// closing the device (which waits for its audio thread) are not timed.
bool queue_on_fresh_sink(benchmark::State& state, std::unique_ptr<AudioDevice>& device, std::string_view mp3)
{
    auto decoder = open_mp3_decoder(mp3);
    auto sink = device->create_sink();
    if (!decoder || !sink) {
        state.SkipWithError("decode or sink failed");
        return false;
    }
    auto first = (*decoder)->next_piece(8192);
    if (!first) {
        state.SkipWithError("decode failed");
        return false;
    }
    (*sink)->append(std::move(*first));
    state.PauseTiming();
    (*sink)->stop();
    sink->reset();
    device.reset();
    state.ResumeTiming();
    return true;
}

// From a complete answer body held in memory to the first sample queued on
// a fresh sink: what the speech thread does once the request has ended
// (read the JSON, decode the base64 audio and the word timings, open the
// device, decode the first MP3 frames, create the sink, append). Target: 30
// ms or less for ten seconds of speech.
void BM_ResponseToFirstQueuedSample(benchmark::State& state)
{
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    auto const mp3 = ten_seconds_44k();
    std::string const body = FakeElevenLabs::default_body(spoken_text, mp3, 10.0);

    for (auto _ : state) {
        auto root = nlohmann::json::parse(body);
        auto audio = base64::decode(root["audio_base64"].get_ref<std::string const&>());
        auto const& alignment = root["alignment"];
        auto words = words_from_alignment(json_string_array(alignment["characters"]),
            json_f64_array(alignment["character_start_times_seconds"]));
        benchmark::DoNotOptimize(words);

        auto device = open_default_audio_device();
        if (!device || !audio) {
            state.SkipWithError("no audio device or bad audio");
            break;
        }
        if (!queue_on_fresh_sink(state, *device, *audio))
            break;
    }
}
BENCHMARK(BM_ResponseToFirstQueuedSample)->Unit(benchmark::kMillisecond);

// The same path with the answer coming over loopback HTTP from the stand-in
// server, through the real client.
void BM_LoopbackAnswerToFirstQueuedSample(benchmark::State& state)
{
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    FakeElevenLabs server(ten_seconds_44k());
    ScopedEnv base_url("QUORLIN_ELEVENLABS_BASE_URL", server.base_url());

    for (auto _ : state) {
        auto answer = synthesize_speech(spoken_text, "bench-key", "voice", "model", 1.0, 0.5, 0.75);
        auto device = open_default_audio_device();
        if (!answer || !device) {
            state.SkipWithError("no answer or no audio device");
            break;
        }
        if (!queue_on_fresh_sink(state, *device, answer->audio))
            break;
    }
}
BENCHMARK(BM_LoopbackAnswerToFirstQueuedSample)->Unit(benchmark::kMillisecond);

}

namespace {

// The MP3 of an answer `seconds` long as ElevenLabs sends it by default
// (128 kbit/s): copies of the 64 kbit/s two-second tone, as many bytes as
// that answer has. Only the byte count matters to the steps timed below,
// apart from the MP3 decoder's, which is timed on its first piece only.
std::string answer_mp3(int seconds)
{
    auto const tone = test_paths::read_file(test_paths::fixture("tone_440hz_2s_44k_mono.mp3"));
    std::string mp3;
    for (int i = 0; i < seconds; ++i)
        mp3 += tone;
    return mp3;
}

// Speech runs at about 15 characters a second.
std::string answer_text(int seconds)
{
    std::string text;
    while (text.size() < static_cast<std::size_t>(seconds) * 15)
        text += "amber brook cedar dune ember fjord grove heath islet juniper ";
    return text.substr(0, static_cast<std::size_t>(seconds) * 15);
}

std::string answer_body(int seconds) { return FakeElevenLabs::default_body(answer_text(seconds), answer_mp3(seconds), seconds); }

// Each step between the answer's last byte and its first sample queued, for
// a 2 s and a 300 s answer: which of them grow with the answer's length.
void BM_AnswerStep_ValidUtf8(benchmark::State& state)
{
    auto const body = answer_body(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(utf8::validate(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AnswerStep_ValidUtf8)->Arg(2)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_AnswerStep_JsonParse(benchmark::State& state)
{
    auto const body = answer_body(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AnswerStep_JsonParse)->Arg(2)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_AnswerStep_Base64(benchmark::State& state)
{
    auto const encoded = base64::encode(answer_mp3(static_cast<int>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(base64::decode(encoded));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_AnswerStep_Base64)->Arg(2)->Arg(300)->Unit(benchmark::kMillisecond);

// The whole reading of the body: JSON, base64 and the word list.
void BM_AnswerStep_ReadResponse(benchmark::State& state)
{
    auto const body = answer_body(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(read_tts_response(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AnswerStep_ReadResponse)->Arg(2)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_AnswerStep_FirstPiece(benchmark::State& state)
{
    auto const mp3 = answer_mp3(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto decoder = open_mp3_decoder(mp3);
        if (!decoder) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize((*decoder)->next_piece(8192));
    }
}
BENCHMARK(BM_AnswerStep_FirstPiece)->Arg(2)->Arg(300)->Unit(benchmark::kMillisecond);

// The answer's transfer over loopback HTTP alone, through the real client.
void BM_AnswerStep_Transfer(benchmark::State& state)
{
    int const seconds = static_cast<int>(state.range(0));
    FakeElevenLabs server;
    server.set_response({ 200, answer_body(seconds) });
    std::string const url = server.base_url() + "/v1/text-to-speech/voice/with-timestamps";
    HttpPostOptions options;
    options.max_body_bytes = 10 * 1024 * 1024;
    for (auto _ : state) {
        auto response = http_post(url, { { "Content-Type", "application/json" } }, "{}", options);
        if (!response || response->read_error) {
            state.SkipWithError("transfer failed");
            break;
        }
        benchmark::DoNotOptimize(response->body);
    }
}
BENCHMARK(BM_AnswerStep_Transfer)->Arg(2)->Arg(300)->Unit(benchmark::kMillisecond);

// The answer as it arrives over loopback HTTP, through the real client, to
// its first sample queued: 2 s against 300 s (target: within 40 ms).
void BM_LoopbackAnswerOfLengthToFirstQueuedSample(benchmark::State& state)
{
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    int const seconds = static_cast<int>(state.range(0));
    FakeElevenLabs server;
    ScopedEnv base_url("QUORLIN_ELEVENLABS_BASE_URL", server.base_url());
    auto const text = answer_text(seconds);
    // Prepared once, so that the stand-in's own work is not timed.
    server.set_response({ 200, answer_body(seconds) });

    for (auto _ : state) {
        auto answer = synthesize_speech(text, "bench-key", "voice", "model", 1.0, 0.5, 0.75);
        auto device = open_default_audio_device();
        if (!answer || !device) {
            state.SkipWithError("no answer or no audio device");
            break;
        }
        if (!queue_on_fresh_sink(state, *device, answer->audio))
            break;
    }
}
BENCHMARK(BM_LoopbackAnswerOfLengthToFirstQueuedSample)->Arg(2)->Arg(300)->Unit(benchmark::kMillisecond);

}
