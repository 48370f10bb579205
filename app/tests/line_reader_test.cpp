// labels: unit
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/line_reader.h"

namespace {

// Feeds the pieces in order through one reader, expecting every feed and the final finish to
// succeed; finish is what hands over a last line that has no line feed.
std::vector<std::string> read_lines(std::vector<std::string> const& pieces)
{
    std::vector<std::string> lines;
    LineReader reader;
    // Returning true keeps the reader going; a false return stops it, as HandlerStopsTheReading
    // checks.
    auto collect = [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    for (auto const& piece : pieces)
        EXPECT_TRUE(reader.feed(piece, collect));
    EXPECT_TRUE(reader.finish(collect));
    return lines;
}

}

TEST(LineReader, CutsLinesWhereverThePiecesEnd)
{
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    };
    // Pieces may split a line anywhere, even between CR and LF: { "a\r", "\nb" } still gives "a"
    // and "b", so a CR at the end of a piece can only be judged once the next byte arrives.
    Case const cases[] = {
        { {}, {} },
        { { "" }, {} },
        { { "a\nb\n" }, { "a", "b" } },
        { { "a", "b\n", "c" }, { "ab", "c" } },
        // One carriage return before the line feed goes with it; others stay.
        { { "a\r\n", "b\r\r\n", "\r\n" }, { "a", "b\r", "" } },
        { { "a\r", "\nb" }, { "a", "b" } },
        // A carriage return without a line feed ends nothing.
        { { "a\rb\n" }, { "a\rb" } },
        // The last line without a line feed keeps its carriage return.
        { { "a\nb\r" }, { "a", "b\r" } },
        { { "\n", "\n\n" }, { "", "", "" } },
        { { "data: {\"x\":", "1}\n\nevent: ping\n" }, { "data: {\"x\":1}", "", "event: ping" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_lines(c.pieces), c.lines);
}

TEST(LineReader, LongLineInManyPieces)
{
    // Ten thousand 100-byte pieces make one 1,000,000-byte line before the line feed in the last
    // piece, and a reader built without a limit must accept it.
    std::vector<std::string> pieces(10'000, std::string(100, 'x'));
    pieces.back() += "\ny";
    auto lines = read_lines(pieces);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(1'000'000, 'x'));
    EXPECT_EQ(lines[1], "y");
}

TEST(LineReader, HandlerStopsTheReading)
{
    LineReader reader;
    std::vector<std::string> lines;
    auto until_stop = [&](std::string_view line) {
        lines.emplace_back(line);
        return line != "stop";
    };
    // The handler's false on "stop" ends the feed at once, so "b" is never handed over.
    EXPECT_FALSE(reader.feed("a\nstop\nb\n", until_stop));
    EXPECT_EQ(lines, (std::vector<std::string> { "a", "stop" }));

    LineReader last;
    EXPECT_TRUE(last.feed("a\n", until_stop));
    EXPECT_TRUE(last.feed("sto", until_stop));
    // No line feed follows "stop", so only finish hands it over, and finish's false comes from the
    // handler.
    EXPECT_FALSE(last.feed("p", until_stop) && last.finish(until_stop));
}

TEST(LineReader, LineLongerThanTheLimitStopsTheReading)
{
    struct Case {
        char const* name;
        std::vector<std::string> pieces;
        bool finish; // the body ends after the pieces
        std::vector<std::string> lines;
        bool overflowed;
    };
    // A limit of 4 bytes, counted as the line is handed on.
    Case const cases[] = {
        { "at the limit", { "abcd\nefgh" }, true, { "abcd", "efgh" }, false },
        { "at the limit with CRLF, CR apart", { "abcd\r", "\nx\n" }, true, { "abcd", "x" }, false },
        { "one over in one piece", { "ab\nabcde\nz\n" }, true, { "ab" }, true },
        { "one over across pieces, never ended", { "ab", "cd", "e" }, false, {}, true },
        { "CR at the limit is no line end", { "abcd\rx" }, false, {}, true },
        { "last line over the limit", { "a\nabcd\r" }, true, { "a" }, true },
        { "last line at the limit", { "a\nabcd" }, true, { "a", "abcd" }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // With a limit of 4, a 4-byte line passes, and a CRLF's CR does not count even when it
        // comes in its own piece. A CR without an LF is content, so a final "abcd\r" is 5 bytes
        // and overflows.
        LineReader reader(4);
        std::vector<std::string> lines;
        auto collect = [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        };
        bool going = true;
        // Once a feed has returned false, the && stops any further piece from being fed.
        for (auto const& piece : c.pieces)
            going = going && reader.feed(piece, collect);
        if (c.finish && going)
            going = reader.finish(collect);
        // Overflow also makes feed or finish return false; overflowed() tells it apart from a
        // handler's stop.
        EXPECT_EQ(going, !c.overflowed);
        EXPECT_EQ(reader.overflowed(), c.overflowed);
        EXPECT_EQ(lines, c.lines);
        // Once over, nothing more is read.
        if (c.overflowed) {
            // An overflowed reader refuses later input, even a short complete line, and hands
            // nothing over.
            EXPECT_FALSE(reader.feed("ok\n", collect));
            EXPECT_EQ(lines, c.lines);
        }
    }
}
