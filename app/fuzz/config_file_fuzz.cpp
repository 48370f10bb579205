// The configuration step always ends with a usable configuration, whatever
// config.toml holds: it never fails or stops, the overflow policy is one of
// the three, the keys come out cleaned, and the first status text says the
// file was ignored when it does not read as settings, and otherwise matches
// whether an ElevenLabs key is present.
//
// The input is the whole file. When it holds a NUL byte, the part after the
// first NUL gives, split at further NULs, the values of the four environment
// variables the step reads.

#include <array>
#include <fcntl.h>
#include <filesystem>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include "config.h"
#include "fuzz_support.h"

namespace {

constexpr std::array<char const*, 4> env_names = {
    "ELEVENLABS_API_KEY",
    "ELEVENLABS_VOICE_ID",
    "ANTHROPIC_API_KEY",
    "QUORLIN_DIRECT_CHANNEL",
};
std::array<std::optional<std::string>, 4> env_values;

std::optional<std::string> fuzzed_env(char const* name)
{
    for (std::size_t i = 0; i < env_names.size(); ++i) {
        if (std::string_view(name) == env_names[i])
            return env_values[i];
    }
    return std::nullopt;
}

std::filesystem::path exe_path;
int quiet_stderr = -1;
int real_stderr = -1;

bool is_clean_key(std::string_view key)
{
    return key.find_first_of("\r\n ") == std::string_view::npos;
}

void write_file(std::filesystem::path const& path, std::string_view contents)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fuzz::fail("cannot write the config file");
    while (!contents.empty()) {
        ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n <= 0)
            fuzz::fail("cannot write the config file");
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A private folder stands for the executable's folder. It lies in memory
    // where it can: rewriting a file on a disk costs a flush per input.
    std::string folder = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/quorlin-config-fuzz-XXXXXX"
                                                                  : "/tmp/quorlin-config-fuzz-XXXXXX";
    if (!::mkdtemp(folder.data()))
        fuzz::fail("cannot make a folder");
    exe_path = std::filesystem::path(folder) / "quorlin";
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(exe_path.parent_path(), ignored);
    });

    // The step writes one warning line per broken file; those go nowhere,
    // while sanitizer reports keep the real standard error.
    real_stderr = ::dup(STDERR_FILENO);
    quiet_stderr = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(real_stderr)));

    // Key paths far deeper than the fuzzer's length limit reaches: a dotted
    // key of 50,000 parts and a table header of 100,000 parts.
    std::string dotted = "a";
    std::string header = "[a";
    for (int i = 0; i < 50'000; ++i)
        dotted += ".a";
    for (int i = 0; i < 100'000; ++i)
        header += ".a";
    for (std::string const& deep : { dotted + " = 1\n", header + "]\n" }) {
        write_file(exe_path.parent_path() / "config.toml", deep);
        ::dup2(quiet_stderr, STDERR_FILENO);
        ConfigStep step = run_config_step(exe_path, [](char const*) { return std::optional<std::string>(); });
        ::dup2(real_stderr, STDERR_FILENO);
        fuzz::check(step.config == default_config(), "a deeply nested key did not give the defaults");
    }

    // The template configures nothing.
    auto parsed = parse_config(config_template());
    fuzz::check(parsed && *parsed == default_config(), "the template does not give the defaults");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input = fuzz::bytes(data, size);
    std::string_view file = input.substr(0, input.find('\0'));
    env_values = {};
    if (file.size() < input.size()) {
        std::string_view rest = input.substr(file.size() + 1);
        for (auto& value : env_values) {
            std::size_t end = rest.find('\0');
            value = std::string(rest.substr(0, end));
            if (!fuzz::is_valid_utf8(*value))
                value.reset(); // the process environment gives no such value
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }

    auto path = exe_path.parent_path() / "config.toml";
    write_file(path, file);
    ::dup2(quiet_stderr, STDERR_FILENO);
    ConfigStep step = run_config_step(exe_path, fuzzed_env);
    ::dup2(real_stderr, STDERR_FILENO);

    Config const& config = step.config;
    auto overflow = static_cast<int>(config.scheduler.overflow);
    fuzz::check(overflow >= 0 && overflow <= 2, "an overflow policy outside the three");
    fuzz::check(!config.api_key || (!config.api_key->empty() && is_clean_key(*config.api_key)),
        "the ElevenLabs key is empty or not cleaned");
    auto const& anthropic = config.llm_rewriter.anthropic_api_key;
    fuzz::check(!anthropic || (!anthropic->empty() && is_clean_key(*anthropic)), "the Anthropic key is empty or not cleaned");
    fuzz::check(is_clean_key(config.voice_id), "the voice identifier is not cleaned");
    // A file that does not read as settings is ignored, and the first status
    // says so on one line; any other file leaves the status of the key.
    bool const readable = parse_config(file).has_value();
    std::string_view const ignored = "config.toml ignored: ";
    if (step.status_text.starts_with(ignored)) {
        fuzz::check(!readable, "a file that reads as settings was said to be ignored");
        fuzz::check(step.status_text.size() > ignored.size()
                && step.status_text.find_first_of("\r\n") == std::string::npos,
            "the ignored file's status is empty or not one line");
    } else {
        fuzz::check(readable, "an ignored file was not said to be ignored");
        fuzz::check(step.status_text
                == (config.api_key ? "Watching clipboard... (TTS ready)"
                                   : "Watching clipboard... (set api_key in config.toml or ELEVENLABS_API_KEY env var)"),
            "the first status text does not match the key");
    }

    // A variable with content after cleaning wins over the file.
    auto cleaned_env = [](std::size_t i) {
        std::string out;
        if (env_values[i]) {
            for (char c : *env_values[i]) {
                if (c != '\r' && c != '\n' && c != ' ')
                    out += c;
            }
        }
        return out;
    };
    if (auto key = cleaned_env(0); !key.empty())
        fuzz::check(config.api_key == key, "ELEVENLABS_API_KEY did not win");
    if (auto voice = cleaned_env(1); !voice.empty())
        fuzz::check(config.voice_id == voice, "ELEVENLABS_VOICE_ID did not win");
    if (auto key = cleaned_env(2); !key.empty())
        fuzz::check(anthropic == key, "ANTHROPIC_API_KEY did not win");
    if (env_values[3]) {
        std::string_view off = fuzz::trim(*env_values[3]);
        if (off == "0" || off == "no" || off == "off" || off == "false")
            fuzz::check(!config.direct_channel.enabled, "QUORLIN_DIRECT_CHANNEL did not switch the channel off");
    }

    // Every text the configuration holds is valid UTF-8.
    fuzz::check(fuzz::is_valid_utf8(config.voice_id) && fuzz::is_valid_utf8(config.model_id)
            && fuzz::is_valid_utf8(config.hotkey) && fuzz::is_valid_utf8(config.llm_rewriter.model)
            && fuzz::is_valid_utf8(config.direct_channel.pipe_name) && (!config.api_key || fuzz::is_valid_utf8(*config.api_key))
            && (!anthropic || fuzz::is_valid_utf8(*anthropic)),
        "a configured text is not valid UTF-8");
    for (auto const& owner : config.suppressed_owners)
        fuzz::check(fuzz::is_valid_utf8(owner), "a suppressed owner is not valid UTF-8");
    return 0;
}
