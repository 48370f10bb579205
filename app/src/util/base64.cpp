/*
 * Encodes bytes as padded standard base64 and decodes such text strictly. A table built at compile
 * time maps each byte to its 6-bit value or to a marker. Decoding checks every data character
 * against that table, then the total length, then shifts six bits per character into an
 * accumulator and emits a byte whenever eight are held.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Real values run from 0 to 63, so 0xFF never collides with one.
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values()
{
    std::array<std::uint8_t, 256> values {};
    values.fill(invalid);
    for (std::uint8_t i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(alphabet[i])] = i;
    return values;
}

constexpr auto values = make_values();

}

std::string encode(std::string_view bytes)
{
    std::string out;
    // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8
            | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 0x3F];
        out += alphabet[(group >> 6) & 0x3F];
        out += alphabet[group & 0x3F];
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte fills only 12 of the 24 bits, so two characters are written and "=="
    // stands for the missing two.
    if (rest == 1) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 0x3F];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 0x3F];
        out += alphabet[(group >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> decode(std::string_view text)
{
    // Up to two closing "=" are padding; any other "=" is misplaced.
    std::size_t padding = 0;
    // At most two "=" are counted: in "a===" the first "=" stays among the data and is reported as
    // misplaced.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::size_t data = text.size() - padding;

    for (std::size_t i = 0; i < data; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (values[byte] != invalid)
            continue;
        if (byte == '=')
            return std::unexpected("misplaced padding at offset " + std::to_string(i));
        return std::unexpected("invalid byte " + std::to_string(byte) + " at offset " + std::to_string(i));
    }
    // Checked after the character scan, so a bad byte is reported before a bad length.
    if (text.size() % 4 != 0)
        return std::unexpected("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");

    std::string out;
    out.reserve(data / 4 * 3 + 2);
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data; ++i) {
        // Older bits shift out of the 32-bit accumulator harmlessly, because the mask below keeps
        // only the eight bits just completed.
        group = (group << 6) | values[static_cast<unsigned char>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // For "TWE=", three characters give 18 bits: two bytes, with two bits left over.
            out += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    // Two or four bits of the last character are left over after a padded
    // group; a canonical encoder leaves them zero.
    if (bits > 0 && (group & ((1u << bits) - 1)) != 0)
        return std::unexpected("non-zero trailing bits at offset " + std::to_string(data - 1));
    return out;
}

}
