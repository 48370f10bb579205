#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "util/log.h"
#include "util/utf8.h"

namespace {

// The template is the same on every platform except for the comment lines
// that tell how other programs reach the direct channel.
constexpr std::string_view TEMPLATE_HEAD = R"TPL(# Quorlin configuration
# Place this file next to the executable.
# Environment variables override values here (ELEVENLABS_API_KEY, ELEVENLABS_VOICE_ID, ANTHROPIC_API_KEY).

# WARNING: This file may contain your API key. Do NOT commit it to version control.

# ElevenLabs API key (required for cloud TTS).
# api_key = "your-key-here"

# ElevenLabs voice ID.
# voice_id = "6fZce9LFNG3iEITDfqZZ"

# ElevenLabs TTS model.
# model_id = "eleven_flash_v2_5"

# Playback speed (1.0 = normal).
# speed = 1.2

# Voice stability (0.0–1.0).
# stability = 0.5

# Voice similarity boost (0.0–1.0).
# similarity_boost = 0.75

# Processes whose clipboard writes are silently ignored (case-insensitive substring match).
# suppressed_owners = ["wispr", "wisprflow"]

# Global hotkey to stop speech / toggle monitoring.
# hotkey = "Ctrl+Shift+S"

# ---------------------------------------------------------------------------
# [llm_rewriter] — Optional Claude rewrite stage before TTS.
#
# When enabled, clipboard text that contains diagrams, code fences, or
# box-drawing characters is sent through Claude (Anthropic Messages API)
# and rewritten into natural prose before being read aloud. Plain prose
# is never sent to Claude — it takes the normal ElevenLabs path unchanged.
#
# WARNING: Enabling this will incur Anthropic API charges per clipboard
# copy (cached per input via in-memory LRU). Keep `max_input_chars` set
# to a sane ceiling so accidental large pastes don't run up a bill.
# ---------------------------------------------------------------------------

# [llm_rewriter]
# enabled = false
#
# # Anthropic API key. Overridden by the ANTHROPIC_API_KEY env var.
# anthropic_api_key = "sk-ant-..."
#
# # Anthropic model id.
# model = "claude-sonnet-4-6"
#
# # Hard ceiling on input size (chars) — larger inputs skip the LLM stage.
# max_input_chars = 8000
#
# # Inputs shorter than this take the single-shot rewrite path. Longer inputs
# # stream sentence-by-sentence into ElevenLabs so audio starts ~1-2s after
# # paste instead of waiting for the full Anthropic response.
# min_chunked_chars = 500
#
# # Anthropic read timeout in milliseconds.
# timeout_ms = 10000
#
# # Rewrite ASCII/box-drawing diagrams into prose.
# rewrite_diagrams = true
#
# # Summarize fenced code blocks instead of reading them verbatim.
# summarize_code = true
#
# # Inject ElevenLabs expression tags (e.g. [laughs], [whispers]) into
# # the rewritten text. When true, every input is sent to Claude, not
# # just code/diagrams — leave off unless you want the extra cost.
# inject_expression_tags = false
#
# # In-memory LRU cache size (entries).
# cache_size = 64

# ---------------------------------------------------------------------------
)TPL";

constexpr std::string_view WINDOWS_PIPE_LINES = R"TPL(# [direct_channel] — Trusted Windows named-pipe input for tools like Claude
# Code. When a client writes UTF-8 to `\\.\pipe\quorlin`, the text
# is enqueued for TTS without touching the clipboard. Bypasses the secret
# filter (trust model: any same-user process can already SetClipboardData).
#
# To wire up Claude Code's Stop hook, drop something like this in your
# `~/.claude/settings.json`:
#
# {
#   "hooks": {
#     "Stop": [{
#       "matcher": "",
#       "hooks": [{
#         "type": "command",
#         "command": "jq -r '.transcript[-1].message.content[]? | select(.type==\"text\") | .text' | powershell -NoProfile -File ./tools/speak-to-pipe.ps1"
#       }]
#     }]
#   }
# }
#
# The ./tools/speak-to-pipe.ps1 helper ships in this repo — point the hook
# at its actual path on disk.
#
# Env override: QUORLIN_DIRECT_CHANNEL=0 force-disables the pipe.
)TPL";

