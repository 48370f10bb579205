// The speech clean-up takes any bytes without failing and always gives one
// line without runs of spaces. On valid UTF-8 the result is valid UTF-8,
// trimmed, no longer than the input, and what a plain line-by-line reading
// of the clean-up rule gives.

#include "fuzz_support.h"
#include "speech_text.h"

namespace {

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Strips inline markup from one line: every '*' and '`' is dropped, a '<' followed by a letter,
// '/', '!' or '?' skips through the next '>', and a link "[label](target)" keeps only its label. A
// bracket pair not followed by '(' is kept whole. For example, "see [docs](x) *now*" gives "see
// docs now".
std::string reference_inline(std::string_view line)
{
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == '*' || c == '`') {
            ++i;
        } else if (c == '<' && i + 1 < line.size()
            && std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ/!?").find(line[i + 1])
                != std::string_view::npos) {
            std::size_t close = line.find('>', i + 1);
            // A tag with no closing '>' drops the rest of the line, so "a <b c" gives "a ".
            if (close == std::string_view::npos)
                break;
            i = close + 1;
        } else if (c == '[') {
            std::size_t close = line.find(']', i + 1);
            // An unclosed '[' keeps the rest of the line verbatim.
            if (close == std::string_view::npos) {
                out += line.substr(i);
                break;
            }
            std::string_view label = line.substr(i + 1, close - i - 1);
            if (close + 1 < line.size() && line[close + 1] == '(') {
                out += label;
                std::size_t target_end = line.find(')', close + 2);
                // A link with no closing ')' keeps the label and drops the rest, so "[a](b" gives
                // "a".
                if (target_end == std::string_view::npos)
                    break;
                i = target_end + 1;
            } else {
                out += '[';
                out += label;
                out += ']';
                i = close + 1;
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Reads the clean-up rule one trimmed line at a time. Fenced code is dropped, headings, bullets
// and "N. " numbers lose their markers, and inline markup is stripped. Lines of one paragraph are
// joined by a space, and paragraphs are separated by '\n'. Callers must pass valid UTF-8, because
// fuzz::trim decodes its input.
std::string reference_clean(std::string_view text)
{
    std::string out;
    bool in_code = false;
    auto paragraph_break = [&] {
        if (out.empty() || out.back() != '\n')
            out += '\n';
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = fuzz::trim(text.substr(pos, end - pos));
        pos = end + 1;

        // The fence line itself is dropped, and a fence that is never closed drops every line
        // after it.
        if (line.size() >= 3 && line.substr(0, 3) == "```") {
            in_code = !in_code;
            continue;
        }
        if (in_code)
            continue;
        // A blank line adds at most one '\n', so a run of blank lines makes a single break.
        if (line.empty()) {
            paragraph_break();
            continue;
        }
        if (line[0] == '#') {
            while (!line.empty() && line[0] == '#')
                line.remove_prefix(1);
            line = fuzz::trim(line);
            if (line.empty()) {
                paragraph_break();
                continue;
            }
        }
        if (line.starts_with("- ") || line.starts_with("* "))
            line.remove_prefix(2);
        std::size_t dot = line.find(". ");
        // Only a digits-only prefix counts, so "12. item" gives "item", while "1.5. x" stays as it
        // is.
        if (line.size() >= 3 && is_ascii_digit(line[0]) && dot != std::string_view::npos) {
            bool digits_only = true;
            for (std::size_t k = 0; k < dot; ++k)
                digits_only = digits_only && is_ascii_digit(line[k]);
            if (digits_only)
                line.remove_prefix(dot + 2);
        }
        std::string stripped = reference_inline(line);
        if (!out.empty() && out.back() != '\n' && out.back() != ' ')
            out += ' ';
        out += fuzz::trim(stripped);
    }

    // Each '\n' and each space becomes one space, and a separator that follows a space is dropped,
    // so "a \n\nb" gives "a b".
    std::string_view trimmed = fuzz::trim(out);
    std::string collapsed;
    for (char c : trimmed) {
        bool separator = c == ' ' || c == '\n';
        if (separator && !collapsed.empty() && collapsed.back() == ' ')
            continue;
        collapsed += separator ? ' ' : c;
    }
    return collapsed;
}

}

// The first two checks hold for any bytes. The rest need valid UTF-8, because both fuzz::trim and
// reference_clean decode their input as UTF-8.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text = fuzz::bytes(data, size);
    std::string cleaned = clean_for_speech(text);
    fuzz::check(cleaned.find('\n') == std::string::npos, "the clean-up left a line feed");
    fuzz::check(cleaned.find("  ") == std::string::npos, "the clean-up left a run of spaces");
    if (!fuzz::is_valid_utf8(text))
        return 0;
    fuzz::check(fuzz::is_valid_utf8(cleaned), "the clean-up of valid UTF-8 is not valid UTF-8");
    fuzz::check(fuzz::trim(cleaned).size() == cleaned.size(), "the clean-up left white space at an end");
    fuzz::check(cleaned.size() <= text.size(), "the clean-up made the text longer");
    fuzz::check(cleaned == reference_clean(text), "the clean-up differs from the plain reading of its rule");
    return 0;
}
