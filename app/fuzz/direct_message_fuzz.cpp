// A direct-channel message gives its text without failing: the text of a
// well-formed DirectMessage, or else the whole message untouched. Whatever
// the message, the text that goes on to the queue is valid UTF-8.
//
// The listener only reads messages that are valid UTF-8, so only those are
// handed on.

#include <nlohmann/json.hpp>

#include "direct_channel.h"
#include "fuzz_support.h"
#include "intake_filters.h"

namespace {

using json = nlohmann::json;

// Whether the message is one JSON object (JSON white space around it)
// whose `text` is a string and whose `session` and `source` are each a
// string or null, none of the three given twice; its text when it is.
std::optional<std::string> reference_message(std::string_view message)
{
    int repeated = 0;
    std::vector<std::string> keys;
    json parsed = json::parse(
        message,
        [&](int depth, json::parse_event_t event, json& value) {
            if (depth == 1 && event == json::parse_event_t::key) {
                auto name = value.get<std::string>();
                if (name == "text" || name == "session" || name == "source") {
                    for (auto const& seen : keys)
                        repeated += seen == name;
                    keys.push_back(name);
                }
            }
            return true;
        },
        false);
    if (parsed.is_discarded() || !parsed.is_object() || repeated > 0)
        return std::nullopt;
    auto text = parsed.find("text");
    if (text == parsed.end() || !text->is_string())
        return std::nullopt;
    for (char const* name : { "session", "source" }) {
        auto field = parsed.find(name);
        if (field != parsed.end() && !field->is_string() && !field->is_null())
            return std::nullopt;
    }
    return text->get<std::string>();
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view message = fuzz::bytes(data, size);
    auto parsed = parse_direct_message(message);
    if (!fuzz::is_valid_utf8(message))
        return 0;

    auto expected = reference_message(message);
    fuzz::check(parsed.has_value() == expected.has_value(), "the message was read differently from a plain JSON reading");
    if (parsed)
        fuzz::check(parsed->text == *expected, "the message's text differs from a plain JSON reading");

    std::string text = direct_message_text(message);
    std::string_view trimmed = fuzz::trim(message);
    std::string_view after_space = message.substr(static_cast<std::size_t>(trimmed.data() - message.data()));
    bool braced = !after_space.empty() && after_space.front() == '{';
    if (braced && parsed)
        fuzz::check(text == parsed->text, "a DirectMessage did not give its text");
    else
        fuzz::check(text == message, "a plain message was not taken whole");
    fuzz::check(fuzz::is_valid_utf8(text), "the message's text is not valid UTF-8");

    std::string repaired = repair_cp437_mojibake(text);
    fuzz::check(fuzz::is_valid_utf8(repaired), "the repaired text is not valid UTF-8");
    return 0;
}