constexpr std::string_view UNIX_SOCKET_LINES = R"TPL(# [direct_channel] — Trusted local socket input for tools like Claude
# Code. When a program of the same user writes UTF-8 to the Unix socket
# `$XDG_RUNTIME_DIR/quorlin` (`/tmp/quorlin-$UID/quorlin` when
# XDG_RUNTIME_DIR is unset; the name is the last part of `pipe_name`),
# the text is enqueued for TTS without touching the clipboard. One message
# per connection, plain text or {"text": "..."}, ended by closing the
# connection or shutting down writing. Bypasses the secret filter (trust
# model: any same-user process can already set the clipboard).
#
#   printf '%s' 'Read this aloud' | socat -u - UNIX-CONNECT:"$XDG_RUNTIME_DIR/quorlin"
#
# To wire up Claude Code's Stop hook, drop something like this in your
# `~/.claude/settings.json`:
#
# {
#   "hooks": {
#     "Stop": [{
#       "matcher": "",
#       "hooks": [{
#         "type": "command",
#         "command": "jq -r '.transcript[-1].message.content[]? | select(.type==\"text\") | .text' | socat -u - UNIX-CONNECT:\"$XDG_RUNTIME_DIR/quorlin\""
#       }]
#     }]
#   }
# }
#
# Env override: QUORLIN_DIRECT_CHANNEL=0 force-disables the socket.
)TPL";

constexpr std::string_view TEMPLATE_TAIL = R"TPL(# ---------------------------------------------------------------------------

# [direct_channel]
# enabled = true
# pipe_name = "\\\\.\\pipe\\quorlin"
# max_message_bytes = 262144
# bypass_rewriter = false

# ---------------------------------------------------------------------------
# [scheduler] — Sequential speech FIFO (FR-005).
#
# All TTS sources (clipboard + direct channel) feed a single bounded queue
# drained by one speech worker. New input never preempts in-flight audio;
# it waits in line. The Esc key flushes the queue and stops the active
# item — the "silence everything" escape hatch.
#
# overflow:
#   - "drop-newest"  (default) — least surprising; incoming items rejected
#                                 when the queue is full.
#   - "drop-oldest"            — new items replace the oldest pending item.
#   - "coalesce"               — items from the same source arriving within
#                                 `coalesce_window_ms` merge into the queue
#                                 head (separator = "\n\n").
# ---------------------------------------------------------------------------

# [scheduler]
# max_depth = 8
# overflow = "drop-newest"
# coalesce_window_ms = 500
# clipboard_enabled = true
# direct_channel_enabled = true
)TPL";


// A parse failure carrying the description printed after the path.
struct ParseError {
    std::string description;
};

std::string node_kind(toml::node const& node)
{
    switch (node.type()) {
    case toml::node_type::string:
        return "string \"" + std::string(*node.value<std::string_view>()) + "\"";
    case toml::node_type::integer:
        return "integer `" + std::to_string(*node.value<std::int64_t>()) + "`";
    case toml::node_type::floating_point: {
        std::ostringstream out;
        out << *node.value<double>();
        return "floating point `" + out.str() + "`";
    }
    case toml::node_type::boolean:
        return std::string("boolean `") + (*node.value<bool>() ? "true" : "false") + "`";
    case toml::node_type::array:
        return "sequence";
    case toml::node_type::table:
        return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
        return "date-time";
    default:
        return "value";
    }
}

[[noreturn]] void fail(std::string description)
{
    throw ParseError { std::move(description) };
}

[[noreturn]] void fail_type(toml::node const& node, std::string_view expected, std::string_view key)
{
    fail("invalid type: " + node_kind(node) + ", expected " + std::string(expected) + " for key `" + std::string(key) + "`");
}

void read_string(toml::table const& table, std::string_view key, std::string& out)
{
    auto const* node = table.get(key);
    if (!node)
        return;
    if (!node->is_string())
        fail_type(*node, "a string", key);
    out = *node->value<std::string>();
}

void read_optional_string(toml::table const& table, std::string_view key, std::optional<std::string>& out)
{
    auto const* node = table.get(key);
    if (!node)
        return;
    if (!node->is_string())
        fail_type(*node, "a string", key);
    out = *node->value<std::string>();
}

