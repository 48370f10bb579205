#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace utf8 {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes one code point at s[i] of a string known to be valid UTF-8 and
// advances i past it.
char32_t decode_at(std::string_view s, std::size_t& i);

// Trims White_Space code points from both ends (input must be valid UTF-8).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Whether the last code point of a valid UTF-8 string is White_Space.
bool ends_with_white_space(std::string_view s);

// Checks strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
// On failure, a description of the first bad sequence naming the index of
// its first byte: "invalid utf-8 sequence of {n} bytes from index {i}", or
// "incomplete utf-8 byte sequence from index {i}" when the text ends inside
// a sequence that was sound so far.
std::expected<void, std::string> validate(std::string_view s);

// Replaces every maximal invalid subsequence by U+FFFD.
std::string to_valid_lossy(std::string_view s);

// Number of Unicode scalar values in valid UTF-8.
std::size_t count_chars(std::string_view s);

void append_code_point(std::string& out, char32_t c);

}
