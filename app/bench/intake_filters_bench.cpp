#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "intake_filters.h"

namespace {

std::string repeat_to(std::string const& piece, std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += piece;
    return text;
}

// Copied prose: mostly ASCII with accented letters, typographic quotes and
// dashes, and a little code page 437 mojibake ("caf├⌐", "ΓÇö").
std::string const prose_piece = "The caf\xC3\xA9 opened at nine \xE2\x80\x94 \xE2\x80\x9C" "early\xE2\x80\x9D, she said. "
                                "Stra\xC3\x9F" "e and na\xC3\xAFve are fine; caf\xE2\x94\x9C\xE2\x8C\x90 au lait "
                                "\xCE\x93\xC3\x87\xC3\xB6 not so much. Read the notes, then call back.\n";

// Plain English without any character above U+007F.
std::string const ascii_piece = "Please review the attached notes before the meeting on Tuesday; we will go "
                                "through the open questions, the budget and the timeline for the next release.\n";

// One unbroken run without spaces: what a pasted key or blob looks like.
std::string const blob_piece = "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6QUJDREVGR0hJSktM"
                               "TU5PUFFSU1RVVldYWVo_-";

void BM_RepairProse(benchmark::State& state)
{
    std::string const text = repeat_to(prose_piece, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(repair_cp437_mojibake(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RepairProse)->Arg(1 << 20);

void BM_RepairAscii(benchmark::State& state)
{
    std::string const text = repeat_to(ascii_piece, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(repair_cp437_mojibake(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RepairAscii)->Arg(1 << 20);

// Each sample makes the filter read the whole text: prose and ASCII match no
// step (their spaces end the test after the keyword search), the blob is only
// caught by the last step, the entropy over all its bytes.
void BM_SecretFilter(benchmark::State& state, std::string const& piece, bool secret)
{
    std::string const text = repeat_to(piece, static_cast<std::size_t>(state.range(0)));
    if (looks_like_secret(text) != secret)
        state.SkipWithError("sample text judged unexpectedly");
    for (auto _ : state)
        benchmark::DoNotOptimize(looks_like_secret(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_SecretFilter, prose, prose_piece, false)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_SecretFilter, ascii, ascii_piece, false)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_SecretFilter, blob, blob_piece, true)->Arg(1 << 20);

}