void read_bool(toml::table const& table, std::string_view key, bool& out)
{
    auto const* node = table.get(key);
    if (!node)
        return;
    if (!node->is_boolean())
        fail_type(*node, "a boolean", key);
    out = *node->value<bool>();
}

void read_float(toml::table const& table, std::string_view key, double& out)
{
    auto const* node = table.get(key);
    if (!node)
        return;
    if (node->is_floating_point())
        out = *node->value<double>();
    else if (node->is_integer())
        out = static_cast<double>(*node->value<std::int64_t>());
    else
        fail_type(*node, "f64", key);
}

void read_count(toml::table const& table, std::string_view key, std::uint64_t& out)
{
    auto const* node = table.get(key);
    if (!node)
        return;
    if (!node->is_integer())
        fail_type(*node, "u64", key);
    auto value = *node->value<std::int64_t>();
    if (value < 0)
        fail("invalid value: integer `" + std::to_string(value) + "`, expected u64 for key `" + std::string(key) + "`");
    out = static_cast<std::uint64_t>(value);
}

void read_string_list(toml::table const& table, std::string_view key, std::vector<std::string>& out)
{
    auto const* node = table.get(key);
    if (!node)
        return;
    auto const* array = node->as_array();
    if (!array)
        fail_type(*node, "a sequence", key);
    std::vector<std::string> values;
    values.reserve(array->size());
    for (auto const& element : *array) {
        if (!element.is_string())
            fail_type(element, "a string", key);
        values.push_back(*element.value<std::string>());
    }
    out = std::move(values);
}

toml::table const* section(toml::table const& root, std::string_view key, std::string_view record)
{
    auto const* node = root.get(key);
    if (!node)
        return nullptr;
    auto const* table = node->as_table();
    if (!table)
        fail_type(*node, "struct " + std::string(record), key);
    return table;
}

OverflowPolicy read_overflow(toml::node const& node)
{
    if (!node.is_string())
        fail_type(node, "enum OverflowPolicy", "overflow");
    auto value = *node.value<std::string_view>();
    if (value == "drop-oldest")
        return OverflowPolicy::DropOldest;
    if (value == "drop-newest")
        return OverflowPolicy::DropNewest;
    if (value == "coalesce")
        return OverflowPolicy::Coalesce;
    fail("unknown variant `" + std::string(value) + "`, expected one of `drop-oldest`, `drop-newest`, `coalesce`");
}

Config config_from_table(toml::table const& root)
{
    Config config = default_config();
    read_optional_string(root, "api_key", config.api_key);
    read_string(root, "voice_id", config.voice_id);
    read_string(root, "model_id", config.model_id);
    read_float(root, "speed", config.speed);
    read_float(root, "stability", config.stability);
    read_float(root, "similarity_boost", config.similarity_boost);
    read_string_list(root, "suppressed_owners", config.suppressed_owners);
    read_string(root, "hotkey", config.hotkey);

    if (auto const* t = section(root, "llm_rewriter", "LlmRewriter")) {
        auto& r = config.llm_rewriter;
        read_bool(*t, "enabled", r.enabled);
        read_optional_string(*t, "anthropic_api_key", r.anthropic_api_key);
        read_string(*t, "model", r.model);
        read_count(*t, "max_input_chars", r.max_input_chars);
        read_count(*t, "min_chunked_chars", r.min_chunked_chars);
        read_count(*t, "timeout_ms", r.timeout_ms);
        read_bool(*t, "rewrite_diagrams", r.rewrite_diagrams);
        read_bool(*t, "summarize_code", r.summarize_code);
        read_bool(*t, "inject_expression_tags", r.inject_expression_tags);
        read_bool(*t, "pirate_mode", r.pirate_mode);
        read_count(*t, "cache_size", r.cache_size);
    }
    if (auto const* t = section(root, "direct_channel", "DirectChannel")) {
        auto& d = config.direct_channel;
        read_bool(*t, "enabled", d.enabled);
        read_string(*t, "pipe_name", d.pipe_name);
        read_count(*t, "max_message_bytes", d.max_message_bytes);
        read_bool(*t, "bypass_rewriter", d.bypass_rewriter);
    }
    if (auto const* t = section(root, "scheduler", "SchedulerConfig")) {
        auto& s = config.scheduler;
        read_count(*t, "max_depth", s.max_depth);
        if (auto const* node = t->get("overflow"))
            s.overflow = read_overflow(*node);
        read_count(*t, "coalesce_window_ms", s.coalesce_window_ms);
        read_bool(*t, "clipboard_enabled", s.clipboard_enabled);
        read_bool(*t, "direct_channel_enabled", s.direct_channel_enabled);
    }
    return config;
}

