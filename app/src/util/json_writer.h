#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Writes compact JSON (no white space between tokens) with object members in
// exactly the order the caller writes them. Both web services and the page
// expect a fixed key order and a fixed number form, which a general JSON
// library does not promise.
//
// Usage:
//     JsonWriter w;
//     w.begin_object().key("a").value(1.0).key("b").begin_array().value("x").end_array().end_object();
//     std::string json = w.take();
//
// Strings must be UTF-8; bytes other than the quotation mark, the reverse
// solidus and control characters are copied unchanged.
class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();

    // The member name; the next value written is the member's value.
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(char const* text) { return value(std::string_view(text)); }
    JsonWriter& value(bool flag);
    JsonWriter& value(std::nullptr_t);
    JsonWriter& value(double number);

    template<std::integral T>
        requires(!std::same_as<T, bool>)
    JsonWriter& value(T number)
    {
        if constexpr (std::is_signed_v<T>)
            return signed_value(static_cast<std::int64_t>(number));
        else
            return unsigned_value(static_cast<std::uint64_t>(number));
    }

    JsonWriter& null() { return value(nullptr); }

    std::string const& str() const { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    JsonWriter& signed_value(std::int64_t number);
    JsonWriter& unsigned_value(std::uint64_t number);
    void before_value();

    std::string m_out;
    // One entry per open object or array: whether it has no element yet.
    std::vector<bool> m_empty;
    bool m_after_key { false };
};

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

// The JSON form of a double: the shortest decimal that reads back as the same
// double; an integral value keeps one decimal ("1.0"); a magnitude below 1e-5
// (other than zero) or from 1e16 upward takes exponent form ("1.5e-7",
// "1e+16"); infinity and NaN are written as null.
std::string json_number(double number);
