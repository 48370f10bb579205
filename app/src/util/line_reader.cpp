/*
 * Splits streamed text into lines while bounding memory: feed hands on each completed line and
 * keeps only the unfinished tail, finish flushes that tail, and once a line overflows the limit
 * every later call returns false.
 */
#include "util/line_reader.h"

#include <algorithm>

bool LineReader::feed(std::string_view piece, Handler const& on_line)
{
    if (m_overflowed)
        return false;
    m_pending.append(piece);
    std::size_t start = 0;
    // The search resumes at m_searched, skipping tail bytes already scanned in earlier pieces.
    for (std::size_t end; (end = m_pending.find('\n', std::max(start, m_searched))) != std::string::npos;
         start = end + 1) {
        std::string_view line(m_pending.data() + start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.size() > m_max_line_bytes) {
            m_overflowed = true;
            return false;
        }
        if (!on_line(line))
            return false;
    }
    m_pending.erase(0, start);
    m_searched = m_pending.size();
    // An unfinished line already beyond the limit can only grow; one byte
    // more is allowed while it ends in a carriage return that its line feed
    // would take away.
    std::size_t const allowed = m_pending.ends_with('\r') && m_max_line_bytes != std::numeric_limits<std::size_t>::max()
        ? m_max_line_bytes + 1
        : m_max_line_bytes;
    // Example: with a limit of 4, the tail "abcd\r" (5 bytes) is kept, while "abcde" stops the
    // reading.
    if (m_pending.size() > allowed) {
        m_overflowed = true;
        m_pending.clear();
        m_pending.shrink_to_fit();
        m_searched = 0;
        return false;
    }
    return true;
}

bool LineReader::finish(Handler const& on_line)
{
    if (m_overflowed)
        return false;
    if (m_pending.empty())
        return true;
    // Moving the tail out leaves the reader empty, so a second finish returns true.
    std::string last = std::move(m_pending);
    m_pending.clear();
    m_searched = 0;
    if (last.size() > m_max_line_bytes) {
        m_overflowed = true;
        return false;
    }
    return on_line(last);
}
