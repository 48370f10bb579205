/*
 * Helpers for UTF-8 text. valid_sequence_length is the strict check, rejecting overlong forms,
 * surrogates and values above U+10FFFF, behind validate and to_valid_lossy; decode_at,
 * last_char_start and the trimming functions expect valid input and only follow the lead and
 * continuation byte patterns.
 */
#include "util/utf8.h"

#include <string>

namespace utf8 {

bool is_white_space(char32_t c)
{
    // The code points of Unicode's White_Space property; the range U+2000 to U+200A is in the
    // default branch.
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

char32_t decode_at(std::string_view s, std::size_t& i)
{
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // Example: "é" is C3 A9; the lead C3 gives length 2 and keeps its low five bits, 0x03, and the
    // continuation adds 0x29: (0x03 << 6) | 0x29 = U+00E9.
    int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t c = b0 & (0xFF >> (len + 1));
    for (int k = 1; k < len && i + k < s.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

namespace {

// Start of the last code point of a non-empty valid UTF-8 string.
std::size_t last_char_start(std::string_view s)
{
    std::size_t i = s.size() - 1;
    // Steps back over continuation bytes (10xxxxxx) to the lead byte.
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
        --i;
    return i;
}

}

std::string_view trim_start(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        if (!is_white_space(decode_at(s, next)))
            break;
        i = next;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s)
{
    // Removes one trailing code point per pass until one is not white space.
    while (!s.empty()) {
        std::size_t start = last_char_start(s);
        std::size_t j = start;
        if (!is_white_space(decode_at(s, j)))
            break;
        s = s.substr(0, start);
    }
    return s;
}

std::string_view trim(std::string_view s)
{
    return trim_end(trim_start(s));
}

bool ends_with_white_space(std::string_view s)
{
    if (s.empty())
        return false;
    std::size_t i = last_char_start(s);
    return is_white_space(decode_at(s, i));
}

namespace {

// Length of the valid sequence at s[i], or 0 when the bytes there do not
// start one. `bad_len` receives the length of the maximal invalid prefix.
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t& bad_len)
{
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = at(i);
    bad_len = 1;
    if (b0 < 0x80)
        return 1;
    std::size_t len;
    // lo and hi bound only the second byte: after E0 it must be A0 or more (no overlong forms),
    // after ED at most 9F (no surrogates), after F0 at least 90 and after F4 at most 8F (nothing
    // beyond U+10FFFF); C0, C1 and F5 upward start nothing.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size())
            return 0;
        unsigned char b = at(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
            return 0;
        // bad_len grows with each accepted byte, so the invalid run is the longest prefix that
        // could still have been valid: for E2 82 41 it is 2, and to_valid_lossy writes one U+FFFD
        // for E2 82, then copies "A".
        bad_len = k + 1;
    }
    return len;
}

}

std::expected<void, std::string> validate(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        std::size_t len = valid_sequence_length(s, i, bad);
        if (len == 0) {
            // A sequence whose start is sound but which the end of the text
            // cuts short is told apart from one that is wrong in itself.
            auto lead = static_cast<unsigned char>(s[i]);
            // Example: a text ending in E2 82 is incomplete from E2's index, while E2 82 41 is an
            // invalid sequence of 2 bytes.
            if (lead >= 0xC2 && lead <= 0xF4 && i + bad == s.size())
                return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(i));
            return std::unexpected("invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i));
        }
        i += len;
    }
    return {};
}

std::string to_valid_lossy(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        std::size_t len = valid_sequence_length(s, i, bad);
        if (len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

std::size_t count_chars(std::string_view s)
{
    std::size_t n = 0;
    // Counts each byte that is not a continuation byte, which on valid text is one per code point.
    for (char ch : s)
        n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
}

void append_code_point(std::string& out, char32_t c)
{
    // Encodes by range: below 0x80 one byte, below 0x800 two, below 0x10000 three, otherwise four,
    // with the top bits in the lead byte.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}
