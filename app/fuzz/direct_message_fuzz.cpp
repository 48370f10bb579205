// A direct-channel message gives its text without failing: the text of a
// well-formed DirectMessage, or else the whole message untouched. Whatever
// the message, the text that goes on to the queue is valid UTF-8.
//
// The listener only reads messages that are valid UTF-8, so only those are
// handed on. The reading is compared with a small JSON reader of this file's
// own, written from the JSON grammar, so that the check shares nothing with
// the reader it checks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "direct_channel.h"
#include "fuzz_support.h"
#include "intake_filters.h"

namespace {

// A strict JSON reader over a whole message: the grammar of RFC 8259 and
// nothing more (no comments, no byte order mark, no NUL). Nested values are
// walked with a stack of their own, so depth never costs the call stack.
class Reader {
public:
    explicit Reader(std::string_view s)
        : m_s(s)
    {
    }

    bool at_end() const { return m_i == m_s.size(); }

    void skip_space()
    {
        while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r'))
            ++m_i;
    }

    bool take(char c)
    {
        if (m_i < m_s.size() && m_s[m_i] == c) {
            ++m_i;
            return true;
        }
        return false;
    }

    bool next_is(char c) const { return m_i < m_s.size() && m_s[m_i] == c; }

    // A string at the cursor, decoded.
    std::optional<std::string> string()
    {
        if (!take('"'))
            return std::nullopt;
        std::string out;
        for (;;) {
            if (m_i >= m_s.size())
                return std::nullopt;
            auto c = static_cast<unsigned char>(m_s[m_i++]);
            if (c == '"')
                return out;
            if (c < 0x20)
                return std::nullopt;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (m_i >= m_s.size())
                return std::nullopt;
            char e = m_s[m_i++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = hex4();
                if (!unit)
                    return std::nullopt;
                char32_t point = *unit;
                if (point >= 0xDC00 && point <= 0xDFFF)
                    return std::nullopt;
                if (point >= 0xD800 && point <= 0xDBFF) {
                    if (!take('\\') || !take('u'))
                        return std::nullopt;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return std::nullopt;
                    point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, point);
                break;
            }
            default:
                return std::nullopt;
            }
        }
    }

    // Any value at the cursor, passed over.
    bool skip_value()
    {
        std::vector<char> open;
        for (;;) {
            // A value starts here.
            skip_space();
            bool done_value = true;
            if (take('{')) {
                skip_space();
                if (!take('}')) {
                    open.push_back('{');
                    if (!member_name())
                        return false;
                    done_value = false;
                }
            } else if (take('[')) {
                skip_space();
                if (!take(']')) {
                    open.push_back('[');
                    done_value = false;
                }
            } else if (next_is('"')) {
                if (!string())
                    return false;
            } else if (!literal("true") && !literal("false") && !literal("null") && !number()) {
                return false;
            }
            if (!done_value)
                continue;
            // After a value: close what ends here, or go on to the next.
            for (;;) {
                if (open.empty())
                    return true;
                skip_space();
                if (take(',')) {
                    if (open.back() == '{' && !member_name())
                        return false;
                    break;
                }
                if (take(open.back() == '{' ? '}' : ']')) {
                    open.pop_back();
                    continue;
                }
                return false;
            }
        }
    }

private:
    // A member's name and its colon, inside an object being skipped.
    bool member_name()
    {
        skip_space();
        if (!string())
            return false;
        skip_space();
        return take(':');
    }

    bool literal(std::string_view word)
    {
        if (m_s.substr(m_i, word.size()) != word)
            return false;
        m_i += word.size();
        return true;
    }

    bool digits()
    {
        std::size_t start = m_i;
        while (m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9')
            ++m_i;
        return m_i > start;
    }

    bool number()
    {
        std::size_t const start = m_i;
        take('-');
        if (!take('0')) {
            if (m_i >= m_s.size() || m_s[m_i] < '1' || m_s[m_i] > '9') {
                m_i = start;
                return false;
            }
            digits();
        }
        if (take('.') && !digits())
            return false;
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        return true;
    }

    std::optional<char32_t> hex4()
    {
        if (m_s.size() - m_i < 4)
            return std::nullopt;
        char32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            char c = m_s[m_i++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<char32_t>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return value;
    }

    static void append_utf8(std::string& out, char32_t c)
    {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    std::string_view m_s;
    std::size_t m_i { 0 };
};

// Whether the message is one JSON object (JSON white space around it)
// whose `text` is a string and whose `session` and `source` are each a
// string or null, none of the three given twice; its text when it is.
std::optional<std::string> reference_message(std::string_view message)
{
    Reader r(message);
    r.skip_space();
    if (!r.take('{'))
        return std::nullopt;
    std::optional<std::string> text;
    bool seen_text = false, seen_session = false, seen_source = false;
    r.skip_space();
    if (!r.take('}')) {
        for (;;) {
            r.skip_space();
            auto name = r.string();
            if (!name)
                return std::nullopt;
            r.skip_space();
            if (!r.take(':'))
                return std::nullopt;
            r.skip_space();
            if (*name == "text") {
                if (seen_text)
                    return std::nullopt;
                seen_text = true;
                text = r.string();
                if (!text)
                    return std::nullopt;
            } else if (*name == "session" || *name == "source") {
                bool& seen = *name == "session" ? seen_session : seen_source;
                if (seen)
                    return std::nullopt;
                seen = true;
                if (r.next_is('"')) {
                    if (!r.string())
                        return std::nullopt;
                } else if (!(r.take('n') && r.take('u') && r.take('l') && r.take('l'))) {
                    return std::nullopt;
                }
            } else if (!r.skip_value()) {
                return std::nullopt;
            }
            r.skip_space();
            if (r.take(','))
                continue;
            if (r.take('}'))
                break;
            return std::nullopt;
        }
    }
    r.skip_space();
    if (!r.at_end() || !text)
        return std::nullopt;
    return text;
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
