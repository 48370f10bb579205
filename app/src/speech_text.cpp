#include "speech_text.h"

#include <array>
#include <cstring>
#include <utility>

#include "playback.h"
#include "rewrite_paths.h"
#include "util/utf8.h"

namespace {

// U+2014 EM DASH with one space on each side.
constexpr std::string_view missing_key_status = "No API key \xE2\x80\x94 set api_key in config.toml or ELEVENLABS_API_KEY";

// The bytes strip_inline_markup acts on. All of them are ASCII, so a byte
// walk never splits a multi-byte character; everything else is copied in runs.
constexpr std::array<bool, 256> inline_mark_bytes = [] {
    std::array<bool, 256> marks {};
    marks[static_cast<unsigned char>('*')] = true;
    marks[static_cast<unsigned char>('`')] = true;
    marks[static_cast<unsigned char>('<')] = true;
    marks[static_cast<unsigned char>('[')] = true;
    return marks;
}();

// Whether `next`, the byte after a "<", makes that "<" open a tag.
bool opens_tag(char next)
{
    return (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' || next == '!' || next == '?';
}

// Appends `line` without its inline markup. Every search moves forward from
// the current position only, so the line is walked once.
void append_without_inline_markup(std::string& out, std::string_view line)
{
    std::size_t const n = line.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run_end = i;
        while (run_end < n && !inline_mark_bytes[static_cast<unsigned char>(line[run_end])])
            ++run_end;
        out.append(line.data() + i, run_end - i);
        if (run_end == n)
            return;
        i = run_end;

        switch (line[i]) {
        case '*':
        case '`':
            ++i;
            continue;
        case '<': {
            // As in HTML, only a letter, "/", "!" or "?" after it makes "<"
            // open a tag; "3 < 5" or "<3" is text and keeps its words.
            if (i + 1 == n || !opens_tag(line[i + 1])) {
                out.push_back('<');
                ++i;
                continue;
            }
            // A tag without its ">" swallows the rest of the line.
            std::size_t close = line.find('>', i + 1);
            if (close == std::string_view::npos)
                return;
            i = close + 1;
            continue;
        }
        default: {
            // "[": the label is copied literally, markup inside included.
            std::size_t close = line.find(']', i + 1);
            if (close == std::string_view::npos) {
                out.append(line.substr(i));
                return;
            }
            std::string_view label = line.substr(i + 1, close - i - 1);
            if (close + 1 < n && line[close + 1] == '(') {
                // A link: keep the label, drop the target up to its first ")".
                out.append(label);
                std::size_t target_end = line.find(')', close + 2);
                if (target_end == std::string_view::npos)
                    return;
                i = target_end + 1;
                continue;
            }
            out.push_back('[');
            out.append(label);
            out.push_back(']');
            i = close + 1;
            continue;
        }
        }
    }
}

void append_paragraph_break(std::string& out)
{
    if (out.empty() || out.back() != '\n')
        out.push_back('\n');
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Drops "12. " from "12. Buy milk". Only a run of digits directly followed
// by ". " counts, so "1.5. x" and "Q3. Plan" stay whole.
std::string_view without_item_number(std::string_view line)
{
    std::size_t digits = 0;
    while (digits < line.size() && is_ascii_digit(line[digits]))
        ++digits;
    if (digits == 0 || line.size() < 3 || line.substr(digits, 2) != ". ")
        return line;
    return line.substr(digits + 2);
}

// Trims White_Space from both ends of out[from..] in place.
void trim_tail_segment(std::string& out, std::size_t from)
{
    std::string_view segment(out.data() + from, out.size() - from);
    std::string_view kept = utf8::trim(segment);
    if (kept.size() == segment.size())
        return;
    std::size_t lead = static_cast<std::size_t>(kept.data() - segment.data());
    out.resize(from + lead + kept.size());
    out.erase(from, lead);
}

// Trims the text, then turns every run of spaces and line feeds into one
// space, compacting in place (the result is never longer).
void trim_and_collapse(std::string& out)
{
    std::string_view kept = utf8::trim(out);
    std::size_t const begin = static_cast<std::size_t>(kept.data() - out.data());
    std::size_t const end = begin + kept.size();
    char* data = out.data();
    // Branch-free: every byte is written, a separator as a space, and the
    // write position only moves past a separator that follows a non-separator.
    // Words are short, so branching per byte would mispredict constantly.
    std::size_t w = 0;
    bool previous_was_separator = false;
    for (std::size_t r = begin; r < end; ++r) {
        char c = data[r];
        bool separator = (c == ' ') | (c == '\n');
        data[w] = separator ? ' ' : c;
        w += !(separator & previous_was_separator);
        previous_was_separator = separator;
    }
    out.resize(w);
}

}

std::string strip_inline_markup(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    append_without_inline_markup(out, line);
    return out;
}

std::string clean_for_speech(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool in_code = false;

    std::size_t pos = 0;
    while (pos < text.size()) {
        // A line feed ends the line; one at the very end opens no further
        // line. A carriage return before it is White_Space and goes with
        // the trim below.
        auto const* nl = static_cast<char const*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
        std::size_t line_end = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
        std::string_view line = utf8::trim(text.substr(pos, line_end - pos));
        pos = line_end + 1;

        if (line.size() >= 3 && line.starts_with("```")) {
            in_code = !in_code;
            continue;
        }
        if (in_code)
            continue;
        if (line.empty()) {
            append_paragraph_break(out);
            continue;
        }
        if (line.front() == '#') {
            std::size_t hashes = line.find_first_not_of('#');
            line = hashes == std::string_view::npos ? std::string_view() : utf8::trim(line.substr(hashes));
            if (line.empty()) {
                append_paragraph_break(out);
                continue;
            }
        }
        if (line.starts_with("- ") || line.starts_with("* "))
            line.remove_prefix(2);
        line = without_item_number(line);

        if (!out.empty() && out.back() != '\n' && out.back() != ' ')
            out.push_back(' ');
        std::size_t const segment_start = out.size();
        append_without_inline_markup(out, line);
        trim_tail_segment(out, segment_start);
    }

    trim_and_collapse(out);
    return out;
}

void speak_item(SpeechItem item, SpeechContext& ctx)
{
    ctx.paused->store(false);
    ctx.pause_started->with_locked_or_throw([](std::optional<Instant>& started) { started.reset(); });

    std::string cleaned = clean_for_speech(item.text);
    item.text = {};
    if (cleaned.empty())
        return;

    ctx.display_text->with_locked_or_throw([&](std::string& display) { display = cleaned; });

    if (!ctx.api_key) {
        ctx.status_text->with_locked_or_throw([](std::string& status) { status = missing_key_status; });
        return;
    }

    if (try_rewrite_route(ctx, cleaned, item.source))
        return;

    start_speaking(std::move(cleaned), *ctx.api_key, ctx.voice_id, ctx.model_id, ctx.speed, ctx.stability,
        ctx.similarity_boost, ctx.speaking, ctx.current_sink, ctx.status_text, ctx.generation, ctx.playback_start,
        ctx.pause_started, ctx.word_timings, ctx.current_guard);
}

void SpeakItemHandler::handle(SpeechItem item, SpeechContext& ctx)
{
    speak_item(std::move(item), ctx);
}
