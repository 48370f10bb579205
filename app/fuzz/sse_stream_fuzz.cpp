// The Anthropic event stream: the body is cut into the same lines however
// it arrives, and every "data: " payload is read without failing. A payload
// read as an event is JSON whose type and delta are what a plain JSON
// reading finds; a payload that is no JSON is never read as an event, nor is
// one that gives a listed key twice in one object ("type" or "delta" in the
// event, "type" or "text" in its delta); one that plainly is an event always
// is.
//
// The first input byte sets the size of the pieces the body arrives in; the
// rest is the body, which stretches to long lines (see fuzz::stretch).

#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "llm_rewriter.h"
#include "util/line_reader.h"

namespace {

using json = nlohmann::json;

constexpr std::size_t max_checked_event = 64 * 1024;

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

// A JSON value as it was written, repeated keys included (a parsed object
// keeps one of them).
struct Written {
    enum class Kind { Object, Array, Other } kind { Kind::Other };
    std::vector<std::pair<std::string, Written>> members {};
    std::vector<Written> elements {};
};

// Builds the written form through the reader's event interface.
class WrittenBuilder : public nlohmann::json_sax<json> {
public:
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, string_t const&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(Written::Kind::Object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Written::Kind::Array); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override
    {
        m_open.back()->members.emplace_back(name, Written {});
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

    Written root {};

private:
    // The place of the next value: the root, the member just named, or a new
    // element.
    Written& slot()
    {
        if (m_open.empty())
            return root;
        Written& parent = *m_open.back();
        if (parent.kind == Written::Kind::Object)
            return parent.members.back().second;
        parent.elements.emplace_back();
        return parent.elements.back();
    }
    bool scalar()
    {
        slot().kind = Written::Kind::Other;
        return true;
    }
    bool open(Written::Kind kind)
    {
        Written& value = slot();
        value.kind = kind;
        m_open.push_back(&value);
        return true;
    }
    bool close()
    {
        m_open.pop_back();
        return true;
    }

    // Members and elements are only appended to the innermost open value,
    // so the pointers to the enclosing ones stay valid.
    std::vector<Written*> m_open;
};

bool gives_twice(Written const& object, std::initializer_list<std::string_view> listed)
{
    if (object.kind != Written::Kind::Object)
        return false;
    for (std::string_view name : listed) {
        std::size_t times = 0;
        for (auto const& member : object.members)
            times += member.first == name;
        if (times > 1)
            return true;
    }
    return false;
}

// Whether the event object, or any of its deltas (each "delta" member, or
// the second element of a pair), gives a listed key twice.
bool repeats_a_listed_key(Written const& event)
{
    if (gives_twice(event, { "type", "delta" }))
        return true;
    if (event.kind == Written::Kind::Object) {
        for (auto const& member : event.members) {
            if (member.first == "delta" && gives_twice(member.second, { "type", "text" }))
                return true;
        }
    }
    if (event.kind == Written::Kind::Array && event.elements.size() >= 2)
        return gives_twice(event.elements[1], { "type", "text" });
    return false;
}

void check_event(std::string_view payload)
{
    auto event = parse_anthropic_event(payload);
    json plain = json::parse(payload, nullptr, false);
    if (plain.is_discarded()) {
        fuzz::check(!event, "a payload that is no JSON was read as an event");
        return;
    }
    WrittenBuilder written;
    fuzz::check(json::sax_parse(payload, &written), "JSON read by one reading and not by the other");
    if (repeats_a_listed_key(written.root)) {
        fuzz::check(!event && event.error().starts_with("duplicate field `"), "a listed key given twice was read");
        return;
    }
    if (!event) {
        fuzz::check(!plainly_an_event(plain), "a plain event was not read");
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
    // Just above a mebibyte: past the longest line a stream may send.
    std::string const stretched = fuzz::stretch(fuzz::bytes(data + 1, size - 1), (std::size_t { 1 } << 20) + 4096);
    std::string_view body = stretched;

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

    // A stretched body repeats its lines; reading a payload is the same each
    // time, so each one is checked once.
    std::set<std::string_view> checked;
    for (auto const& line : lines) {
        // Longer lines are checked for how they are cut; reading them three
        // ways as JSON would take seconds each with the sanitizers.
        if (!line.starts_with("data: ") || line.size() > max_checked_event || !checked.insert(line).second)
            continue;
        check_event(std::string_view(line).substr(6));
    }
    return 0;
}
