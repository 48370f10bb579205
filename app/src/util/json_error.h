#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// What the JSON reader says of a text it could not read: its reason and the
// position, never any of the text's bytes. Its own description quotes what
// it last read ("...; last read: '...'", "number overflow parsing '...'"),
// and the text is a service's answer, which may hold a key the service
// echoed, broke or escaped where no search for the key finds it.
inline std::string json_parse_failure_text(nlohmann::json::exception const& e)
{
    std::string_view text(e.what());
    // nlohmann prefixes its descriptions with an internal tag
    // ("[json.exception.parse_error.101] "); the rest reads on its own.
    if (text.starts_with('[')) {
        auto end = text.find("] ");
        if (end != std::string_view::npos)
            text.remove_prefix(end + 2);
    }
    if (dynamic_cast<nlohmann::json::parse_error const*>(&e)) {
        // "parse error at line 1, column 9: syntax error while parsing value
        // - invalid literal; last read: '...'; expected ...". What comes
        // before the quote is the reader's own fixed wording; the quote is
        // the text's, and what follows it cannot be told from the text.
        auto quoted = text.find("; last read: '");
        if (quoted != std::string_view::npos)
            text = text.substr(0, quoted);
        return std::string(text);
    }
    // Other descriptions ("number overflow parsing '1e999'") quote the text
    // after their first apostrophe.
    text = text.substr(0, text.find('\''));
    while (text.ends_with(' '))
        text.remove_suffix(1);
    return std::string(text);
}