std::string errno_text(int err)
{
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Tables nested deeper than this are refused with a description, like the
// reader's own limit for nested arrays and inline tables. Nothing the
// program reads lies deeper than two levels.
constexpr std::size_t max_table_depth = 256;

// The first table or array found nested deeper than max_table_depth, walked
// without recursion.
toml::node const* too_deep_node(toml::table const& root)
{
    std::vector<std::pair<toml::node const*, std::size_t>> pending { { &root, 0 } };
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > max_table_depth)
            return node;
        if (auto const* table = node->as_table()) {
            for (auto const& [key, child] : *table)
                pending.emplace_back(&child, depth + 1);
        } else if (auto const* array = node->as_array()) {
            for (auto const& child : *array)
                pending.emplace_back(&child, depth + 1);
        }
    }
    return nullptr;
}

std::expected<Config, std::string> parse_on_this_thread(std::string_view toml_text)
{
    try {
        toml::table root = toml::parse(toml_text);
        if (auto const* deep = too_deep_node(root)) {
            auto const& where = deep->source().begin;
            return std::unexpected("tables nested more than " + std::to_string(max_table_depth)
                + " levels deep are not supported, at line " + std::to_string(where.line) + " column "
                + std::to_string(where.column));
        }
        return config_from_table(root);
    } catch (toml::parse_error const& e) {
        auto const& where = e.source().begin;
        return std::unexpected(std::string(e.description()) + " at line " + std::to_string(where.line) + " column "
            + std::to_string(where.column));
    } catch (ParseError const& e) {
        return std::unexpected(e.description);
    } catch (std::exception const& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("the TOML reader failed"));
    }
}

// Each level of nesting the reader can build (a part of a dotted key or of a
// table header, an inline table, an array) takes one of these bytes, so
// their count, plus one for the root, bounds the depth of any tree the text
// gives.
std::size_t nesting_bound(std::string_view text)
{
    std::size_t count = 1;
    for (char c : text)
        count += c == '.' || c == '[' || c == '{';
    return count;
}

// The reader's stack: a fixed part, and room per possible level of nesting
// generous enough for unoptimised and sanitizer builds (which use several
// hundred bytes a level). Address space is reserved; only the pages that a
// deep text really uses become resident.
constexpr std::size_t base_parse_stack = 8 * 1024 * 1024;
constexpr std::size_t parse_stack_per_level = 2 * 1024;
constexpr std::size_t max_parse_stack = 1024 * 1024 * 1024;
constexpr std::size_t max_nesting_bound = (max_parse_stack - base_parse_stack) / parse_stack_per_level;

struct ParseJob {
    std::string_view text;
    std::expected<Config, std::string> result;
};

void* run_parse_job(void* argument)
{
    auto* job = static_cast<ParseJob*>(argument);
    job->result = parse_on_this_thread(job->text);
    return nullptr;
}

std::expected<std::string, std::string> read_whole_file(std::filesystem::path const& path)
{
    // Opening never waits (a FIFO without a writer would block here for
    // good), and only a regular file is read: a FIFO or a device could hold
    // start-up forever or feed it without end.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : std::string("not a regular file"));
    }
    std::string data;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_text(err));
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!utf8::validate(data))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return data;
}

std::expected<void, std::string> write_all(int fd, std::string_view rest)
{
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno_text(errno));
        if (n == 0)
            return std::unexpected(std::string("failed to write whole buffer"));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Puts `from` in place as `to` only while `to` does not exist: a file that
// appeared meanwhile is never replaced.
std::expected<void, std::string> move_into_place(std::filesystem::path const& from, std::filesystem::path const& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    // Some file systems cannot rename without replacing; a hard link gives
    // the same guarantee there, and the temporary name is then removed.
    if (errno != EINVAL && errno != ENOSYS)
        return std::unexpected(errno_text(errno));
    if (::link(from.c_str(), to.c_str()) != 0)
        return std::unexpected(errno_text(errno));
    ::unlink(from.c_str());
    return {};
}

