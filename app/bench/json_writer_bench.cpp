#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "util/json_writer.h"

namespace {

// A text of about `size` bytes with the characters a copied page holds:
// words, quotes, line breaks and non-ASCII letters.
std::string sample_text(std::size_t size)
{
    std::string const piece = "The \"quick\" brown fox\njumps over the lazy dog. Grüße, 日本語. ";
    std::string text;
    while (text.size() < size)
        text += piece;
    return text;
}

// The ElevenLabs request body for a text of the given size.
void BM_RequestBody(benchmark::State& state)
{
    std::string text = sample_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        JsonWriter json;
        json.begin_object();
        json.key("model_id").value("eleven_multilingual_v2");
        json.key("text").value(text);
        json.key("voice_settings").begin_object();
        json.key("similarity_boost").value(0.75);
        json.key("speed").value(1.2);
        json.key("stability").value(0.5);
        json.end_object();
        json.end_object();
        benchmark::DoNotOptimize(json.take());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RequestBody)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20);

// Word timings as numbers, the bulk of a page event's payload.
void BM_JsonNumber(benchmark::State& state)
{
    double value = 0.0125;
    for (auto _ : state) {
        benchmark::DoNotOptimize(json_number(value));
        value += 0.0137;
    }
}
BENCHMARK(BM_JsonNumber);

}
