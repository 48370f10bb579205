#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

// Cuts a body that arrives in pieces into lines: each line without its line
// feed and one carriage return directly before it.
class LineReader {
public:
    // Receives one line; returning false stops the reading.
    using Handler = std::function<bool(std::string_view line)>;

    // A line longer than `max_line_bytes` (counted as it would be handed on)
    // stops the reading: it is never handed on, and never held whole, so a
    // peer that sends no line feed costs no more than the limit.
    explicit LineReader(std::size_t max_line_bytes = std::numeric_limits<std::size_t>::max())
        : m_max_line_bytes(max_line_bytes)
    {
    }

    // Adds the next piece of the body and hands every line it completes to
    // `on_line`. False when the handler stopped the reading or a line was
    // too long (see overflowed).
    bool feed(std::string_view piece, Handler const& on_line);

    // The body ended: a last line without a line feed still counts. False
    // when the handler stopped the reading or that line was too long.
    bool finish(Handler const& on_line);

    // Whether the reading stopped because a line was longer than the limit.
    bool overflowed() const { return m_overflowed; }

private:
    // Bytes of a line not yet ended.
    std::string m_pending;
    // How far m_pending is known to hold no line feed, so that a long line
    // arriving in many pieces is searched once, not once per piece.
    std::size_t m_searched { 0 };
    std::size_t m_max_line_bytes;
    bool m_overflowed { false };
};
