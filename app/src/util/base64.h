#pragma once

#include <expected>
#include <string>
#include <string_view>

// Standard base64 (RFC 4648, alphabet with "+" and "/", "=" padding).
namespace base64 {

std::string encode(std::string_view bytes);

// Strict decoding: only alphabet characters, "=" only as the one or two
// closing characters that complete the last group of four, no white space,
// and the unused low bits of the last character zero. On failure, a
// description naming the offending byte and its offset.
std::expected<std::string, std::string> decode(std::string_view text);

}
