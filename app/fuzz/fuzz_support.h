#pragma once

// Small helpers shared by the fuzz targets. They are written here on their
// own, not taken from the code under test, so that a property check does not
// lean on the code it checks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// A broken property: one line naming it, then abort so libFuzzer keeps the
// input as a crash artifact.
[[noreturn]] inline void fail(char const* what)
{
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

inline void check(bool ok, char const* what)
{
    if (!ok)
        fail(what);
}

inline std::string_view bytes(std::uint8_t const* data, std::size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        char32_t c;
        if ((b0 & 0xE0) == 0xC0) {
            length = 2;
            c = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3;
            c = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4;
            c = b0 & 0x07;
        } else {
            return false;
        }
        if (i + length > s.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (b & 0x3F);
        }
        char32_t const smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Decodes valid UTF-8 into code points.
inline std::u32string decode(std::string_view s)
{
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? b0 : (b0 & (0x7F >> length));
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

inline void append_utf8(std::string& out, char32_t c)
{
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

// The Unicode White_Space property.
inline bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims White_Space from both ends of valid UTF-8.
inline std::string_view trim(std::string_view s)
{
    std::u32string cps = decode(s);
    std::size_t first = 0;
    std::size_t begin = 0;
    while (first < cps.size() && is_white_space(cps[first])) {
        std::string tmp;
        append_utf8(tmp, cps[first]);
        begin += tmp.size();
        ++first;
    }
    std::size_t last = cps.size();
    std::size_t end = s.size();
    while (last > first && is_white_space(cps[last - 1])) {
        std::string tmp;
        append_utf8(tmp, cps[last - 1]);
        end -= tmp.size();
        --last;
    }
    return s.substr(begin, end - begin);
}


// The fuzzer's inputs stay short in a run of seconds, far below the length
// at which a line or body limit acts. An input stretches itself: the byte
// 0xFF (never part of UTF-8) followed by a byte e marks the start of a piece
// that runs to the next 0xFF (or the end); the piece is repeated e times, or
// for e from 0xF0 on (rarely, as long inputs run slowly) 2^(e - 0xEA) times
// (64 up to a million), and the whole stays within `limit` bytes. Without
// 0xFF the input is taken as it is.
inline std::string stretch(std::string_view input, std::size_t limit)
{
    std::size_t mark = input.find('\xFF');
    if (mark == std::string_view::npos || mark + 1 >= input.size())
        return std::string(input);
    unsigned const e = static_cast<unsigned char>(input[mark + 1]);
    std::string_view rest = input.substr(mark + 2);
    std::size_t end = rest.find('\xFF');
    std::string_view piece = rest.substr(0, end);
    std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    std::string out(input.substr(0, mark));
    std::size_t const repeats = e < 0xF0 ? e : std::size_t { 1 } << (e - 0xEA);
    for (std::size_t i = 0; i < repeats && !piece.empty() && out.size() + piece.size() <= limit; ++i)
        out += piece;
    out += after;
    return out;
}

// How many bytes at s[i] form one UTF-8 character (by the table of
// well-formed byte sequences in the Unicode standard), or, when they form
// none, minus the length of the maximal subpart there: the longest prefix of
// a well-formed sequence, at least one byte.
inline long utf8_sequence_at(std::string_view s, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 <= 0x7F)
        return 1;
    // The allowed range of the second byte and the length, per lead byte.
    unsigned char low = 0x80, high = 0xBF;
    long length;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        length = 3;
    } else if (b0 == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (b0 == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        length = 4;
    } else if (b0 == 0xF4) {
        length = 4;
        high = 0x8F;
    } else {
        return -1;
    }
    long good = 1;
    while (good < length) {
        std::size_t k = i + static_cast<std::size_t>(good);
        if (k >= s.size())
            return -good;
        unsigned char lo = good == 1 ? low : 0x80;
        unsigned char hi = good == 1 ? high : 0xBF;
        if (byte(k) < lo || byte(k) > hi)
            return -good;
        ++good;
    }
    return length;
}

// Any bytes read as characters: each maximal subpart of an ill-formed
// sequence reads as one U+FFFD.
inline std::u32string decode_lossy(std::string_view s)
{
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        long n = utf8_sequence_at(s, i);
        if (n < 0) {
            out.push_back(U'\uFFFD');
            i += static_cast<std::size_t>(-n);
            continue;
        }
        auto b0 = static_cast<unsigned char>(s[i]);
        char32_t c = n == 1 ? b0 : (b0 & (0x7F >> n));
        for (long k = 1; k < n; ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
        out.push_back(c);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

}
