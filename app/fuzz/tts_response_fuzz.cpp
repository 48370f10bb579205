// Reading an ElevenLabs answer takes any body without failing. A body read
// as a success gives the audio a plain reading of strict base64 gives (and
// fails exactly where that reading fails), and words and a duration equal to
// a plain reading of the alignment rule: words split at one-byte space, line
// feed and carriage return entries, none empty, each starting at its first
// entry's time, truncated to milliseconds. Real answers carry hundreds of
// kilobytes of base64 in one line; inputs stretch to tens of kilobytes (see
// fuzz::stretch).

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "tts_client.h"
#include "util/utf8.h"

namespace {

// The value of one base64 character (RFC 4648: "A"-"Z", "a"-"z", "0"-"9",
// "+", "/"), or -1 for any other byte.
int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Strict base64 read group by group: whole groups of four characters; "="
// only at the end of the last group, once or twice; nothing else outside
// the alphabet; the bits a padded group leaves unused are zero.
std::optional<std::string> reference_base64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t g = 0; g < text.size(); g += 4) {
        bool const last = g + 4 == text.size();
        int v[4] = {};
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[g + static_cast<std::size_t>(k)];
            if (c == '=') {
                if (!last)
                    return std::nullopt;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt;
            v[k] = sextet(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        if (padding > 2)
            return std::nullopt;
        out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
        if (padding == 2) {
            if ((v[1] & 0x0F) != 0)
                return std::nullopt;
            break;
        }
        out.push_back(static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
        if (padding == 1) {
            if ((v[2] & 0x03) != 0)
                return std::nullopt;
            break;
        }
        out.push_back(static_cast<char>(((v[2] & 0x03) << 6) | v[3]));
    }
    return out;
}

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
    std::string body = utf8::to_valid_lossy(fuzz::stretch(fuzz::bytes(data, size), 64 * 1024));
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
    auto decoded = reference_base64(audio->get<std::string>());
    if (!decoded) {
        fuzz::check(!read && read.error().starts_with("Error decoding audio: "), "audio that is no strict base64 was read");
        return 0;
    }
    fuzz::check(read.has_value(), "strict base64 audio was refused");
    fuzz::check(read->audio == *decoded, "the audio differs from a plain reading of its base64");
    check_alignment(root, *read);
    return 0;
}
