// Repairing code page 437 mojibake never makes a text longer, turns valid
// UTF-8 into valid UTF-8, and gives what a plain character-by-character
// reading of the repair rule gives. The input is also read as the bytes a
// DOS screen showed: UTF-8 shown through code page 437 and repaired comes
// back as it was.

#include "fuzz_support.h"
#include "intake_filters.h"

namespace {

// Code page 437 as the IBM PC shows the bytes 0x80..0xFF, sixteen a row,
// typed from the code page chart rather than taken from the program. 0xE1
// is the beta the DOS fonts draw (the chart's sharp s looks the same); 0xFF
// is the no-break space.
constexpr char const cp437_chart[] = //
    u8"ÇüéâäàåçêëèïîìÄÅ" // 0x80
    u8"ÉæÆôöòûùÿÖÜ¢£¥₧ƒ" // 0x90
    u8"áíóúñÑªº¿⌐¬½¼¡«»" // 0xA0
    u8"░▒▓│┤╡╢╖╕╣║╗╝╜╛┐" // 0xB0
    u8"└┴┬├─┼╞╟╚╔╩╦╠═╬╧" // 0xC0
    u8"╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀" // 0xD0
    u8"αβΓπΣσµτΦΘΩδ∞φε∩" // 0xE0
    u8"≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0"; // 0xF0

std::u32string const& cp437_high()
{
    static std::u32string const table = [] {
        std::u32string t = fuzz::decode(cp437_chart);
        if (t.size() != 128)
            fuzz::fail("the code page chart does not hold 128 characters");
        return t;
    }();
    return table;
}

// The code page 437 byte of a character, by a plain scan of the chart; 0
// when the character has none.
unsigned cp437_byte(char32_t c)
{
    std::u32string const& table = cp437_high();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i] == c)
            return static_cast<unsigned>(0x80 + i);
    }
    return 0;
}

// Bytes as code page 437 shows them: ASCII as it is, every other byte as its
// character of the chart, in UTF-8.
std::string shown_as_cp437(std::string_view bytes)
{
    std::string out;
    for (char b : bytes) {
        auto byte = static_cast<unsigned char>(b);
        if (byte < 0x80)
            out.push_back(b);
        else
            fuzz::append_utf8(out, cp437_high()[byte - 0x80]);
    }
    return out;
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

    // Valid UTF-8 shown as code page 437: every character of two or more
    // bytes turns into a lead character and its followers, so the repair
    // gives back exactly the text that was shown.
    std::string shown = shown_as_cp437(text);
    fuzz::check(repair_cp437_mojibake(shown) == text, "UTF-8 shown as code page 437 does not repair to itself");
    return 0;
}
