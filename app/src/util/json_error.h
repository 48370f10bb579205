#pragma once

#include <string>
#include <string_view>

// nlohmann prefixes its descriptions with an internal tag
// ("[json.exception.parse_error.101] "); the rest reads on its own.
inline std::string json_error_text(char const* what)
{
    std::string_view text(what);
    if (text.starts_with('[')) {
        auto end = text.find("] ");
        if (end != std::string_view::npos)
            text.remove_prefix(end + 2);
    }
    return std::string(text);
}
