// Reading an ElevenLabs answer takes any body without failing. A body read
// as a success gives audio that re-encodes to the base64 it came from, and
// words and a duration equal to a plain reading of the alignment rule: words
// split at one-byte space, line feed and carriage return entries, none
// empty, each starting at its first entry's time, truncated to milliseconds.

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "tts_client.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace {

std::uint64_t reference_ms(double seconds)
{
    double ms = seconds * 1000.0;
    if (std::isnan(ms) || ms <= 0)
        return 0;
    if (ms >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::trunc(ms));
}

nlohmann::json const* member(nlohmann::json const& object, char const* name)
{
    if (!object.is_object() || !object.contains(name))
        return nullptr;
    return &object.at(name);
}

std::vector<std::string> strings_of(nlohmann::json const* array)
{
    std::vector<std::string> out;
    if (array && array->is_array()) {
        for (auto const& e : *array) {
            if (e.is_string())
                out.push_back(e.get<std::string>());
        }
    }
    return out;
}

std::vector<double> numbers_of(nlohmann::json const* array)
{
    std::vector<double> out;
    if (array && array->is_array()) {
        for (auto const& e : *array) {
            if (e.is_number())
                out.push_back(e.get<double>());
        }
    }
    return out;
}

void check_alignment(nlohmann::json const& root, TtsAudio const& got)
{
    std::vector<WordTiming> words;
    std::uint64_t duration = 0;
    if (auto const* alignment = member(root, "alignment")) {
        auto characters = strings_of(member(*alignment, "characters"));
        auto starts = numbers_of(member(*alignment, "character_start_times_seconds"));
        auto ends = numbers_of(member(*alignment, "character_end_times_seconds"));
        if (!characters.empty() && characters.size() == starts.size()) {
            std::string current;
            std::optional<double> start;
            for (std::size_t i = 0; i < characters.size(); ++i) {
                auto const& entry = characters[i];
                if (entry == " " || entry == "\n" || entry == "\r") {
                    if (!current.empty()) {
                        words.push_back({ current, reference_ms(*start) });
                        current.clear();
                        start.reset();
                    }
                    continue;
                }
                if (!start)
                    start = starts[i];
                current += entry;
            }
            if (!current.empty())
                words.push_back({ current, reference_ms(*start) });
        }
        if (!ends.empty()) {
            duration = reference_ms(ends.back());
        } else if (!starts.empty()) {
            std::uint64_t last = reference_ms(starts.back());
            duration = last > std::numeric_limits<std::uint64_t>::max() - 200 ? std::numeric_limits<std::uint64_t>::max()
                                                                              : last + 200;
        }
    }
    fuzz::check(got.words == words, "the words differ from the plain reading of the alignment");
    fuzz::check(got.duration_ms == duration, "the duration differs from the plain reading of the alignment");
    for (auto const& word : got.words)
        fuzz::check(!word.word.empty(), "an empty word");
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The client turns the body into valid UTF-8 before it reads it.
    std::string body = utf8::to_valid_lossy(fuzz::bytes(data, size));
    auto read = read_tts_response(body);

    nlohmann::json root = nlohmann::json::parse(body, nullptr, false);
    if (root.is_discarded()) {
        fuzz::check(!read && read.error().starts_with("JSON parse error: "), "a body that is no JSON was read");
        return 0;
    }
    auto const* audio = member(root, "audio_base64");
    if (!audio || !audio->is_string()) {
        fuzz::check(!read && read.error() == "No audio_base64 in response", "a body without audio was read");
        return 0;
    }
    if (!read) {
        fuzz::check(read.error().starts_with("Error decoding audio: "), "an unexpected error for a body with audio");
        return 0;
    }
    fuzz::check(base64::encode(read->audio) == audio->get<std::string>(), "the audio does not re-encode to its base64");
    check_alignment(root, *read);
    return 0;
}
