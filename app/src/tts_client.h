#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct WordTiming {
    std::string word;
    std::uint64_t start_ms { 0 };

    bool operator==(WordTiming const&) const = default;
};

struct TtsAudio {
    std::string audio; // MP3 bytes
    std::vector<WordTiming> words;
    std::uint64_t duration_ms { 0 };
};

// The ElevenLabs base URL: the public host, or QUORLIN_ELEVENLABS_BASE_URL
// when it names an https URL or an http URL on a loopback host. The variable
// is read on every request (see api_base_url in util/http.h).
std::string elevenlabs_base_url();

// The longest silence allowed on the connection once the request is sent,
// before the answer's head and between its bytes: 30 seconds. A stalled
// answer then ends with a transport error that says it timed out. Tests
// shorten it.
std::chrono::milliseconds elevenlabs_idle_limit();
void set_elevenlabs_idle_limit(std::chrono::milliseconds limit);

std::expected<TtsAudio, std::string> synthesize_speech(std::string_view text, std::string_view api_key,
    std::string_view voice_id, std::string_view model_id, double speed, double stability, double similarity_boost);

// Reads the body of a successful answer (already valid UTF-8): the base64
// audio and the character alignment. Taken by value so the text is freed as
// soon as it is parsed. `secret` never appears in an error text, even when
// the body quotes it.
std::expected<TtsAudio, std::string> read_tts_response(std::string body_text, std::string_view secret = {});

std::vector<WordTiming> words_from_alignment(std::vector<std::string> const& characters, std::vector<double> const& start_times);

std::vector<std::string> json_string_array(nlohmann::json const& elements);
std::vector<double> json_f64_array(nlohmann::json const& elements);

// Seconds to milliseconds: truncated, negative/NaN -> 0, saturating.
std::uint64_t seconds_to_ms(double seconds);
