#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <future>
#include <fstream>
#include <map>
#include <optional>
#include <utility>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "support/paths.h"
#include "support/stderr_capture.h"
#include "support/test_deadline.h"

using namespace std::chrono_literals;

namespace {

struct ParseCase {
    char const* name;
    char const* toml;
    char const* error_fragment; // nullptr: must parse
};

TEST(ConfigParse, AcceptsOrRejectsWholeFile)
{
    ParseCase const cases[] = {
        { "empty", "", nullptr },
        { "unknown keys ignored", "volume = 3\nSpeed = 2.0\napi-key = \"x\"\n[other]\na = 1\n[scheduler]\nfoo = 1\n", nullptr },
        { "inline table section", "llm_rewriter = { enabled = true }\n", nullptr },
        { "dotted keys", "scheduler.max_depth = 3\n", nullptr },
        { "negative count", "[scheduler]\nmax_depth = -1\n", "expected u64" },
        { "float count", "[scheduler]\nmax_depth = 8.0\n", "expected u64" },
        { "string for bool", "[llm_rewriter]\nenabled = \"true\"\n", "expected a boolean" },
        { "string for list", "suppressed_owners = \"wispr\"\n", "expected a sequence" },
        { "list with a number", "suppressed_owners = [\"a\", 1]\n", "expected a string" },
        { "section as integer", "llm_rewriter = 5\n", "struct LlmRewriter" },
        { "section as string", "direct_channel = \"x\"\n", "struct DirectChannel" },
        { "section as bool", "scheduler = true\n", "struct SchedulerConfig" },
        { "capitalised overflow", "[scheduler]\noverflow = \"Drop-Newest\"\n",
            "unknown variant `Drop-Newest`, expected one of `drop-oldest`, `drop-newest`, `coalesce`" },
        { "overflow with blank", "[scheduler]\noverflow = \"coalesce \"\n", "unknown variant `coalesce `" },
        { "duplicate key", "speed = 1.0\nspeed = 2.0\n", "" },
        { "syntax error", "speed = \n", "" },
        { "string for float", "speed = \"fast\"\n", "expected f64" },
        { "number for text", "voice_id = 5\n", "expected a string" },
    };
    for (auto const& c : cases) {
        auto parsed = parse_config(c.toml);
        if (!c.error_fragment) {
            EXPECT_TRUE(parsed.has_value()) << c.name << ": " << (parsed ? "" : parsed.error());
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.name;
            EXPECT_NE(parsed.error().find(c.error_fragment), std::string::npos) << c.name << ": " << parsed.error();
        }
    }
}

TEST(ConfigParse, ValuesAndDefaults)
{
    auto only_enabled = parse_config("[llm_rewriter]\nenabled = true\n");
    ASSERT_TRUE(only_enabled);
    LlmRewriter expected;
    expected.enabled = true;
    EXPECT_EQ(only_enabled->llm_rewriter, expected);
    EXPECT_EQ(only_enabled->scheduler, SchedulerConfig {});

    auto numbers = parse_config("speed = 1\nstability = -2.5\nsimilarity_boost = inf\n[scheduler]\nmax_depth = 0\n"
                                "overflow = \"coalesce\"\ncoalesce_window_ms = 9223372036854775807\n");
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->speed, 1.0);
    EXPECT_EQ(numbers->stability, -2.5);
    EXPECT_TRUE(std::isinf(numbers->similarity_boost));
    EXPECT_EQ(numbers->scheduler.max_depth, 0u);
    EXPECT_EQ(numbers->scheduler.overflow, OverflowPolicy::Coalesce);
    EXPECT_EQ(numbers->scheduler.coalesce_window_ms, 9223372036854775807ull);

    auto lists = parse_config("suppressed_owners = []\napi_key = \"\"\n[direct_channel]\npipe_name = \"\"\n");
    ASSERT_TRUE(lists);
    EXPECT_TRUE(lists->suppressed_owners.empty());
    EXPECT_EQ(lists->api_key, std::optional<std::string>(""));
    EXPECT_EQ(lists->direct_channel.pipe_name, "");
}

