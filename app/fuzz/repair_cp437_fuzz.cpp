// Repairing code page 437 mojibake never makes a text longer, turns valid
// UTF-8 into valid UTF-8, and gives what a plain character-by-character
// reading of the repair rule gives.

#include "fuzz_support.h"
#include "intake_filters.h"

namespace {

// The code page 437 byte of a character, by a plain scan of the table; 0
// when the character has none.
unsigned cp437_byte(char32_t c)
{
    for (std::size_t i = 0; i < CP437_HIGH.size(); ++i) {
        if (CP437_HIGH[i] == c)
            return static_cast<unsigned>(0x80 + i);
    }
    return 0;
}

// The repair written as plainly as it reads: walk the characters, and where
// a lead character's byte and the bytes of the characters after it form one
// valid UTF-8 sequence, put that sequence's character instead.
std::string reference_repair(std::string_view text)
{
    std::u32string c = fuzz::decode(text);
    std::string out;
    std::size_t i = 0;
    while (i < c.size()) {
        unsigned b = c[i] < 0x80 ? 0 : cp437_byte(c[i]);
        if (b < 0xC0) {
            fuzz::append_utf8(out, c[i++]);
            continue;
        }
        std::size_t length = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (i + length > c.size()) {
            fuzz::append_utf8(out, c[i++]);
            continue;
        }
        std::string sequence(1, static_cast<char>(b));
        bool followers_ok = true;
        for (std::size_t k = 1; k < length && followers_ok; ++k) {
            unsigned f = c[i + k] < 0x80 ? 0 : cp437_byte(c[i + k]);
            followers_ok = f >= 0x80 && f <= 0xBF;
            sequence.push_back(static_cast<char>(f));
        }
        if (followers_ok && fuzz::is_valid_utf8(sequence)) {
            out += sequence;
            i += length;
        } else {
            fuzz::append_utf8(out, c[i++]);
        }
    }
    return out;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text = fuzz::bytes(data, size);
    std::string repaired = repair_cp437_mojibake(text);
    fuzz::check(repaired.size() <= text.size(), "the repair made the text longer");
    if (!fuzz::is_valid_utf8(text))
        return 0;
    fuzz::check(fuzz::is_valid_utf8(repaired), "the repair of valid UTF-8 is not valid UTF-8");
    fuzz::check(repaired == reference_repair(text), "the repair differs from the plain reading of its rule");
    return 0;
}
