#include "tts_client.h"

#include <atomic>
#include <cmath>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/http.h"
#include "util/json_writer.h"
#include "util/json_error.h"
#include "util/log.h"
#include "util/utf8.h"

namespace {

constexpr std::string_view default_base_url = "https://api.elevenlabs.io";
constexpr std::size_t max_response_bytes = 10 * 1024 * 1024;
constexpr std::chrono::milliseconds connect_timeout { 30'000 };
std::atomic<std::chrono::milliseconds::rep> idle_limit_ms { 30'000 };
// Stands in for the length of the last character when only start times are given.
constexpr std::uint64_t last_character_ms = 200;

// Members of every object in ascending byte order of their keys.
std::string request_body(std::string_view text, std::string_view model_id, double speed, double stability,
    double similarity_boost)
{
    JsonWriter json;
    json.begin_object();
    json.key("model_id").value(model_id);
    json.key("text").value(text);
    json.key("voice_settings").begin_object();
    json.key("similarity_boost").value(similarity_boost);
    json.key("speed").value(speed);
    json.key("stability").value(stability);
    json.end_object();
    json.end_object();
    return json.take();
}

nlohmann::json const* member(nlohmann::json const& object, char const* name)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::vector<std::string> string_array_member(nlohmann::json const& object, char const* name)
{
    auto const* value = member(object, name);
    return value ? json_string_array(*value) : std::vector<std::string>();
}

std::vector<double> f64_array_member(nlohmann::json const& object, char const* name)
{
    auto const* value = member(object, name);
    return value ? json_f64_array(*value) : std::vector<double>();
}

bool is_separator(std::string const& entry)
{
    return entry == " " || entry == "\n" || entry == "\r";
}

}

std::string elevenlabs_base_url()
{
    return api_base_url("QUORLIN_ELEVENLABS_BASE_URL", default_base_url);
}

std::chrono::milliseconds elevenlabs_idle_limit()
{
    return std::chrono::milliseconds(idle_limit_ms.load());
}

void set_elevenlabs_idle_limit(std::chrono::milliseconds limit)
{
    idle_limit_ms.store(limit.count());
}

std::uint64_t seconds_to_ms(double seconds)
{
    double ms = seconds * 1000.0;
    if (!(ms > 0))
        return 0;
    // 2^64 is exactly representable; anything from there up saturates.
    if (ms >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

std::vector<std::string> json_string_array(nlohmann::json const& elements)
{
    std::vector<std::string> out;
    if (!elements.is_array())
        return out;
    for (auto const& element : elements) {
        if (element.is_string())
            out.push_back(element.get<std::string>());
    }
    return out;
}

std::vector<double> json_f64_array(nlohmann::json const& elements)
{
    std::vector<double> out;
    if (!elements.is_array())
        return out;
    for (auto const& element : elements) {
        if (element.is_number())
            out.push_back(element.get<double>());
    }
    return out;
}

std::vector<WordTiming> words_from_alignment(std::vector<std::string> const& characters, std::vector<double> const& start_times)
{
    std::vector<WordTiming> words;
    std::string current;
    // The start time of the current word, once one is taken.
    bool has_start = false;
    double current_start = 0;
    auto emit = [&] {
        words.push_back(WordTiming { std::move(current), seconds_to_ms(current_start) });
        current.clear();
        has_start = false;
        current_start = 0;
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (is_separator(characters[i])) {
            // A start time taken by an empty entry stays for the next word.
            if (!current.empty())
                emit();
            continue;
        }
        if (!has_start && i < start_times.size()) {
            has_start = true;
            current_start = start_times[i];
        }
        current += characters[i];
    }
    if (!current.empty())
        emit();
    return words;
}

std::expected<TtsAudio, std::string> synthesize_speech(std::string_view text, std::string_view api_key,
    std::string_view voice_id, std::string_view model_id, double speed, double stability, double similarity_boost)
{
    std::string url = elevenlabs_base_url() + "/v1/text-to-speech/" + std::string(voice_id) + "/with-timestamps";
    HttpHeaders headers {
        { "xi-api-key", std::string(api_key) },
        { "Content-Type", "application/json" },
    };
    HttpPostOptions options;
    options.connect_timeout = connect_timeout;
    options.idle_timeout = elevenlabs_idle_limit();
    options.max_body_bytes = max_response_bytes;

    auto response = http_post(url, headers, request_body(text, model_id, speed, stability, similarity_boost), options);
    // Every error text ends up in a log line and in the status, so what the
    // server or the client library wrote is cut and made one line.
    if (!response)
        return std::unexpected("ElevenLabs transport error: " + one_line(response.error().message));

    // A server that echoes the request would hand the key header back.
    if (response->status >= 400) {
        std::string body = response->read_error ? std::string() : presentable_error_body(response->body, api_key);
        return std::unexpected("ElevenLabs error: " + body);
    }
    if (response->read_error)
        return std::unexpected("Error reading response: " + one_line(*response->read_error));
    // A body that is valid already, as a sound answer is, is taken as it is:
    // rewriting a large one would copy it byte by byte before the first
    // sample could play.
    if (!utf8::validate(response->body))
        response->body = utf8::to_valid_lossy(response->body);
    return read_tts_response(std::move(response->body), api_key);
}

std::expected<TtsAudio, std::string> read_tts_response(std::string body_text, std::string_view secret)
{
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(body_text);
    } catch (nlohmann::json::exception const& e) {
        return std::unexpected("JSON parse error: " + presentable_error_body(json_parse_failure_text(e), secret));
    }
    body_text = {};

    auto const* audio_base64 = member(root, "audio_base64");
    if (!audio_base64 || !audio_base64->is_string())
        return std::unexpected(std::string("No audio_base64 in response"));
    auto audio = base64::decode(audio_base64->get_ref<std::string const&>());
    if (!audio)
        return std::unexpected("Error decoding audio: " + audio.error());

    TtsAudio result;
    result.audio = std::move(*audio);
    if (auto const* alignment = member(root, "alignment")) {
        auto characters = string_array_member(*alignment, "characters");
        auto starts = f64_array_member(*alignment, "character_start_times_seconds");
        auto ends = f64_array_member(*alignment, "character_end_times_seconds");
        if (!characters.empty() && characters.size() == starts.size())
            result.words = words_from_alignment(characters, starts);
        if (!ends.empty()) {
            result.duration_ms = seconds_to_ms(ends.back());
        } else if (!starts.empty()) {
            // Saturating: a start time at the very top of the range must not wrap to a tiny duration.
            std::uint64_t last_start = seconds_to_ms(starts.back());
            result.duration_ms = last_start > std::numeric_limits<std::uint64_t>::max() - last_character_ms
                ? std::numeric_limits<std::uint64_t>::max()
                : last_start + last_character_ms;
        }
    }
    return result;
}