TEST(ConfigParse, TemplateYieldsDefaults)
{
    auto parsed = parse_config(config_template());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, default_config());
}

TEST(ConfigTemplate, MatchesFixtureByteForByte)
{
    auto windows = test_paths::read_file(test_paths::fixture("config_template.toml"));
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(config_template_for(DirectChannelTransport::WindowsPipe), windows);
    EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 133);

    auto unix_socket = test_paths::read_file(test_paths::fixture("config_template_unix.toml"));
    ASSERT_FALSE(unix_socket.empty());
    EXPECT_EQ(config_template_for(DirectChannelTransport::UnixSocket), unix_socket);
    // This build talks through a Unix socket, so that is the template it writes.
    EXPECT_EQ(std::string(config_template()), unix_socket);
}

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    return lines;
}

// The direct channel's comment lines: from its heading to the line before the
// rule that closes them.
std::vector<std::string> direct_channel_comment(std::vector<std::string> const& lines)
{
    auto first = std::ranges::find_if(lines, [](auto const& l) { return l.starts_with("# [direct_channel] \u2014"); });
    auto last = std::find_if(first, lines.end(), [](auto const& l) { return l.starts_with("# -----"); });
    return { first, last };
}

TEST(ConfigTemplate, OnlyTheDirectChannelCommentFollowsThePlatform)
{
    auto windows = lines_of(config_template_for(DirectChannelTransport::WindowsPipe));
    auto unix_socket = lines_of(config_template_for(DirectChannelTransport::UnixSocket));
    auto windows_comment = direct_channel_comment(windows);
    auto unix_comment = direct_channel_comment(unix_socket);
    ASSERT_FALSE(windows_comment.empty());
    ASSERT_FALSE(unix_comment.empty());

    // Every other line, keys and values included, is the same in both.
    auto without = [](std::vector<std::string> lines, std::vector<std::string> const& comment) {
        auto at = std::ranges::search(lines, comment).begin();
        lines.erase(at, at + static_cast<std::ptrdiff_t>(comment.size()));
        return lines;
    };
    EXPECT_EQ(without(windows, windows_comment), without(unix_socket, unix_comment));
    EXPECT_EQ(parse_config(config_template_for(DirectChannelTransport::UnixSocket)), default_config());

    auto joined = [](std::vector<std::string> const& lines) {
        std::string text;
        for (auto const& l : lines)
            text += l + "\n";
        return text;
    };
    std::string const unix_text = joined(unix_comment);
    for (char const* says : { "`$XDG_RUNTIME_DIR/quorlin`", "`/tmp/quorlin-$UID/quorlin`",
             "socat -u - UNIX-CONNECT:\"$XDG_RUNTIME_DIR/quorlin\"", "shutting down writing" })
        EXPECT_NE(unix_text.find(says), std::string::npos) << says;
    for (char const* absent : { "pipe\\quorlin", "powershell", "speak-to-pipe", "SetClipboardData" })
        EXPECT_EQ(unix_text.find(absent), std::string::npos) << absent;
    EXPECT_NE(joined(windows_comment).find("powershell"), std::string::npos);
}

TEST(ConfigDefaults, Values)
{
    Config c = default_config();
    EXPECT_FALSE(c.api_key);
    EXPECT_EQ(c.voice_id, "6fZce9LFNG3iEITDfqZZ");
    EXPECT_EQ(c.model_id, "eleven_flash_v2_5");
    EXPECT_EQ(c.suppressed_owners, (std::vector<std::string> { "wispr", "wisprflow" }));
    EXPECT_EQ(c.hotkey, "Ctrl+Shift+S");
    EXPECT_EQ(c.direct_channel.pipe_name, "\\\\.\\pipe\\quorlin");
    EXPECT_EQ(c.direct_channel.max_message_bytes, 262144u);
    EXPECT_EQ(c.llm_rewriter.model, "claude-sonnet-4-6");
    EXPECT_EQ(c.llm_rewriter.cache_size, 64u);
}

KeyVariables const* g_keys = nullptr;

