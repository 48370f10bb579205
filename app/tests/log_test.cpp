// labels: unit
#include <string>

#include <gtest/gtest.h>

#include "util/log.h"

namespace {

TEST(OneLine, EscapesControlCharactersOnly)
{
    struct Case {
        char const* name;
        std::string text;
        std::string shown;
    };
    Case const cases[] = {
        { "plain text stays", "Warning: plain \"text\" {x}", "Warning: plain \"text\" {x}" },
        { "line breaks become spaces", "a\r\nb\nc\rd", "a  b c d" },
        { "setting with LF and ESC", "drop\nnewest\x1b[31m", "drop newest\\u{1b}[31m" },
        { "tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\u{9}b\\u{0}c\\u{7f}" },
        { "C1 controls", "x\u0085y\u009Bz", "x\\u{85}y\\u{9b}z" },
        { "line and paragraph separators", "p\u2028q\u2029r", "p\\u{2028}q\\u{2029}r" },
        { "other scripts stay byte for byte", "caf\u00E9 \u4E2D\u6587 \U0001F600 \u00A0\u3000", "caf\u00E9 \u4E2D\u6587 \U0001F600 \u00A0\u3000" },
        { "invalid bytes become U+FFFD", "a\xFF" "b\xE0\xA0", "a\uFFFDb\uFFFD" },
        { "empty", "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(one_line(c.text), c.shown) << c.name;
}

TEST(BodyExcerpt, CutsAtOneThousandCharacters)
{
    EXPECT_EQ(body_excerpt(std::string(1000, 'a')), std::string(1000, 'a'));
    // Past 1000 characters the excerpt keeps the first 1000 and appends the ellipsis U+2026.
    EXPECT_EQ(body_excerpt(std::string(1001, 'a')), std::string(1000, 'a') + "\u2026");

    // Characters, not bytes: a thousand three-byte characters fit.
    std::string wide;
    for (int i = 0; i < 1000; ++i)
        wide += "\u4E2D";
    // A thousand three-byte characters are 3000 bytes yet still fit, which shows the limit counts
    // characters.
    EXPECT_EQ(body_excerpt(wide), wide);
    EXPECT_EQ(body_excerpt(wide + "x"), wide + "\u2026");

    // An escaped control character counts as one character of the body.
    EXPECT_EQ(body_excerpt(std::string(999, 'a') + "\x1b" + "b"), std::string(999, 'a') + "\\u{1b}\u2026");

    // A 9 MiB error page becomes a bounded single line.
    std::string page;
    while (page.size() < 9 * 1024 * 1024)
        page += "<tr><td>row</td></tr>\r\n";
    auto shown = body_excerpt(page);
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_EQ(shown.find('\r'), std::string::npos);
    // The excerpt is ASCII here, so 1000 characters are 1000 bytes, and the ellipsis adds three
    // UTF-8 bytes.
    EXPECT_EQ(shown.size(), 1000u + 3u);
    EXPECT_TRUE(shown.ends_with("\u2026"));
    // Each row's CRLF shows as two spaces, as one_line gives it.
    EXPECT_TRUE(shown.starts_with("<tr><td>row</td></tr>  <tr>"));
}

}
