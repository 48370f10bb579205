#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class OverflowPolicy {
    DropOldest,
    DropNewest,
    Coalesce,
};

// The variant's own name ("DropNewest"), as diagnostics print it.
std::string_view overflow_policy_name(OverflowPolicy);

struct LlmRewriter {
    bool enabled { false };
    std::optional<std::string> anthropic_api_key;
    std::string model { "claude-sonnet-4-6" };
    std::uint64_t max_input_chars { 8000 };
    std::uint64_t min_chunked_chars { 500 };
    std::uint64_t timeout_ms { 10000 };
    bool rewrite_diagrams { true };
    bool summarize_code { true };
    bool inject_expression_tags { false };
    bool pirate_mode { false };
    std::uint64_t cache_size { 64 };

    bool operator==(LlmRewriter const&) const = default;
};

struct DirectChannel {
    bool enabled { true };
    std::string pipe_name { "\\\\.\\pipe\\quorlin" };
    std::uint64_t max_message_bytes { 262144 };
    bool bypass_rewriter { false };

    bool operator==(DirectChannel const&) const = default;
};

struct SchedulerConfig {
    std::uint64_t max_depth { 8 };
    OverflowPolicy overflow { OverflowPolicy::DropNewest };
    std::uint64_t coalesce_window_ms { 500 };
    bool clipboard_enabled { true };
    bool direct_channel_enabled { true };

    bool operator==(SchedulerConfig const&) const = default;
};

struct Config {
    std::optional<std::string> api_key;
    std::string voice_id { "6fZce9LFNG3iEITDfqZZ" };
    std::string model_id { "eleven_flash_v2_5" };
    double speed { 1.2 };
    double stability { 0.5 };
    double similarity_boost { 0.75 };
    std::vector<std::string> suppressed_owners { "wispr", "wisprflow" };
    std::string hotkey { "Ctrl+Shift+S" };
    LlmRewriter llm_rewriter;
    DirectChannel direct_channel;
    SchedulerConfig scheduler;

    bool operator==(Config const&) const = default;
};

Config default_config();

// Parses the whole text of config.toml. Any error fails the whole parse.
std::expected<Config, std::string> parse_config(std::string_view toml_text);

// How other programs reach the direct channel: the template's comments on
// it differ between the two.
enum class DirectChannelTransport {
    WindowsPipe,
    UnixSocket,
};

// The commented template for either transport; every key and value in it is
// the same for both.
std::string config_template_for(DirectChannelTransport);

// The template this build writes when config.toml is missing.
std::string_view config_template();

// Deletes every CR, LF and space; all other characters stay.
std::string clean_key(std::string_view);

// Reads one environment variable; absent when unset or not valid UTF-8.
using EnvLookup = std::optional<std::string> (*)(char const* name);
std::optional<std::string> process_env(char const* name);

// After the file (or the defaults): the environment overrides, then the
// cleaning of the keys, whatever their source.
void apply_env_overrides(Config&, EnvLookup = process_env);
void clean_keys(Config&);

// The key variables (ELEVENLABS_API_KEY, ANTHROPIC_API_KEY) as they were
// when taken out of the environment.
struct KeyVariables {
    std::optional<std::string> elevenlabs;
    std::optional<std::string> anthropic;

    // An EnvLookup's answer: the key variables from here, every other
    // variable from the environment.
    std::optional<std::string> lookup(char const* name) const;
};

// Reads the key variables and takes them out of this process's environment.
// Every process started later inherits the environment (the session-bus
// helper that the audio set-up may launch, the web view's helper processes),
// and a helper can outlive this process; the keys stay in this one. Call it
// first thing in main, before anything can start a thread or a process.
KeyVariables take_key_variables();

// The status text the program starts with.
std::string first_status_text(Config const&);

struct ConfigStep {
    Config config;
    std::string status_text;
    // A config.toml was there but is not used; the status text says why.
    bool file_ignored { false };
};

// The whole configuration step of main. When a config.toml was there but
// is ignored, the status text says so with the reason of the warning line. `exe_path` is the running
// executable's path (empty when unavailable). Diagnostics go to stderr.
ConfigStep run_config_step(std::filesystem::path const& exe_path, EnvLookup = process_env);

// The path of the running executable, empty when it cannot be had.
std::filesystem::path current_exe_path();