// A fake environment for the override tests.
std::map<std::string, std::string> g_env;
std::optional<std::string> fake_env(char const* name)
{
    auto it = g_env.find(name);
    if (it == g_env.end())
        return std::nullopt;
    return it->second;
}

TEST(ConfigEnv, OverridesAndCleaning)
{
    struct Case {
        char const* name;
        std::optional<std::string> file_key;
        std::map<std::string, std::string> env;
        std::optional<std::string> api_key;
        bool direct_enabled;
    };
    Case const cases[] = {
        { "env wins", "filekey", { { "ELEVENLABS_API_KEY", "envkey" } }, "envkey", true },
        { "blank env keeps file key", "filekey", { { "ELEVENLABS_API_KEY", "   " } }, "filekey", true },
        { "empty file key absent", "", {}, std::nullopt, true },
        { "spaces and breaks only", " \r\n ", {}, std::nullopt, true },
        { "cleaned inside", " ab cd\r\n", {}, "abcd", true },
        { "tab stays", "ab\tcd", {}, "ab\tcd", true },
        { "env cleaned", std::nullopt, { { "ELEVENLABS_API_KEY", "\nxy z\n" } }, "xyz", true },
        { "channel off trimmed", std::nullopt, { { "QUORLIN_DIRECT_CHANNEL", " off " } }, std::nullopt, false },
        { "channel 0", std::nullopt, { { "QUORLIN_DIRECT_CHANNEL", "0" } }, std::nullopt, false },
        { "channel no", std::nullopt, { { "QUORLIN_DIRECT_CHANNEL", "no" } }, std::nullopt, false },
        { "channel false nbsp", std::nullopt, { { "QUORLIN_DIRECT_CHANNEL", "\xC2\xA0" "false\t" } }, std::nullopt, false },
        { "channel OFF", std::nullopt, { { "QUORLIN_DIRECT_CHANNEL", "OFF" } }, std::nullopt, true },
        { "channel No", std::nullopt, { { "QUORLIN_DIRECT_CHANNEL", "No" } }, std::nullopt, true },
        { "channel 1", std::nullopt, { { "QUORLIN_DIRECT_CHANNEL", "1" } }, std::nullopt, true },
        { "channel true", std::nullopt, { { "QUORLIN_DIRECT_CHANNEL", "true" } }, std::nullopt, true },
    };
    for (auto const& c : cases) {
        Config config = default_config();
        config.api_key = c.file_key;
        g_env = c.env;
        apply_env_overrides(config, fake_env);
        clean_keys(config);
        EXPECT_EQ(config.api_key, c.api_key) << c.name;
        EXPECT_EQ(config.direct_channel.enabled, c.direct_enabled) << c.name;
    }

    // The variable can switch the channel off, never on.
    Config off = default_config();
    off.direct_channel.enabled = false;
    g_env = { { "QUORLIN_DIRECT_CHANNEL", "1" } };
    apply_env_overrides(off, fake_env);
    EXPECT_FALSE(off.direct_channel.enabled);

    Config voice = default_config();
    voice.voice_id = "   ";
    g_env = { { "ELEVENLABS_VOICE_ID", " \n" }, { "ANTHROPIC_API_KEY", " sk ant " } };
    apply_env_overrides(voice, fake_env);
    clean_keys(voice);
    EXPECT_EQ(voice.voice_id, "");
    EXPECT_EQ(voice.llm_rewriter.anthropic_api_key, std::optional<std::string>("skant"));
    g_env.clear();
}

std::optional<std::string> no_env(char const*)
{
    return std::nullopt;
}

