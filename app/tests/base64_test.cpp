// labels: unit
#include <string>

#include <gtest/gtest.h>

#include "util/base64.h"

// Each case is checked both ways: encoding the bytes must give exactly the text, and decoding the
// text must give the bytes back.
TEST(Base64, EncodeDecodeRoundTrip)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    // RFC 4648 test vectors plus bytes that use "+" and "/".
    Case const cases[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
        { std::string("\xfb\xff\xbf", 3), "+/+/" },
        { std::string("\x00\x00", 2), "AAA=" },
    };
    // ASSERT ends the test at the first text that fails to decode, so the dereference below only
    // runs on a value.
    for (auto const& c : cases) {
        EXPECT_EQ(base64::encode(c.bytes), c.text);
        auto decoded = base64::decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.bytes);
    }

    // 768 bytes, a multiple of 3, so the encoding has no padding; because 7 is odd, the low eight
    // bits of i * 7 take every byte value in each run of 256.
    std::string all;
    for (int i = 0; i < 256 * 3; ++i)
        all += static_cast<char>(i * 7);
    // value() throws if decoding fails, which gtest reports as a failure of this test.
    EXPECT_EQ(base64::decode(base64::encode(all)).value(), all);
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText)
{
    struct Case {
        char const* text;
        char const* error;
    };
    // Every text must be refused with this exact message, naming the offending byte and offset, so
    // the wording itself is tested.
    Case const cases[] = {
        { "Zm9v-A==", "invalid byte 45 at offset 4" },
        { "Zm9v_A==", "invalid byte 95 at offset 4" },
        { "Zm9v\nYmFy", "invalid byte 10 at offset 4" },
        { " Zm9v", "invalid byte 32 at offset 0" },
        { "Zm9vYmFy ", "invalid byte 32 at offset 8" },
        { "Zm9=v", "misplaced padding at offset 3" },
        { "Zg=a", "misplaced padding at offset 2" },
        { "Z===", "misplaced padding at offset 1" },
        { "====", "misplaced padding at offset 0" },
        { "Zm9vYg=", "invalid length 7 (not a multiple of 4)" },
        { "Zm9vYg", "invalid length 6 (not a multiple of 4)" },
        { "Zm9vY", "invalid length 5 (not a multiple of 4)" },
        { "Zg", "invalid length 2 (not a multiple of 4)" },
        { "=", "invalid length 1 (not a multiple of 4)" },
        { "Zh==", "non-zero trailing bits at offset 1" },
        { "Zm9=", "non-zero trailing bits at offset 2" },
    };
    for (auto const& c : cases) {
        auto decoded = base64::decode(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}
