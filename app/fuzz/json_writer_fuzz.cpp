// The JSON writer, driven by the input through any well-formed sequence of
// calls, writes exactly what a plain reading of its rules writes: compact
// JSON, members in the order written, strings with only the quotation mark,
// the reverse solidus and control characters escaped (the short forms where
// JSON has them, else \u00xx), integers in decimal, and doubles in their
// shortest form that reads back as the same double, with ".0" on integral
// values, exponent form below 1e-5 and from 1e16, and null for infinity and
// NaN. With UTF-8 strings the text is JSON a general reader accepts.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "util/json_writer.h"

namespace {

// Drives the JSON writer with random, well-formed sequences of calls chosen from the fuzz input,
// and builds the expected text beside it from plain rules. Driver::run writes one value, and
// write_value and write_container recurse into each other while appending to the writer and to
// m_expected in the same order. Strings are escaped by reference_string. Each double is checked on
// its own by check_number, which compares the writer's digit count with shortest_decimal and
// rebuilds the layout through read_decimal and lay_out. At the end the two texts must match, and
// when every string was valid UTF-8 the output must also parse with nlohmann.
std::string reference_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0D: out += "\\r"; break;
        case 0x09: out += "\\t"; break;
        default:
            if (byte < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// Significant digits and the decimal exponent of the first one: the number
// is 0.d1d2d3... x 10^(exponent + 1).
struct Decimal {
    bool negative { false };
    std::string digits;
    // For 123.45 the digits are "12345" and the exponent is 2, since 0.12345 x 10^3 is 123.45.
    int exponent { 0 };
};

// The layout rule applied to given digits.
std::string lay_out(Decimal const& d, double magnitude)
{
    std::string out = d.negative ? "-" : "";
    // For 1e16 the digits are "1" with exponent 16, so the result is "1e+16"; a single digit gets
    // no point.
    if (magnitude < 1e-5 || magnitude >= 1e16) {
        out += d.digits.substr(0, 1);
        if (d.digits.size() > 1)
            out += "." + d.digits.substr(1);
        out += d.exponent < 0 ? "e-" : "e+";
        out += std::to_string(std::abs(d.exponent));
        return out;
    }
    // 0.000123 has digits "123" and exponent -4, so before_point is -3 and the result is
    // "0.000123"; 1500 has digits "15" and exponent 3, so before_point is 4 and the result is
    // "1500.0".
    int const before_point = d.exponent + 1;
    int const count = static_cast<int>(d.digits.size());
    if (before_point <= 0)
        return out + "0." + std::string(static_cast<std::size_t>(-before_point), '0') + d.digits;
    if (before_point >= count)
        return out + d.digits + std::string(static_cast<std::size_t>(before_point - count), '0') + ".0";
    return out + d.digits.substr(0, static_cast<std::size_t>(before_point)) + "."
        + d.digits.substr(static_cast<std::size_t>(before_point));
}

// The fewest correctly rounded significant digits that read back as the
// number.
Decimal shortest_decimal(double number)
{
    char text[64];
    // Tries 1 to 17 significant digits and keeps the first that round-trips. Seventeen always
    // round-trips for a double, so when no attempt breaks the loop, text still holds the last one.
    for (int precision = 0; precision < 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*e", precision, number);
        if (std::strtod(text, nullptr) == number)
            break;
    }
    Decimal d;
    char const* p = text;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    // Only finite, nonzero numbers reach this, so the %e text always holds an 'e' for the loop to
    // stop at.
    for (; *p != 'e'; ++p) {
        if (*p != '.')
            d.digits += *p;
    }
    d.exponent = std::atoi(p + 1);
    return d;
}

// The digits and exponent of a number the writer wrote, in either form.
Decimal read_decimal(std::string_view text)
{
    Decimal d;
    if (text.starts_with('-')) {
        d.negative = true;
        text.remove_prefix(1);
    }
    std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    // A mantissa without a point, such as "1" in "1e+16", has its point after its last digit.
    int point = static_cast<int>(mantissa.find('.'));
    if (point < 0)
        point = static_cast<int>(mantissa.size());
    std::string all;
    for (char c : mantissa) {
        if (c != '.')
            all += c;
    }
    // Strips leading and trailing zeros: for "0.000123" all is "0000123", first is 4 and point is
    // 1, so the exponent is 1 - 1 - 4 = -4; for "1500.0" the digits are "15" with exponent 3.
    std::size_t first = all.find_first_not_of('0');
    std::size_t last = all.find_last_not_of('0');
    // All zeros leave the digits empty; check_number catches this through its nonempty check.
    if (first == std::string::npos)
        return d;
    d.digits = all.substr(first, last - first + 1);
    d.exponent = point - 1 - static_cast<int>(first);
    if (e != std::string_view::npos)
        d.exponent += std::atoi(std::string(text.substr(e + 1)).c_str());
    return d;
}

void check_number(double number)
{
    std::string const written = json_number(number);
    if (!std::isfinite(number)) {
        fuzz::check(written == "null", "infinity or NaN not written as null");
        return;
    }
    // Negative zero also compares equal to 0, so signbit picks between "-0.0" and "0.0".
    if (number == 0) {
        fuzz::check(written == (std::signbit(number) ? "-0.0" : "0.0"), "zero written wrongly");
        return;
    }
    fuzz::check(std::strtod(written.c_str(), nullptr) == number, "a number does not read back as itself");
    Decimal const got = read_decimal(written);
    fuzz::check(!got.digits.empty(), "a number without digits");
    // Only the count of digits is compared. The writer may choose any digits of that length as
    // long as they read back, which the check above it ensures.
    fuzz::check(got.digits.size() <= shortest_decimal(number).digits.size(), "a number is not in its shortest form");
    // Rebuilding the text from the writer's own digits checks the layout rule on its own, apart
    // from which digits were chosen.
    fuzz::check(written == lay_out(got, std::fabs(number)), "a number is not laid out by the rule");
}

// Calls the writer and writes the reference side by side.
class Driver {
public:
    explicit Driver(FuzzedDataProvider& input) : m_input(input) { }

    void run()
    {
        write_value(0);
        fuzz::check(m_writer.str() == m_expected, "the writer differs from the plain reading of its rules");
        // Any string that is not valid UTF-8 keeps the output from being JSON a general reader
        // accepts, so the parse is checked only when none occurred.
        if (m_strings_valid) {
            auto parsed = nlohmann::ordered_json::parse(m_writer.str(), nullptr, false);
            fuzz::check(!parsed.is_discarded(), "the writer wrote no JSON");
        }
    }

private:
    std::string text()
    {
        std::string s = m_input.ConsumeRandomLengthString(64);
        // The flag is sticky: one invalid string or key turns off the parse check for the whole
        // run.
        m_strings_valid = m_strings_valid && fuzz::is_valid_utf8(s);
        return s;
    }

    void write_value(int depth)
    {
        // Once the budget is used up or the input runs out, a null still fills the slot, so a key
        // already written always gets its value.
        if (++m_calls > 2000 || m_input.remaining_bytes() == 0) {
            m_writer.null();
            m_expected += "null";
            return;
        }
        // Choice 8, and choices 6 and 7 at depth 64, write a small integer from -3 to 3.
        switch (m_input.ConsumeIntegralInRange<int>(0, 8)) {
        case 0: {
            std::string s = text();
            m_writer.value(s);
            m_expected += reference_string(s);
            break;
        }
        case 1: {
            bool flag = m_input.ConsumeBool();
            m_writer.value(flag);
            m_expected += flag ? "true" : "false";
            break;
        }
        case 2:
            m_writer.value(nullptr);
            m_expected += "null";
            break;
        case 3: {
            // Raw bits reach every double, including NaN, the infinities, subnormals and negative
            // zero.
            std::uint64_t bits = m_input.ConsumeIntegral<std::uint64_t>();
            double number;
            std::memcpy(&number, &bits, sizeof number);
            check_number(number);
            m_writer.value(number);
            // The writer's own number text is safe to expect here because check_number has just
            // tested it against the rules.
            m_expected += json_number(number);
            break;
        }
        case 4: {
            auto number = m_input.ConsumeIntegral<std::int64_t>();
            m_writer.value(number);
            char digits[32];
            std::snprintf(digits, sizeof digits, "%" PRId64, number);
            m_expected += digits;
            break;
        }
        case 5: {
            auto number = m_input.ConsumeIntegral<std::uint64_t>();
            m_writer.value(number);
            char digits[32];
            std::snprintf(digits, sizeof digits, "%" PRIu64, number);
            m_expected += digits;
            break;
        }
        case 6:
        case 7:
            if (depth < 64) {
                write_container(depth, m_input.ConsumeBool());
                break;
            }
            [[fallthrough]];
        default: {
            int small = m_input.ConsumeIntegralInRange<int>(-3, 3);
            m_writer.value(small);
            m_expected += std::to_string(small);
        }
        }
    }

    void write_container(int depth, bool object)
    {
        if (object)
            m_writer.begin_object();
        else
            m_writer.begin_array();
        m_expected += object ? "{" : "[";
        bool first = true;
        // The budget is checked here too, so a container stops taking members once it is used up;
        // each further member costs one boolean of input.
        while (m_input.remaining_bytes() > 0 && m_calls < 2000 && m_input.ConsumeBool()) {
            // A comma goes before every member except the first, giving compact output with no
            // trailing comma.
            if (!first)
                m_expected += ",";
            first = false;
            if (object) {
                std::string name = text();
                m_writer.key(name);
                m_expected += reference_string(name) + ":";
            }
            write_value(depth + 1);
        }
        if (object)
            m_writer.end_object();
        else
            m_writer.end_array();
        m_expected += object ? "}" : "]";
    }

    FuzzedDataProvider& m_input;
    JsonWriter m_writer;
    std::string m_expected;
    bool m_strings_valid { true };
    // Counts write_value calls across the whole tree; it caps the work done for one input at 2000
    // values.
    int m_calls { 0 };
};

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // Each input gets a fresh Driver, so the writer and the expected text start empty every time.
    Driver(input).run();
    return 0;
}