// The key variables leave the environment, so that no process started
// later inherits them, and the configuration still reads them.
TEST(ConfigEnv, KeyVariablesAreTakenOutAndStillRead)
{
    struct Case {
        char const* name;
        std::optional<std::string> elevenlabs;
        std::optional<std::string> anthropic;
    };
    Case const cases[] = {
        { "both set", "el-key", "sk-ant-key" },
        { "one set", std::nullopt, "sk-ant-key" },
        { "none set", std::nullopt, std::nullopt },
        { "not valid UTF-8: ignored as before", "bad\xFF", "ok" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [name, value] : { std::pair { "ELEVENLABS_API_KEY", &c.elevenlabs },
                 std::pair { "ANTHROPIC_API_KEY", &c.anthropic } }) {
            if (*value)
                setenv(name, (*value)->c_str(), 1);
            else
                unsetenv(name);
        }
        setenv("ELEVENLABS_VOICE_ID", "voice-stays", 1);

        KeyVariables const keys = take_key_variables();
        EXPECT_EQ(std::getenv("ELEVENLABS_API_KEY"), nullptr);
        EXPECT_EQ(std::getenv("ANTHROPIC_API_KEY"), nullptr);
        EXPECT_STREQ(std::getenv("ELEVENLABS_VOICE_ID"), "voice-stays");

        auto valid = [](std::optional<std::string> const& v) -> std::optional<std::string> {
            return v && v->find('\xFF') == std::string::npos ? v : std::nullopt;
        };
        EXPECT_EQ(keys.lookup("ELEVENLABS_API_KEY"), valid(c.elevenlabs));
        EXPECT_EQ(keys.lookup("ANTHROPIC_API_KEY"), valid(c.anthropic));
        EXPECT_EQ(keys.lookup("ELEVENLABS_VOICE_ID"), "voice-stays");

        Config config = default_config();
        g_keys = &keys;
        apply_env_overrides(config, [](char const* name) { return g_keys->lookup(name); });
        EXPECT_EQ(config.api_key, valid(c.elevenlabs));
        EXPECT_EQ(config.llm_rewriter.anthropic_api_key, valid(c.anthropic));
        EXPECT_EQ(config.voice_id, "voice-stays");
    }
    unsetenv("ELEVENLABS_VOICE_ID");
}

