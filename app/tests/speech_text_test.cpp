// labels: unit
#include "speech_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "config.h"

namespace {

// Each row is checked on its own and its name is printed on failure, so a broken rule points
// straight at its case.
TEST(CleanForSpeech, MarkdownBecomesOneLineOfPlainText)
{
    struct Case {
        char const* name;
        std::string input;
        std::string expected;
    };
    // In these cases a "<" opens a tag only before an ASCII letter, "/", "!" or "?", so "3 < 5",
    // "<3", "<-" and "<é" stay as written. A link target ends at the first ")": "[a](b(c)d) e"
    // keeps the link text "a", then "d) e" follows as plain text, giving "ad) e". A number marker
    // needs digits, a dot and a space, so "1." and "1.5. x" stay.
    Case const cases[] = {
        { "emphasis and code marks", "a **bold** and *soft* and `code` word", "a bold and soft and code word" },
        { "heading, blank line, paragraph", "# Title\n\nSome text", "Title Some text" },
        { "heading of hashes only is a break", "###\nx", "x" },
        { "hash tag loses its hash", "#tag", "tag" },
        { "heading trimmed after the hashes", "##   Title  ", "Title" },
        { "bullets and numbers", "- one\n- two\n3. three", "one two three" },
        { "no bullet without its space", "-one", "-one" },
        { "plus is no bullet", "+ one", "+ one" },
        { "asterisk bullet", "* item", "item" },
        { "bullet removed once", "- - x", "- x" },
        { "number after a bullet", "- 1. x", "x" },
        { "fenced block", "```rust\nlet x = 1;\n```\nafter", "after" },
        { "unclosed fence drops the rest", "before\n```\ncode\nmore", "before" },
        { "unclosed fence from the first line", "```\ncode", "" },
        { "fence after trimming", "  ```  \ncode\n```\nafter", "after" },
        { "link", "See [the guide](guide.md) now", "See the guide now" },
        { "bracket without target", "[note] here", "[note] here" },
        { "bracket never closed", "[open bracket", "[open bracket" },
        { "image", "![logo](logo.png)", "!logo" },
        { "link text is literal", "[*kept*] and [`x`](y)", "[*kept*] and `x`" },
        { "link target to end of line", "a [b](c d", "a b" },
        { "target ends at first parenthesis", "[a](b(c)d) e", "ad) e" },
        { "bracket at line end", "x [y]", "x [y]" },
        { "character after bracket processed", "[a]*b*", "[a]b" },
        { "tag", "a <b>bold</b> c", "a bold c" },
        { "unclosed tag eats the line", "x <y and more\nnext", "x next" },
        { "less-than between numbers", "Remember that 3 < 5 holds, and that 7 > 2 holds too.",
            "Remember that 3 < 5 holds, and that 7 > 2 holds too." },
        { "less-than before a space", "x < y and more\nnext", "x < y and more next" },
        { "less-than before a digit", "<3 you", "<3 you" },
        { "less-than at the line end", "a <\nb", "a < b" },
        { "doubled less-than", "a << b", "a << b" },
        { "arrow", "a <- b <= c <> d", "a <- b <= c <> d" },
        { "less-than before a non-ASCII letter", "<\xC3\xA9t\xC3\xA9> x", "<\xC3\xA9t\xC3\xA9> x" },
        { "less-than before a tag", "1 <<b>2</b>", "1 <2" },
        { "closing tag", "a</p> b", "a b" },
        { "comment", "a <!-- note --> b", "a b" },
        { "processing instruction", "<?xml version=\"1.0\"?>text", "text" },
        { "upper-case tag", "a <BR> b", "a b" },
        { "year number", "2024. A year", "A year" },
        { "decimal is no number", "1.5. x", "1.5. x" },
        { "letter before the dot", "Q3. Plan", "Q3. Plan" },
        { "number needs three bytes", "1.", "1." },
        { "number without text", "12. ", "12." },
        { "crlf lines", "first\r\nsecond", "first second" },
        { "tab survives", "a\tb", "a\tb" },
        { "spaces collapse", "a  b", "a b" },
        { "no-break space survives", "a\xC2\xA0" "b", "a\xC2\xA0" "b" },
        { "lone carriage return inside survives", "a\rb", "a\rb" },
        { "only white space", "  \n \n\n  ", "" },
        { "only stars", "***", "" },
        { "empty", "", "" },
        { "unicode white space trimmed", "\xE3\x80\x80word\xE2\x80\x83", "word" },
        { "inline result trimmed", "a\t**\n**\tb", "a b" },
        { "separator even for empty inline result", "a\n**\nb", "a b" },
        { "underscores and quotes pass", "_x_ ~y~ > q | t | --- &amp;", "_x_ ~y~ > q | t | --- &amp;" },
        { "trailing line feed opens no line", "a\n", "a" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(clean_for_speech(c.input), c.expected) << c.name;
}

// These inputs check that bytes which are not valid UTF-8 are neither rejected nor dropped.
TEST(CleanForSpeech, InvalidUtf8PassesThroughWithoutFailing)
{
    // The direct channel hands over whatever bytes it receives. Invalid
    // bytes are kept as they are and count as no white space.
    struct Case {
        char const* name;
        std::string input;
        std::string expected;
    };
    // In "a\n\xE0\xA0" the truncated sequence is not white space, so it survives trimming, forms a
    // line of its own and is joined to "a" by one space.
    Case const cases[] = {
        { "truncated sequence on its own line", "a\n\xE0\xA0", "a \xE0\xA0" },
        { "truncated sequence at a line end", "# Title \xE0\xA0\nnext", "Title \xE0\xA0 next" },
        { "truncated sequence at a line start", "\xE0\xA0 x", "\xE0\xA0 x" },
        { "stray bytes inside markup", "**\xFF** [\x80](y) \xC2", "\xFF \x80 \xC2" },
        { "lead byte at the very end", "word \xF0\x9F\x98", "word \xF0\x9F\x98" },
    };
    for (auto const& c : cases) {
        // Declared outside the macro so that the comparison below still runs; if the call throws,
        // cleaned stays empty and that comparison fails as well.
        std::string cleaned;
        EXPECT_NO_THROW(cleaned = clean_for_speech(c.input)) << c.name;
        EXPECT_EQ(cleaned, c.expected) << c.name;
    }
}

// strip_inline_markup works on one line and leaves trimming to its caller. "<b" with no ">" is a
// tag that runs to the line end, so nothing remains of it, while " < " stays because a space
// follows the "<".
TEST(CleanForSpeech, StripInlineMarkupKeepsLineWhiteSpace)
{
    EXPECT_EQ(strip_inline_markup("  *a*  "), "  a  ");
    EXPECT_EQ(strip_inline_markup("<b"), "");
    EXPECT_EQ(strip_inline_markup(" < "), " < ");
}

// Builds about 1 MiB of input, 1u << 20 being 1048576 bytes, to check that size alone changes
// neither the result nor its rules.
TEST(CleanForSpeech, LargeTextCleansInOnePass)
{
    std::string block = "## Section\n\nSome **bold** text with a [link](http://x.y/z) and `code`.\n"
                        "- item one\n- item two\n12. numbered\n```cpp\nint x = 0;\n```\n";
    std::string text;
    while (text.size() < (1u << 20))
        text += block;
    std::string cleaned = clean_for_speech(text);
    EXPECT_LE(cleaned.size(), text.size());
    // The first block gives "Section ... numbered". The next block's heading then follows after a
    // single space, so blocks are joined across the closed fence with one space.
    EXPECT_TRUE(cleaned.starts_with("Section Some bold text with a link and code. item one item two numbered Section"));
    EXPECT_EQ(cleaned.find("int x"), std::string::npos);
    // No double space anywhere shows that the blank lines and dropped fences between blocks
    // collapse into one separator.
    EXPECT_EQ(cleaned.find("  "), std::string::npos);

    // A single 1 MB line full of markup.
    std::string line;
    while (line.size() < (1u << 20))
        line += "*a* [b](c) <d> `e` ";
    // Each repetition "*a* [b](c) <d> `e` " cleans to "a b e ": the tag vanishes and the spaces
    // around it collapse. Twelve bytes cover exactly two repetitions.
    EXPECT_EQ(clean_for_speech(line).substr(0, 12), "a b e a b e ");
}

// The dash is three bytes in UTF-8, which is why the length check in the key test expects 63.
constexpr char const* missing_key_status = "No API key \xE2\x80\x94 set api_key in config.toml or ELEVENLABS_API_KEY";

// Gives every field speak_item may touch a recognisable earlier value. That means no key, display
// "previous", status "Ready" and a running pause, so each test can tell which fields a call
// changed.
SpeechContext context_without_key()
{
    SpeechContext ctx = make_speech_context(Config {}, "Ready");
    ctx.api_key.reset();
    ctx.display_text->with_locked([](std::string& s) { s = "previous"; });
    ctx.paused->store(true);
    // The pause needs both the flag and a start instant; pause_cleared below checks that both are
    // reset.
    ctx.pause_started->with_locked([](std::optional<Instant>& s) { s = Clock::now(); });
    return ctx;
}

SpeechItem item(std::string text)
{
    // Every test item is a clipboard item stamped now; the source and time do not affect cleaning.
    return SpeechItem { std::move(text), Clock::now(), ItemSource::Clipboard };
}

std::string read(SharedText const& text)
{
    // Returns a copy taken under the lock, so the caller never holds a reference into the guarded
    // string.
    return text->with_locked([](std::string& s) { return s; });
}

bool pause_cleared(SpeechContext const& ctx)
{
    // A pause counts as ended only if the flag is false and no start instant remains.
    return !ctx.paused->load() && !ctx.pause_started->with_locked([](std::optional<Instant>& s) { return s.has_value(); });
}

// Throws from inside with_locked and swallows the exception. This leaves the guard in the state
// that the abandoned-lock test expects to surface as PoisonedLock on the next locked access.
template<typename T>
void poison(Guarded<T>& guarded)
{
    try {
        guarded.with_locked([](T&) { throw std::runtime_error("holder failed"); });
    } catch (std::runtime_error const&) {
    }
}

// Without a key the cleaned text still reaches the display. The status names the missing key,
// nothing is marked speaking and the generation counter stays at 0.
TEST(SpeakItem, WithoutKeyShowsTextAndReportsMissingKey)
{
    SpeechContext ctx = context_without_key();
    SpeakItemHandler handler;
    handler.handle(item("# Hello\n**world**"), ctx);

    EXPECT_TRUE(pause_cleared(ctx));
    EXPECT_EQ(read(ctx.display_text), "Hello world");
    EXPECT_EQ(read(ctx.status_text), missing_key_status);
    EXPECT_EQ(std::string(missing_key_status).size(), 63u);
    EXPECT_FALSE(ctx.speaking->load());
    EXPECT_EQ(ctx.generation->load(), 0u);
}

TEST(SpeakItem, EmptyCleanResultOnlyEndsThePause)
{
    // Each input cleans to "": empty, white space only, stars only, and an unclosed fence from the
    // first line. Only the pause is ended; the display and status keep their earlier values.
    for (char const* text : { "", "  \n\n ", "***", "```\nonly code" }) {
        SpeechContext ctx = context_without_key();
        speak_item(item(text), ctx);
        EXPECT_TRUE(pause_cleared(ctx)) << text;
        EXPECT_EQ(read(ctx.display_text), "previous") << text;
        EXPECT_EQ(read(ctx.status_text), "Ready") << text;
        EXPECT_FALSE(ctx.speaking->load()) << text;
    }
}

// Poisoning one lock at a time shows the order of steps. The paused flag is false in every case,
// even when pause_started is poisoned, so it is stored before that lock is taken. The display is
// set before the status, so with only the status poisoned the display already reads "text".
TEST(SpeakItem, AbandonedLockFailsTheHandlerAtThatStep)
{
    struct Case {
        char const* lock;
        void (*poison_lock)(SpeechContext&);
        bool display_set;
    };
    Case const cases[] = {
        { "pause_started", [](SpeechContext& c) { poison(*c.pause_started); }, false },
        { "display_text", [](SpeechContext& c) { poison(*c.display_text); }, false },
        { "status_text", [](SpeechContext& c) { poison(*c.status_text); }, true },
    };
    for (auto const& c : cases) {
        SpeechContext ctx = context_without_key();
        c.poison_lock(ctx);
        EXPECT_THROW(speak_item(item("text"), ctx), PoisonedLock) << c.lock;
        EXPECT_FALSE(ctx.paused->load()) << c.lock;
        EXPECT_EQ(read(ctx.display_text), c.display_set ? "text" : "previous") << c.lock;
        // The status is never written in any case, because the status lock comes last or the call
        // throws earlier.
        EXPECT_EQ(read(ctx.status_text), "Ready") << c.lock;
    }
}

}
