// Outside text made one line for a diagnostic: any bytes give valid UTF-8
// without a line break or control character, equal to a plain reading of the
// rule: line feeds and carriage returns become spaces, other control
// characters and the line and paragraph separators are written as \u{hex},
// each maximal ill-formed subsequence becomes U+FFFD, and everything else is
// kept. The excerpt of a body is the first 1,000 characters of that reading
// and "…" when there were more. Inputs stretch past that length (see
// fuzz::stretch).

#include <cstdio>

#include "fuzz_support.h"
#include "util/log.h"

namespace {

constexpr std::size_t excerpt_characters = 1000;

// Appends one character of the outside text made one line.
void append_reference(std::string& out, char32_t c)
{
    if (c == U'\n' || c == U'\r') {
        out += ' ';
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
        out += "\\u{";
        out += hex;
        out += '}';
    } else {
        fuzz::append_utf8(out, c);
    }
}

void check_one_line(std::string_view made)
{
    fuzz::check(fuzz::is_valid_utf8(made), "one line is not valid UTF-8");
    for (char32_t c : fuzz::decode(made)) {
        fuzz::check(c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0x2028 && c != 0x2029,
            "one line holds a line break or a control character");
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text = fuzz::stretch(fuzz::bytes(data, size), 64 * 1024);
    std::u32string const characters = fuzz::decode_lossy(text);
    std::string whole;
    std::string excerpt;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (i == excerpt_characters)
            excerpt = whole;
        append_reference(whole, characters[i]);
    }
    if (characters.size() > excerpt_characters)
        excerpt += "\u2026";
    else
        excerpt = whole;

    std::string const line = one_line(text);
    check_one_line(line);
    fuzz::check(line == whole, "one line differs from the plain reading of its rule");

    std::string const made = body_excerpt(text);
    check_one_line(made);
    fuzz::check(made == excerpt, "the body excerpt differs from the plain reading of its rule");
    return 0;
}
