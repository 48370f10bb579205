// labels: unit
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json_writer.h"

// Checks the JSON text that json_number and JsonWriter produce. Each number form is pinned
// exactly, and finite values are also read back with strtod so no digit is lost; infinities and
// NaN must come out as null. Escaped strings are parsed back through nlohmann::json. A nested
// document built by chained calls must keep keys in call order with the writer placing every
// comma.
TEST(JsonNumber, FormsTable)
{
    struct Case {
        double value;
        char const* expected;
    };
    double const inf = std::numeric_limits<double>::infinity();
    // The table fixes where the notation switches: 1e-5 and 1.25e-5 stay plain while 9.99e-6 goes
    // exponential, and 1e15 stays plain while 1e16 does not; integral values keep a trailing ".0".
    Case const cases[] = {
        { 1.0, "1.0" },
        { 0.75, "0.75" },
        { 1.2, "1.2" },
        { 0.5, "0.5" },
        { 0.0, "0.0" },
        { -0.0, "-0.0" },
        { -2.5, "-2.5" },
        { 100.0, "100.0" },
        { 123456.789, "123456.789" },
        { 0.1 + 0.2, "0.30000000000000004" },
        { 1e16, "1e+16" },
        { -1e16, "-1e+16" },
        { 1.5e-7, "1.5e-7" },
        { -1.5e-7, "-1.5e-7" },
        { 1e-5, "0.00001" },
        { 1.25e-5, "0.0000125" },
        { 9.99e-6, "9.99e-6" },
        { 9999999999999998.0, "9999999999999998.0" },
        { 1e15, "1000000000000000.0" },
        { 1.2345678901234567e16, "1.2345678901234568e+16" },
        { 1e21, "1e+21" },
        { 1e100, "1e+100" },
        { std::numeric_limits<double>::max(), "1.7976931348623157e+308" },
        { std::numeric_limits<double>::denorm_min(), "5e-324" },
        { inf, "null" },
        { -inf, "null" },
        { std::nan(""), "null" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(json_number(c.value), c.expected) << "value " << c.expected;
        if (std::isfinite(c.value)) {
            // Doubles compare exactly here, so the shortest form must still name the same value;
            // -0.0 reads back equal to 0.0, so only the string check above catches a lost sign.
            EXPECT_EQ(std::strtod(json_number(c.value).c_str(), nullptr), c.value) << "does not read back: " << c.expected;
        }
    }
}

TEST(JsonWriter, StringEscapes)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    // Bytes below 0x20 are escaped, \b and \f in their short forms, while DEL (0x7f), "/" and
    // multi-byte UTF-8 pass through unchanged.
    Case const cases[] = {
        { "plain", R"("plain")" },
        { "say \"hi\"", R"("say \"hi\"")" },
        { "back\\slash", R"("back\\slash")" },
        { "a/b", R"("a/b")" },
        { "line\nbreak\r\ttab", R"("line\nbreak\r\ttab")" },
        { std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\b\f\u001f)" "\x7f\"" },
        { "Grüße — 日本 🎉", "\"Grüße — 日本 🎉\"" },
    };
    for (auto const& c : cases) {
        JsonWriter w;
        w.value(c.text);
        EXPECT_EQ(w.str(), c.expected);
        // Parsing back shows the escapes are valid JSON and decode to the same bytes, the embedded
        // NUL included.
        EXPECT_EQ(nlohmann::json::parse(w.str()).get<std::string>(), c.text);
    }
}

TEST(JsonWriter, NestingKeepsCallerOrderAndCommas)
{
    JsonWriter w;
    w.begin_object();
    // The uint64 maximum must come out with all twenty digits exactly.
    w.key("z").value(std::uint64_t { 18446744073709551615u });
    w.key("a").value(-3);
    w.key("list").begin_array();
    // Empty containers inside an array take commas from their neighbours like any other value.
    w.value(true).value(false).null().value(2.0).begin_object().end_object().begin_array().end_array();
    w.begin_object().key("k").value("v").end_object();
    w.end_array();
    w.key("empty").begin_array().end_array();
    w.key("text").value(std::string("s"));
    w.end_object();
    EXPECT_EQ(w.take(),
        R"({"z":18446744073709551615,"a":-3,"list":[true,false,null,2.0,{},[],{"k":"v"}],"empty":[],"text":"s"})");
}

TEST(JsonWriter, TopLevelScalars)
{
    JsonWriter w;
    // The int64 minimum has no positive counterpart, so its sign and every digit must survive.
    w.value(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(w.str(), "-9223372036854775808");
}