TEST(ConfigStep, WritesTemplateThenReadsItQuietly)
{
    auto dir = test_paths::make_temp_dir("quorlin-config");
    auto exe = dir / "quorlin";

    StderrCapture first;
    auto step1 = run_config_step(exe, no_env);
    auto out1 = first.take();
    EXPECT_EQ(out1, "Generated default config at " + (dir / "config.toml").string() + "\n");
    EXPECT_EQ(step1.config, default_config());
    EXPECT_EQ(step1.status_text, "Watching clipboard... (set api_key in config.toml or ELEVENLABS_API_KEY env var)");
    EXPECT_EQ(test_paths::read_file(dir / "config.toml"), std::string(config_template()));
    struct stat st;
    ASSERT_EQ(stat((dir / "config.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    StderrCapture second;
    auto step2 = run_config_step(exe, no_env);
    EXPECT_EQ(second.take(), "");
    EXPECT_EQ(step2.config, default_config());
    std::filesystem::remove_all(dir);
}

TEST(ConfigStep, DiagnosticsForBadFiles)
{
    auto dir = test_paths::make_temp_dir("quorlin-config");
    auto exe = dir / "quorlin";
    auto path = (dir / "config.toml").string();
    struct Case {
        std::string contents;
        std::string expected_prefix;
    };
    Case const cases[] = {
        { "api_key = \"abcd\"\n[scheduler]\nmax_depth = -1\n", "Warning: failed to parse " + path + ": " },
        { "api_key = \"abcd\"\nspeed = \"fast\"\n", "Warning: failed to parse " + path + ": " },
        { "api_key = \"abcd\"\nspeed = \n", "Warning: failed to parse " + path + ": " },
        { "speed = \xFF\n", "Warning: failed to read " + path + ": " },
        { "api_key = \" ab cd\\r\\n\"\n", "ElevenLabs API key found (len=4)\n" },
        // A value holding a line feed and an ESC colour code stays on the
        // warning's one line, escaped.
        { "[scheduler]\noverflow = \"drop\\nnewest\\u001b[31m\"\n",
            "Warning: failed to parse " + path + ": unknown variant `drop newest\\u{1b}[31m`, expected one of "
            "`drop-oldest`, `drop-newest`, `coalesce`\n" },
    };
    for (auto const& c : cases) {
        {
            std::ofstream out(dir / "config.toml", std::ios::binary | std::ios::trunc);
            out << c.contents;
        }
        StderrCapture capture;
        auto step = run_config_step(exe, no_env);
        auto text = capture.take();
        EXPECT_EQ(text.rfind(c.expected_prefix, 0), 0u) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        if (c.expected_prefix.starts_with("Warning")) {
            EXPECT_EQ(step.config, default_config());
            // The window's first status gives the reason the warning line
            // gives, on one line, in place of the request for a key.
            auto reason = text.substr(text.find(path + ": ") + path.size() + 2);
            reason.pop_back();
            EXPECT_FALSE(reason.empty());
            EXPECT_EQ(step.status_text, "config.toml ignored: " + reason);
            EXPECT_TRUE(step.file_ignored);
        } else {
            EXPECT_EQ(step.status_text, "Watching clipboard... (TTS ready)");
            EXPECT_FALSE(step.file_ignored);
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(ConfigParse, DeepNestingIsRefusedWithoutCrashing)
{
    auto dotted = [](std::size_t parts) {
        std::string key = "a";
        for (std::size_t i = 1; i < parts; ++i)
            key += ".a";
        return key;
    };
    struct Case {
        char const* name;
        std::string toml;
        char const* error_fragment; // nullptr: must parse
    };
    Case const cases[] = {
        { "dotted key of 256 parts", dotted(256) + " = 1\n", nullptr },
        { "table header of 255 parts and a key", "[" + dotted(255) + "]\nx = 1\n", nullptr },
        { "table header of 256 parts", "[" + dotted(256) + "]\n", nullptr },
        { "dotted key of 257 parts", dotted(257) + " = 1\n", "tables nested more than 256 levels deep are not supported" },
        { "table header of 257 parts", "[" + dotted(257) + "]\n", "tables nested more than 256 levels deep are not supported" },
        { "dotted key inside nested inline tables", "x = { y = { " + dotted(300) + " = 1 } }\n", "levels deep" },
        { "dotted key of 50,000 parts", dotted(50'000) + " = 1\n", "tables nested more than 256 levels deep" },
        { "table header of 100,000 parts", "[" + dotted(100'000) + "]\n", "tables nested more than 256 levels deep" },
        { "more dots than the reader can nest", "api_key = \"" + std::string(600'000, '.') + "\"\n",
            "nesting too deep to read" },
    };
    for (auto const& c : cases) {
        auto parsed = parse_config(c.toml);
        if (!c.error_fragment) {
            EXPECT_TRUE(parsed.has_value()) << c.name << ": " << (parsed ? "" : parsed.error());
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.name;
            EXPECT_NE(parsed.error().find(c.error_fragment), std::string::npos) << c.name << ": " << parsed.error();
        }
    }
}

TEST(ConfigStep, DeepNestingGivesTheParseWarningAndDefaults)
{
    auto dir = test_paths::make_temp_dir("quorlin-config");
    auto path = (dir / "config.toml").string();
    std::string key = "a";
    for (int i = 1; i < 50'000; ++i)
        key += ".a";
    for (std::string const& contents : { "api_key = \"abcd\"\n" + key + " = 1\n", "api_key = \"abcd\"\n[" + key + ".a." + key + "]\n" }) {
        {
            std::ofstream out(dir / "config.toml", std::ios::binary | std::ios::trunc);
            out << contents;
        }
        StderrCapture capture;
        auto step = run_config_step(dir / "quorlin", no_env);
        auto text = capture.take();
        EXPECT_EQ(text.rfind("Warning: failed to parse " + path + ": tables nested more than 256 levels deep", 0), 0u) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_EQ(step.config, default_config());
    }
    std::filesystem::remove_all(dir);
}

TEST(ConfigStep, OnlyARegularFileIsRead)
{
    auto dir = test_paths::make_temp_dir("quorlin-config");
    auto path = dir / "config.toml";

    // A FIFO without a writer: opening it for reading would wait for good.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    StderrCapture capture;
    auto step = std::async(std::launch::async, [&] { return run_config_step(dir / "quorlin", no_env); });
    if (step.wait_for(test_deadline(5s)) != std::future_status::ready) {
        // Release the blocked open so the test can end.
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        step.wait();
        capture.take();
        FAIL() << "start-up waited on a FIFO named config.toml";
    }
    EXPECT_EQ(capture.take(), "Warning: failed to read " + path.string() + ": not a regular file\n");
    EXPECT_EQ(step.get().config, default_config());
    std::filesystem::remove(path);

    std::filesystem::create_directory(path);
    StderrCapture folder;
    auto from_folder = run_config_step(dir / "quorlin", no_env);
    EXPECT_EQ(folder.take().rfind("Warning: failed to read " + path.string() + ": Is a directory", 0), 0u);
    EXPECT_EQ(from_folder.config, default_config());
    std::filesystem::remove_all(dir);
}

TEST(ConfigStep, IgnoredFileStatusHoldsTheReasonEvenWithAKeyFromTheEnvironment)
{
    auto dir = test_paths::make_temp_dir("quorlin-config");
    {
        std::ofstream out(dir / "config.toml", std::ios::binary);
        out << "api_key = \"abcd\"\nspeed = \"fast\"\n";
    }
    StderrCapture capture;
    auto step = run_config_step(dir / "quorlin", [](char const* name) -> std::optional<std::string> {
        if (std::string_view(name) == "ELEVENLABS_API_KEY")
            return "wxyz";
        return std::nullopt;
    });
    auto text = capture.take();
    EXPECT_EQ(text.rfind("Warning: failed to parse " + (dir / "config.toml").string() + ": ", 0), 0u) << text;
    EXPECT_EQ(step.config.api_key, "wxyz");
    EXPECT_TRUE(step.status_text.starts_with("config.toml ignored: ")) << step.status_text;
    EXPECT_NE(step.status_text.find("speed"), std::string::npos) << step.status_text;
    EXPECT_EQ(step.status_text.find('\n'), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Template writes that fail part-way: the file size limit makes the write
// fail after its first 4 KiB, as a full disk does.
volatile std::sig_atomic_t g_file_size_signals = 0;
void count_file_size_signal(int) { g_file_size_signals = g_file_size_signals + 1; }

TEST(ConfigStep, AFailedTemplateWriteLeavesNoFileBehind)
{
    auto dir = test_paths::make_temp_dir("quorlin-config");
    auto path = dir / "config.toml";
    ASSERT_GT(config_template().size(), 4096u);

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The step keeps SIGXFSZ away for the write (by default it would end the
    // process), then puts back what it found: here a handler that counts.
    g_file_size_signals = 0;
    auto saved_signal = std::signal(SIGXFSZ, count_file_size_signal);
    StderrCapture capture;
    struct rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto step = run_config_step(dir / "quorlin", no_env);
    setrlimit(RLIMIT_FSIZE, &saved);
    auto after_signal = std::signal(SIGXFSZ, saved_signal);
    auto text = capture.take();

    EXPECT_EQ(g_file_size_signals, 0);
    EXPECT_EQ(after_signal, count_file_size_signal);
    EXPECT_EQ(text, "Note: could not write default config to " + path.string() + ": File too large (os error 27)\n");
    EXPECT_EQ(step.config, default_config());
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << std::filesystem::begin(std::filesystem::directory_iterator(dir))->path();

    // The next start, with room again, writes the whole template.
    StderrCapture again;
    run_config_step(dir / "quorlin", no_env);
    EXPECT_EQ(again.take(), "Generated default config at " + path.string() + "\n");
    EXPECT_EQ(test_paths::read_file(path), std::string(config_template()));
    std::filesystem::remove_all(dir);
}

TEST(ConfigStep, UnwritableFolderGivesNote)
{
    auto dir = test_paths::make_temp_dir("quorlin-config");
    auto sub = dir / "missing-folder";
    StderrCapture capture;
    auto step = run_config_step(sub / "quorlin", no_env);
    auto text = capture.take();
    EXPECT_EQ(text.rfind("Note: could not write default config to " + (sub / "config.toml").string() + ": ", 0), 0u) << text;
    EXPECT_EQ(step.config, default_config());

    StderrCapture none;
    run_config_step({}, no_env);
    EXPECT_EQ(none.take(), "");
    std::filesystem::remove_all(dir);
}

}
