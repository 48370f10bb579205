#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Cuts a body that arrives in pieces into lines: each line without its line
// feed and one carriage return directly before it.
class LineReader {
public:
    // Receives one line; returning false stops the reading.
    using Handler = std::function<bool(std::string_view line)>;

    // Adds the next piece of the body and hands every line it completes to
    // `on_line`. False when the handler stopped the reading.
    bool feed(std::string_view piece, Handler const& on_line);

    // The body ended: a last line without a line feed still counts. False
    // when the handler stopped the reading.
    bool finish(Handler const& on_line);

private:
    // Bytes of a line not yet ended.
    std::string m_pending;
    // How far m_pending is known to hold no line feed, so that a long line
    // arriving in many pieces is searched once, not once per piece.
    std::size_t m_searched { 0 };
};
