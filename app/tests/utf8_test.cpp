// labels: unit
#include <string>

#include <gtest/gtest.h>

#include "util/utf8.h"

namespace {

// Text from outside (the direct channel, a server) may hold any bytes; the
// helpers must treat invalid bytes as ordinary characters that are not
// white space, and never read or cut past the end.
TEST(Utf8, TrimToleratesInvalidBytes)
{
    struct Case {
        char const* name;
        std::string text;
        std::string trimmed;
    };
    Case const cases[] = {
        // A truncated sequence whose bits, read naively, spell a space.
        { "truncated sequence alone", "\xE0\xA0", "\xE0\xA0" },
        { "truncated sequence at the end", " a\xE0\xA0", "a\xE0\xA0" },
        { "truncated sequence at the start", "\xE0\xA0 ", "\xE0\xA0" },
        { "truncated two-byte lead", " \xC2", "\xC2" },
        { "stray continuation bytes", "\x80 x \x80", "\x80 x \x80" },
        { "valid no-break space before an invalid byte", "\xC2\xA0\xFF\xC2\xA0", "\xFF" },
        { "ideographic space then a stray continuation", "\xE3\x80\x80\x80", "\x80" },
        { "overlong space", "\xC0\xA0", "\xC0\xA0" },
        { "valid white space still trims", "\xE3\x80\x80x\xC2\xA0\t", "x" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(utf8::trim(c.text), c.trimmed) << c.name;
        EXPECT_EQ(utf8::trim_end(utf8::trim_start(c.text)), c.trimmed) << c.name;
    }

    EXPECT_FALSE(utf8::ends_with_white_space("x\xE0\xA0"));
    EXPECT_FALSE(utf8::ends_with_white_space("\x80"));
    EXPECT_TRUE(utf8::ends_with_white_space("\xFF\xC2\xA0"));
}

TEST(Utf8, DecodeAtReadsInvalidBytesOneAtATime)
{
    std::string const text = "a\xE0\xA0\xE4\xB8\xAD\xFF";
    std::size_t i = 0;
    EXPECT_EQ(utf8::decode_at(text, i), U'a');
    EXPECT_EQ(utf8::decode_at(text, i), U'\uFFFD');
    EXPECT_EQ(i, 2u);
    EXPECT_EQ(utf8::decode_at(text, i), U'\uFFFD');
    EXPECT_EQ(i, 3u);
    EXPECT_EQ(utf8::decode_at(text, i), U'\u4E2D');
    EXPECT_EQ(utf8::decode_at(text, i), U'\uFFFD');
    EXPECT_EQ(i, text.size());
}

}
