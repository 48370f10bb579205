// The Anthropic event stream: the body is cut into the same lines however
// it arrives, and every "data: " payload is read without failing. A payload
// read as an event is JSON whose type and delta are what a plain JSON
// reading finds; a payload that is no JSON is never read as an event, and
// one that plainly is an event (no key given twice) always is.
//
// The first input byte sets the size of the pieces the body arrives in; the
// rest is the body.

#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "llm_rewriter.h"
#include "util/line_reader.h"

namespace {

using json = nlohmann::json;

std::vector<std::string> reference_lines(std::string_view body)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(body.substr(start));
            break;
        }
        std::string_view line = body.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

std::optional<std::string> text_or_none(json const* value)
{
    if (!value || value->is_null())
        return std::nullopt;
    return value->get<std::string>();
}

bool is_text_or_null(json const& value)
{
    return value.is_string() || value.is_null();
}

// An object's member, or null when it has none.
json const& member_or_null(json const& object, char const* name)
{
    static json const null;
    auto it = object.find(name);
    return it == object.end() ? null : *it;
}

// {"type": text or null, "text": text or null}, or a pair of those.
bool plainly_a_delta(json const& value)
{
    if (value.is_object())
        return is_text_or_null(member_or_null(value, "type")) && is_text_or_null(member_or_null(value, "text"));
    return value.is_array() && value.size() == 2 && is_text_or_null(value[0]) && is_text_or_null(value[1]);
}

// {"type": text, "delta": a delta or null}, or a pair of those.
bool plainly_an_event(json const& value)
{
    json const* type = nullptr;
    json const* delta = nullptr;
    if (value.is_object()) {
        if (!value.contains("type"))
            return false;
        type = &value["type"];
        delta = &member_or_null(value, "delta");
    } else if (value.is_array() && value.size() == 2) {
        type = &value[0];
        delta = &value[1];
    } else {
        return false;
    }
    return type->is_string() && (delta->is_null() || plainly_a_delta(*delta));
}

std::size_t count_keys(json const& value)
{
    std::size_t keys = value.is_object() ? value.size() : 0;
    if (value.is_structured()) {
        for (auto const& element : value)
            keys += count_keys(element);
    }
    return keys;
}

void check_event(std::string_view payload)
{
    auto event = parse_anthropic_event(payload);
    std::size_t keys_written = 0;
    json plain = json::parse(
        payload,
        [&](int, json::parse_event_t what, json&) {
            keys_written += what == json::parse_event_t::key;
            return true;
        },
        false);
    if (plain.is_discarded()) {
        fuzz::check(!event, "a payload that is no JSON was read as an event");
        return;
    }
    if (!event) {
        // A key given twice anywhere is left out: the reader may refuse it.
        bool repeated_key = keys_written != count_keys(plain);
        fuzz::check(repeated_key || !plainly_an_event(plain), "a plain event was not read");
        return;
    }

    json const* type = nullptr;
    json const* delta = nullptr;
    if (plain.is_object()) {
        type = plain.contains("type") ? &plain["type"] : nullptr;
        delta = plain.contains("delta") ? &plain["delta"] : nullptr;
    } else {
        fuzz::check(plain.is_array() && plain.size() == 2, "an event read from neither an object nor a pair");
        type = &plain[0];
        delta = &plain[1];
    }
    fuzz::check(type && type->is_string() && type->get<std::string>() == event->type, "the event type differs");
    if (!delta || delta->is_null()) {
        fuzz::check(!event->delta, "an event without a delta has one");
        return;
    }
    fuzz::check(event->delta.has_value(), "an event lost its delta");
    json const* delta_type = nullptr;
    json const* delta_text = nullptr;
    if (delta->is_object()) {
        delta_type = delta->contains("type") ? &(*delta)["type"] : nullptr;
        delta_text = delta->contains("text") ? &(*delta)["text"] : nullptr;
    } else {
        fuzz::check(delta->is_array() && delta->size() == 2, "a delta read from neither an object nor a pair");
        delta_type = &(*delta)[0];
        delta_text = &(*delta)[1];
    }
    fuzz::check(event->delta->type == text_or_none(delta_type), "the delta type differs");
    fuzz::check(event->delta->text == text_or_none(delta_text), "the delta text differs");
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t const piece = data[0] + 1u;
    std::string_view body = fuzz::bytes(data + 1, size - 1);

    std::vector<std::string> lines;
    LineReader reader;
    auto collect = [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    for (std::size_t at = 0; at < body.size(); at += piece)
        fuzz::check(reader.feed(body.substr(at, piece), collect), "the line reader stopped by itself");
    fuzz::check(reader.finish(collect), "the line reader stopped by itself");
    fuzz::check(lines == reference_lines(body), "the lines depend on how the body arrived");

    for (auto const& line : lines) {
        if (!line.starts_with("data: "))
            continue;
        check_event(std::string_view(line).substr(6));
    }
    return 0;
}