// While it lives, a file-size limit (RLIMIT_FSIZE) smaller than the template
// makes the write fail with EFBIG rather than end the whole process by
// SIGXFSZ: the configuration step never stops start-up, and the temporary
// file is removed. The disposition found before is put back after.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        m_restore = ::sigaction(SIGXFSZ, &ignore, &m_previous) == 0;
    }
    ~FileSizeSignalIgnored()
    {
        if (m_restore)
            ::sigaction(SIGXFSZ, &m_previous, nullptr);
    }
    FileSizeSignalIgnored(FileSizeSignalIgnored const&) = delete;
    FileSizeSignalIgnored& operator=(FileSizeSignalIgnored const&) = delete;

private:
    struct sigaction m_previous {};
    bool m_restore { false };
};

// Writes the template beside where it belongs and moves it into place once
// complete, so that a full disk or a crash never leaves a cut-off
// config.toml that later starts would read and never rewrite. On any failure
// the temporary file is removed. The file is owner-only (mkostemp's 0600)
// because users put their API keys in it.
std::expected<void, std::string> write_template(std::filesystem::path const& path)
{
    FileSizeSignalIgnored const file_size_limit_fails_the_write;
    std::string temp = path.string() + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    auto written = write_all(fd, config_template());
    if (written && ::fsync(fd) != 0)
        written = std::unexpected(errno_text(errno));
    if (::close(fd) != 0 && written)
        written = std::unexpected(errno_text(errno));
    if (written)
        written = move_into_place(temp, path);
    if (!written)
        ::unlink(temp.c_str());
    return written;
}

bool path_exists(std::filesystem::path const& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    // Only a clear "not there" counts as missing; any other failure of the
    // test is treated as an existing file so the template never replaces it.
    return errno != ENOENT;
}

}

std::string config_template_for(DirectChannelTransport transport)
{
    std::string text(TEMPLATE_HEAD);
    text += transport == DirectChannelTransport::WindowsPipe ? WINDOWS_PIPE_LINES : UNIX_SOCKET_LINES;
    text += TEMPLATE_TAIL;
    return text;
}

std::string_view config_template()
{
#ifdef _WIN32
    static std::string const text = config_template_for(DirectChannelTransport::WindowsPipe);
#else
    static std::string const text = config_template_for(DirectChannelTransport::UnixSocket);
#endif
    return text;
}

std::expected<Config, std::string> parse_config(std::string_view toml_text)
{
    std::size_t const bound = nesting_bound(toml_text);
    if (bound > max_nesting_bound)
        return std::unexpected("nesting too deep to read: " + std::to_string(bound - 1)
            + " dots, brackets and braces (at most " + std::to_string(max_nesting_bound - 1) + ")");

    // The reader builds and tears down nested tables recursively, a stack
    // frame or more per level: a long dotted key or table header overflows
    // an ordinary stack. It runs on a thread whose stack fits the deepest
    // nesting this text can hold; std::thread cannot choose its stack size,
    // so this uses pthreads.
    ParseJob job { toml_text, {} };
    std::size_t const stack_size = base_parse_stack + bound * parse_stack_per_level;
    pthread_attr_t attributes;
    if (int err = pthread_attr_init(&attributes); err != 0)
        return std::unexpected("cannot start the TOML reader: " + errno_text(err));
    pthread_t thread;
    int err = pthread_attr_setstacksize(&attributes, stack_size);
    if (err == 0)
        err = pthread_create(&thread, &attributes, run_parse_job, &job);
    pthread_attr_destroy(&attributes);
    if (err != 0)
        return std::unexpected("cannot start the TOML reader: " + errno_text(err));
    if (int join_err = pthread_join(thread, nullptr); join_err != 0)
        return std::unexpected("cannot start the TOML reader: " + errno_text(join_err));
    return std::move(job.result);
}

std::string clean_key(std::string_view key)
{
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c != '\r' && c != '\n' && c != ' ')
            out.push_back(c);
    }
    return out;
}

