#include "util/line_reader.h"

#include <algorithm>

bool LineReader::feed(std::string_view piece, Handler const& on_line)
{
    m_pending.append(piece);
    std::size_t start = 0;
    for (std::size_t end; (end = m_pending.find('\n', std::max(start, m_searched))) != std::string::npos;
         start = end + 1) {
        std::string_view line(m_pending.data() + start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!on_line(line))
            return false;
    }
    m_pending.erase(0, start);
    m_searched = m_pending.size();
    return true;
}

bool LineReader::finish(Handler const& on_line)
{
    if (m_pending.empty())
        return true;
    std::string last = std::move(m_pending);
    m_pending.clear();
    m_searched = 0;
    return on_line(last);
}
