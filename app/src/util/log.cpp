/*
 * Makes outside text fit for one-line diagnostics and writes lines to standard error.
 * append_one_line walks the text by code point: printable ASCII is copied, each invalid UTF-8 run
 * becomes one U+FFFD, and control or separator characters are escaped; one_line and body_excerpt
 * differ only in the character limit.
 */
#include "util/log.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "util/utf8.h"

namespace {

constexpr std::size_t body_excerpt_chars = 1000;

bool needs_escape(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void append_escaped(std::string& out, char32_t c)
{
    if (c == '\r' || c == '\n') {
        out.push_back(' ');
        return;
    }
    char buffer[16];
    int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
    out.append(buffer, static_cast<std::size_t>(n));
}

// Appends at most `max_chars` characters of `text` made one line; returns
// whether the whole text fitted.
bool append_one_line(std::string& out, std::string_view text, std::size_t max_chars)
{
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // An escape or U+FFFD counts as one character, so the limit bounds characters, not output
        // bytes.
        if (chars == max_chars)
            return false;
        ++chars;
        std::size_t start = i;
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0x20 && lead < 0x7F) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        std::size_t bad = 0;
        std::size_t length = utf8::valid_sequence_length(text, i, bad);
        if (length == 0) {
            out.append("\xEF\xBF\xBD");
            i += bad;
            continue;
        }
        char32_t c = utf8::decode_at(text, i);
        if (needs_escape(c))
            append_escaped(out, c);
        else
            out.append(text.substr(start, length));
    }
    return true;
}

}

void log_line(std::string_view line)
{
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    std::string_view rest = buffer;
    while (!rest.empty()) {
        // write may take fewer bytes than asked; the loop sends the rest and gives up silently on
        // an error or a zero result.
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string one_line(std::string_view outside_text)
{
    std::string out;
    out.reserve(outside_text.size());
    // A limit equal to the byte count is never reached before the end, since each character takes
    // at least one byte, so nothing is cut.
    append_one_line(out, outside_text, outside_text.size());
    return out;
}

std::string body_excerpt(std::string_view body)
{
    std::string out;
    // Room for the limit's characters at up to four bytes each plus the three-byte ellipsis;
    // escapes can still exceed it.
    out.reserve(std::min(body.size(), body_excerpt_chars * 4) + 3);
    if (!append_one_line(out, body, body_excerpt_chars))
        out.append("\xE2\x80\xA6");
    return out;
}