std::optional<std::string> process_env(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    std::string text(value);
    if (!utf8::validate(text))
        return std::nullopt;
    return text;
}

void apply_env_overrides(Config& config, EnvLookup env)
{
    // A value that is empty after cleaning changes nothing: the environment
    // cannot clear a key that the file set.
    auto override_with = [&](char const* name, auto& key) {
        if (auto value = env(name)) {
            if (auto cleaned = clean_key(*value); !cleaned.empty())
                key = std::move(cleaned);
        }
    };
    override_with("ELEVENLABS_API_KEY", config.api_key);
    override_with("ELEVENLABS_VOICE_ID", config.voice_id);
    override_with("ANTHROPIC_API_KEY", config.llm_rewriter.anthropic_api_key);
    if (auto value = env("QUORLIN_DIRECT_CHANNEL")) {
        auto trimmed = utf8::trim(*value);
        if (trimmed == "0" || trimmed == "no" || trimmed == "off" || trimmed == "false")
            config.direct_channel.enabled = false;
    }
}

std::optional<std::string> KeyVariables::lookup(char const* name) const
{
    std::string_view const wanted(name);
    auto checked = [](std::optional<std::string> const& value) -> std::optional<std::string> {
        if (value && !utf8::validate(*value))
            return std::nullopt;
        return value;
    };
    if (wanted == "ELEVENLABS_API_KEY")
        return checked(elevenlabs);
    if (wanted == "ANTHROPIC_API_KEY")
        return checked(anthropic);
    return process_env(name);
}

KeyVariables take_key_variables()
{
    auto take = [](char const* name) -> std::optional<std::string> {
        std::optional<std::string> value;
        if (char const* text = std::getenv(name))
            value = text;
        unsetenv(name);
        return value;
    };
    KeyVariables keys;
    keys.elevenlabs = take("ELEVENLABS_API_KEY");
    keys.anthropic = take("ANTHROPIC_API_KEY");
    return keys;
}

void clean_keys(Config& config)
{
    auto clean_optional = [](std::optional<std::string>& key) {
        if (!key)
            return;
        auto cleaned = clean_key(*key);
        if (cleaned.empty())
            key.reset();
        else
            key = std::move(cleaned);
    };
    clean_optional(config.api_key);
    clean_optional(config.llm_rewriter.anthropic_api_key);
    config.voice_id = clean_key(config.voice_id);
}

std::string first_status_text(Config const& config)
{
    if (config.api_key)
        return "Watching clipboard... (TTS ready)";
    return "Watching clipboard... (set api_key in config.toml or ELEVENLABS_API_KEY env var)";
}

std::filesystem::path current_exe_path()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return path;
}

ConfigStep run_config_step(std::filesystem::path const& exe_path, EnvLookup env)
{
    Config config = default_config();
    // Set when a file was there but is not used: the user set keys in it and
    // must learn at once, in the window, why they have no effect.
    std::optional<std::string> ignored_because;
    if (!exe_path.empty() && exe_path.has_parent_path()) {
        auto path = exe_path.parent_path() / "config.toml";
        // The path and the reader's descriptions can hold any character the
        // folder's name or the file holds; each diagnostic stays one line.
        auto shown = one_line(path.string());
        if (path_exists(path)) {
            auto text = read_whole_file(path);
            if (!text) {
                ignored_because = one_line(text.error());
                log_line("Warning: failed to read " + shown + ": " + *ignored_because);
            } else if (auto parsed = parse_config(*text); !parsed) {
                ignored_because = one_line(parsed.error());
                log_line("Warning: failed to parse " + shown + ": " + *ignored_because);
            } else {
                config = std::move(*parsed);
            }
        } else if (auto written = write_template(path); written) {
            log_line("Generated default config at " + shown);
        } else {
            log_line("Note: could not write default config to " + shown + ": " + one_line(written.error()));
        }
    }

    apply_env_overrides(config, env);
    clean_keys(config);
    if (config.api_key)
        log_line("ElevenLabs API key found (len=" + std::to_string(config.api_key->size()) + ")");
    auto status = ignored_because ? "config.toml ignored: " + *ignored_because : first_status_text(config);
    return ConfigStep { std::move(config), std::move(status), ignored_because.has_value() };
}
