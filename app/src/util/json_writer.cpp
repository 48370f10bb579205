/*
 * Builds compact JSON in one string through chained calls. Every call that writes a key, a value
 * or an opening bracket first runs before_value, which picks the comma from a stack of
 * per-container "still empty" flags and from a flag that key sets, so callers never write
 * separators. Each begin_ call pushes a flag and must be closed by its end_ call, which pops it.
 * Strings go through append_json_string and doubles through json_number.
 */
#include "util/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

JsonWriter& JsonWriter::begin_object()
{
    before_value();
    m_out += '{';
    m_empty.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_object()
{
    m_out += '}';
    m_empty.pop_back();
    return *this;
}

JsonWriter& JsonWriter::begin_array()
{
    before_value();
    m_out += '[';
    m_empty.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_array()
{
    m_out += ']';
    m_empty.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    before_value();
    append_json_string(m_out, name);
    m_out += ':';
    m_after_key = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text)
{
    before_value();
    append_json_string(m_out, text);
    return *this;
}

JsonWriter& JsonWriter::value(bool flag)
{
    before_value();
    m_out += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::value(std::nullptr_t)
{
    before_value();
    m_out += "null";
    return *this;
}

JsonWriter& JsonWriter::value(double number)
{
    before_value();
    m_out += json_number(number);
    return *this;
}

JsonWriter& JsonWriter::signed_value(std::int64_t number)
{
    before_value();
    m_out += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::unsigned_value(std::uint64_t number)
{
    before_value();
    m_out += std::to_string(number);
    return *this;
}

// A value straight after a key belongs to that key; any other value (or key)
// inside a container is separated from the one before it by a comma.
void JsonWriter::before_value()
{
    // Trace of begin_object().key("a").value(1.0).key("b"): '{' pushes true; key "a" finds it
    // true, writes no comma and clears it; the value follows a key and skips the check; key "b"
    // finds false and writes the comma, giving {"a":1.0,"b":.
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_empty.empty())
        return;
    if (!m_empty.back())
        m_out += ',';
    m_empty.back() = false;
}

void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        // The test below uses the unsigned byte, so bytes of multi-byte UTF-8 characters (0x80 and
        // up) are copied rather than escaped.
        auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

std::string json_number(double number)
{
    if (!std::isfinite(number))
        return "null";
    if (number == 0)
        return std::signbit(number) ? "-0.0" : "0.0";

    // The shortest round-trip digits come from to_chars in scientific form
    // ("d.ddde±XX"); the layout is then built from the digits and exponent.
    char buffer[64];
    // Example: 1234.5 gives "1.2345e+03", so digits becomes "12345" and exponent 3; 0.00012 gives
    // "1.2e-04", digits "12" and exponent -4.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));

    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.')
            digits += c;
    }
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

    double magnitude = std::fabs(number);
    // Example: 1.5e-7 has digits "15" and exponent -7 and is written "1.5e-7", without to_chars'
    // zero-padded "-07".
    if (magnitude < 1e-5 || magnitude >= 1e16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        out += std::to_string(std::abs(exponent));
        return out;
    }

    // Number of digits before the decimal point.
    int point = exponent + 1;
    auto size = static_cast<int>(digits.size());
    // Example: exponent -4 gives point -3, so 0.00012 becomes "0." plus three zeros plus "12".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= size) {
        out += digits;
        out.append(static_cast<std::size_t>(point - size), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}
