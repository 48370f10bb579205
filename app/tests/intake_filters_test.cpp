// labels: unit
#include "intake_filters.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "util/unicode_case.h"
#include "util/utf8.h"

namespace {

TEST(RepairCp437Mojibake, Cases)
{
    struct Case {
        char const* name;
        std::string input;
        std::string expected;
    };
    Case const cases[] = {
        { "e acute", "caf\u251C\u2310 au lait", "caf\u00E9 au lait" },
        { "em dash", "a \u0393\u00C7\u00F6 b", "a \u2014 b" },
        { "right single quote", "it\u0393\u00C7\u00D6s", "it\u2019s" },
        { "double quotes", "\u0393\u00C7\u00A3x\u0393\u00C7\u00A5", "\u201Cx\u201D" },
        { "lead at end", "\u251C", "\u251C" },
        { "lead before ascii", "\u251Ca", "\u251Ca" },
        { "lead before a non-continuation", "\u0393\u255F", "\u0393\u255F" },
        { "truncated three-byte run", "\u0393\u00C7", "\u0393\u00C7" },
        { "ordinary text can change", "\u251C\u00E4", "\u00C4" },
        { "sharp s is not in the table", "\u00DF\u00C7\u00C7", "\u00DF\u00C7\u00C7" },
        { "beta opens three bytes", "\u03B2\u2555\u00DC", "\u1E1A" }, // E1 B8 9A
        { "overlong", "\u03B1\u00C7\u00C7", "\u03B1\u00C7\u00C7" },
        { "surrogate", "\u03C6\u00E1\u00C7", "\u03C6\u00E1\u00C7" }, // ED A0 80
        { "byte above F4", "\u2321\u00C7\u00C7\u00C7", "\u2321\u00C7\u00C7\u00C7" }, // F5 80 80 80
        { "above U+10FFFF", "\u2320\u00C9\u00C7\u00C7", "\u2320\u00C9\u00C7\u00C7" }, // F4 90 80 80
        { "highest code point", "\u2320\u00C5\u2510\u2510", "\U0010FFFF" }, // F4 8F BF BF
        { "lead byte F8", "\u00B0\u00C7\u00C7\u00C7", "\u00B0\u00C7\u00C7\u00C7" },
        { "two-byte overlong", "\u2514\u00C7", "\u2514\u00C7" }, // C0 80
        { "four bytes", "\u2261\u0192\u00FF\u00C7", "\U0001F600" }, // F0 9F 98 80
        { "continuation only", "\u00C7\u00FC", "\u00C7\u00FC" },
        { "windows-1252 mojibake untouched", "it\u00E2\u20AC\u2122s", "it\u00E2\u20AC\u2122s" },
        { "failed attempt then success", "\u251C\u251C\u2310", "\u251C\u00E9" },
        { "ascii", "plain text", "plain text" },
        { "empty", "", "" },
        { "unrelated non-ascii", "\u65E5\u672C \u00FCber", "\u65E5\u672C \u00FCber" },
    };
    for (auto const& c : cases) {
        std::string out = repair_cp437_mojibake(c.input);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_LE(out.size(), c.input.size()) << c.name;
    }
}

TEST(RepairCp437Mojibake, UndoesEveryEncodedCharacter)
{
    // Encode a sample of characters as UTF-8, show each byte as code page
    // 437, and check the repair brings the original back.
    for (char32_t c : { U'\u00E9', U'\u00E8', U'\u00FC', U'\u2014', U'\u20AC', U'\u4E2D', U'\U0001F600', U'\u00C4' }) {
        std::string encoded;
        utf8::append_code_point(encoded, c);
        std::string mojibake;
        for (char b : encoded)
            utf8::append_code_point(mojibake, CP437_HIGH[static_cast<unsigned char>(b) - 0x80]);
        EXPECT_EQ(repair_cp437_mojibake("x" + mojibake + "y"), "x" + encoded + "y") << static_cast<std::uint32_t>(c);
    }
}

TEST(LooksLikeSecret, Cases)
{
    struct Case {
        char const* name;
        std::string input;
        bool secret;
    };
    Case const cases[] = {
        { "ai key", "sk-abc", true },
        { "stripe live", "sk_live_abc", true },
        { "stripe test", "sk_test_abc", true },
        { "github classic", "ghp_x", true },
        { "github oauth", "gho_x", true },
        { "github user", "ghu_x", true },
        { "github server", "ghs_x", true },
        { "github fine-grained", "github_pat_x", true },
        { "aws", "AKIA x", true },
        { "slack", "xoxb x", true },
        { "jwt", "eyJ x", true },
        { "prefix alone", "sk-", true },
        { "prefix needs all its bytes", "sk", false },
        { "aws prefix is case-sensitive", "akia x", false },
        { "slack prefix is case-sensitive", "XOX x", false },
        { "lower-case aws caught by assignment", "akiaabcdef=", true },
        { "prefix after white space", " \t\nghp_x \n", true },
        { "prefix not at start", "my ghp_x", false },
        { "bearer in prose", "Use the Bearer scheme", true },
        { "bearer needs its space", "bearers", false },
        { "authorization header", "AUTHORIZATION: x", true },
        { "authorization with space", "authorization : x", true },
        { "api_key", "set API_KEY=1 here", true },
        { "api-key", "Api-Key: x", true },
        { "apikey", "apikey: x", true },
        { "password in prose", "never type password= in chat", true },
        { "passwd", "passwd=", true },
        { "secret", "x secret=y", true },
        { "token", "a token= b", true },
        { "pem", "-----BEGIN PRIVATE KEY-----", true },
        { "kelvin sign lowers to k", "api_\u212Aey=", true },
        { "keyword-free prose", "The password is in the vault", false },
        { "assignment of 11 bytes", "abcde=12345", true },
        { "assignment of 10 bytes", "abcd=12345", false },
        { "assignment lines joined by line feeds", "a=1\nb=2\nc=3", true },
        { "assignment with a space", "abcde = 12345", false },
        { "assignment length counts after trim", "  abcd=12345  ", false },
        { "tab is no space", "abcde\t=12345", true },
        { "32 distinct bytes give exactly 5 bits",
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef", false },
        { "33 distinct bytes pass", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg", true },
        { "hex never passes", "0123456789abcdef0123456789abcdef0123456789abcdef", false },
        { "20 bytes never reach entropy", "ABCDEFGHIJKLMNOPQRST", false },
        { "high entropy with a space", "ABCDEFGHIJKLMNOPQRST UVWXYZabcdefghijklm", false },
        // Chinese prose has no U+0020, and its bytes (three per character)
        // spread well past 5 bits; the entropy step judges ASCII text only.
        { "chinese paragraph",
            "\u4EBA\u5DE5\u667A\u80FD\u6B63\u5728\u6539\u53D8\u6211\u4EEC\u7684\u751F\u6D3B\u65B9\u5F0F\u3002"
            "\u4ECE\u667A\u80FD\u624B\u673A\u5230\u81EA\u52A8\u9A7E\u9A76\u6C7D\u8F66\uFF0C\u4ECE\u533B\u7597"
            "\u8BCA\u65AD\u5230\u91D1\u878D\u5206\u6790\uFF0C\u8FD9\u9879\u6280\u672F\u5DF2\u7ECF\u6E17\u900F"
            "\u5230\u793E\u4F1A\u7684\u5404\u4E2A\u89D2\u843D\u3002\u7136\u800C\uFF0C\u968F\u7740\u6280\u672F"
            "\u7684\u5FEB\u901F\u53D1\u5C55\uFF0C\u4EBA\u4EEC\u4E5F\u5F00\u59CB\u5173\u6CE8\u9690\u79C1\u4FDD"
            "\u62A4\u3001\u5C31\u4E1A\u53D8\u5316\u4EE5\u53CA\u4F26\u7406\u95EE\u9898\u3002\u6211\u4EEC\u9700"
            "\u8981\u5728\u63A8\u52A8\u521B\u65B0\u7684\u540C\u65F6\uFF0C\u5EFA\u7ACB\u5B8C\u5584\u7684\u6CD5"
            "\u5F8B\u6CD5\u89C4\uFF0C\u786E\u4FDD\u6280\u672F\u9020\u798F\u5168\u4EBA\u7C7B\u3002",
            false },
        { "high entropy next to one non-ascii character", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg\u00E9", false },
        { "chinese prose still caught by a keyword", "\u8FD9\u662Fpassword=\u4E00\u4E2A", true },
        // Every White_Space character is trimmed before the tests, the
        // no-break space and the ideographic space included.
        { "prefix between non-ascii white space", "\u00A0ghp_x\u3000", true },
        { "high entropy between non-ascii white space", "\u3000ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg\u00A0", true },
        { "assignment length counts after a non-ascii trim", "\u00A0abcd=12345\u3000", false },
        { "assignment between non-ascii white space", "\u3000abcde=12345\u00A0", true },
        { "no-break space inside is no space", "abcde\u00A0=12345", true },
        { "white space only", " \t\n\u3000", false },
        { "empty", "", false },
        { "ordinary sentence", "Hello there, how are you today?", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(looks_like_secret(c.input), c.secret) << c.name;
}

TEST(LooksLikeSecret, KeywordsMatchTheFullLowerCaseForm)
{
    // The filter searches ASCII text in place and lowers other text only
    // when it must; either way it has to agree with searching the ICU
    // lower-case form. Texts hold a space, so only the prefixes and the
    // keywords decide, and start with "x", so no prefix matches.
    std::string_view const keywords[] = { "bearer ", "authorization:", "authorization :", "api_key=", "api-key:",
        "apikey:", "password=", "passwd=", "secret=", "token=", "-----begin" };
    auto reference = [&](std::string const& text) {
        std::string lowered = unicode_case::to_lower(utf8::trim(text));
        for (auto k : keywords) {
            if (lowered.find(k) != std::string::npos)
                return true;
        }
        return false;
    };

    std::string const pieces[] = { "PASS", "word=", "pass", "Bearer", " ", "b", "API_", "\u212A", "K", "ey=",
        "\u0130", "\u00E9", "\u03A3", "\u2014", "-----", "BEGIN", "to", "ken=", "Authori", "zation", ":", "apik",
        "\u00C9T\u00C9", "s\u212Aret", "secret", "=" };
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 8);
    int secrets = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = "x ";
        for (int k = length(random); k > 0; --k)
            text += pieces[pick(random)];
        bool expected = reference(text);
        secrets += expected;
        ASSERT_EQ(looks_like_secret(text), expected) << text;
    }
    EXPECT_GT(secrets, 100);

    // More distinct characters than the filter checks one by one.
    std::string many = "x ";
    for (char32_t c = 0x3B1; c < 0x3B1 + 40; ++c)
        many += std::string { static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)) };
    EXPECT_FALSE(looks_like_secret(many + " token"));
    EXPECT_TRUE(looks_like_secret(many + " TO\u212AEN= x"));
    EXPECT_TRUE(looks_like_secret(many + " token= x"));
}

}
