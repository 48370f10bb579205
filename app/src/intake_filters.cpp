#include "intake_filters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "util/unicode_case.h"
#include "util/utf8.h"

namespace {

// --- Reverse code page 437 lookup -------------------------------------------

// Every character of CP437_HIGH lies in U+0080..U+03FF or U+2000..U+25FF, so
// the reverse map is two small direct tables (0 = not in the table) rather
// than a scan of the 128 entries for every non-ASCII character.
constexpr char32_t low_block_end = 0x400;
constexpr char32_t high_block_begin = 0x2000;
constexpr char32_t high_block_end = 0x2600;

struct ReverseCp437 {
    std::array<std::uint8_t, low_block_end> low {};
    std::array<std::uint8_t, high_block_end - high_block_begin> high {};
};

constexpr bool cp437_table_fits_reverse_map()
{
    for (std::size_t i = 0; i < CP437_HIGH.size(); ++i) {
        std::uint32_t c = CP437_HIGH[i];
        if (c < 0x80 || (c >= low_block_end && c < high_block_begin) || c >= high_block_end)
            return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (CP437_HIGH[j] == c)
                return false;
        }
    }
    return true;
}
static_assert(cp437_table_fits_reverse_map(), "CP437_HIGH must be unique and lie in the two reverse blocks");

constexpr ReverseCp437 reverse_cp437 = [] {
    ReverseCp437 r;
    for (std::size_t i = 0; i < CP437_HIGH.size(); ++i) {
        auto byte = static_cast<std::uint8_t>(0x80 + i);
        std::uint32_t c = CP437_HIGH[i];
        if (c < low_block_end)
            r.low[c] = byte;
        else
            r.high[c - high_block_begin] = byte;
    }
    return r;
}();

// The code page 437 byte of a character, or 0 when it has none.
std::uint8_t cp437_byte(char32_t c)
{
    if (c < low_block_end)
        return reverse_cp437.low[c];
    if (c >= high_block_begin && c < high_block_end)
        return reverse_cp437.high[c - high_block_begin];
    return 0;
}

// --- UTF-8 ------------------------------------------------------------------

constexpr char32_t not_a_character = 0xFFFFFFFF;

struct Decoded {
    char32_t c;
    std::size_t length;
};

bool is_continuation(unsigned char b)
{
    return b >= 0x80 && b <= 0xBF;
}

// Whether lead byte b0 and second byte b1 may start a sequence of `length`
// bytes without an overlong form, a surrogate or a value above U+10FFFF.
bool valid_sequence_start(unsigned char b0, unsigned char b1, std::size_t length)
{
    switch (length) {
    case 2:
        return b0 >= 0xC2 && b0 <= 0xDF;
    case 3:
        return (b0 != 0xE0 || b1 >= 0xA0) && (b0 != 0xED || b1 <= 0x9F);
    default:
        return b0 <= 0xF4 && (b0 != 0xF0 || b1 >= 0x90) && (b0 != 0xF4 || b1 <= 0x8F);
    }
}

std::size_t sequence_length(unsigned char lead)
{
    return lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Decodes the non-ASCII character at s[i]. A byte that does not start a
// valid sequence comes back alone as not_a_character, which no table holds,
// so it is copied through untouched.
Decoded decode_non_ascii(std::string_view s, std::size_t i)
{
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = at(i);
    std::size_t length = sequence_length(b0);
    if (b0 < 0xC2 || b0 > 0xF4 || i + length > s.size() || !valid_sequence_start(b0, at(i + 1), length))
        return { not_a_character, 1 };
    char32_t c = b0 & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if (!is_continuation(at(i + k)))
            return { not_a_character, 1 };
        c = (c << 6) | (at(i + k) & 0x3F);
    }
    return { c, length };
}

std::size_t ascii_run_end(std::string_view s, std::size_t i)
{
    // Eight bytes at a time: a run of ASCII has no high bit set.
    constexpr std::uint64_t high_bits = 0x8080808080808080ull;
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & high_bits)
            break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80)
        ++i;
    return i;
}

// --- Secret test --------------------------------------------------------------

constexpr std::array<std::string_view, 11> token_prefixes = {
    "sk-", // Anthropic, OpenAI and other AI service secret keys
    "sk_live_", // Stripe live-mode secret keys
    "sk_test_", // Stripe test-mode secret keys
    "ghp_", // GitHub personal access tokens (classic)
    "gho_", // GitHub OAuth access tokens
    "ghu_", // GitHub App user-to-server tokens
    "ghs_", // GitHub App installation tokens
    "github_pat_", // GitHub fine-grained personal access tokens
    "AKIA", // AWS access key IDs
    "xox", // Slack tokens (xoxb-, xoxp-, ...)
    "eyJ", // JSON Web Tokens: base64url of '{"'
};

// Lower-case keywords; "-----begin" opens every PEM block.
struct Keyword {
    std::string_view text;
    std::size_t anchor; // index of the byte the scan looks for
};

// Each keyword is found through one of three fairly rare bytes (':', '=',
// 'b') so that one pass over the text tests all of them.
constexpr bool is_anchor_byte(char c)
{
    return c == ':' || c == '=' || c == 'b';
}

constexpr Keyword keyword(std::string_view text)
{
    std::size_t anchor = 0;
    while (anchor < text.size() && !is_anchor_byte(text[anchor]))
        ++anchor;
    return { text, anchor };
}

constexpr std::array<Keyword, 11> secret_keywords = {
    keyword("bearer "),
    keyword("authorization:"),
    keyword("authorization :"),
    keyword("api_key="),
    keyword("api-key:"),
    keyword("apikey:"),
    keyword("password="),
    keyword("passwd="),
    keyword("secret="),
    keyword("token="),
    keyword("-----begin"),
};

constexpr bool every_keyword_has_an_anchor()
{
    for (auto const& k : secret_keywords) {
        if (k.anchor == k.text.size())
            return false;
    }
    return true;
}
static_assert(every_keyword_has_an_anchor());

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Anchors in both cases, so ASCII text can be searched without a lowered
// copy.
constexpr std::array<bool, 256> anchor_bytes = [] {
    std::array<bool, 256> table {};
    for (auto const& k : secret_keywords) {
        char c = k.text[k.anchor];
        table[static_cast<unsigned char>(c)] = true;
        if (c >= 'a' && c <= 'z')
            table[static_cast<unsigned char>(c - ('a' - 'A'))] = true;
    }
    return table;
}();

// Whether any byte of the eight in `word` is a keyword anchor: ':', '=', or
// 'b' in either case (only 'B' and 'b' give 'b' when bit 0x20 is set).
bool word_has_anchor(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto has_byte = [](std::uint64_t x, unsigned char b) {
        std::uint64_t y = x ^ (ones * b);
        return (y - ones) & ~y & highs;
    };
    return (has_byte(word, ':') | has_byte(word, '=') | has_byte(word | (ones * 0x20), 'b')) != 0;
}
static_assert(is_anchor_byte(':') && is_anchor_byte('=') && is_anchor_byte('b'));

// Whether the ASCII lower-case form of `text` holds one of the keywords.
bool contains_keyword_ignoring_ascii_case(std::string_view text)
{
    std::size_t const n = text.size();
    auto keyword_around = [&](std::size_t i) {
        char const anchor = ascii_lower(text[i]);
        for (auto const& k : secret_keywords) {
            if (k.text[k.anchor] != anchor || i < k.anchor || i - k.anchor + k.text.size() > n)
                continue;
            char const* candidate = text.data() + (i - k.anchor);
            std::size_t j = 0;
            while (j < k.text.size() && ascii_lower(candidate[j]) == k.text[j])
                ++j;
            if (j == k.text.size())
                return true;
        }
        return false;
    };

    // Most eight-byte blocks of prose hold no anchor and are skipped whole.
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (!word_has_anchor(word))
            continue;
        for (std::size_t k = i; k < i + 8; ++k) {
            if (anchor_bytes[static_cast<unsigned char>(text[k])] && keyword_around(k))
                return true;
        }
    }
    for (; i < n; ++i) {
        if (anchor_bytes[static_cast<unsigned char>(text[i])] && keyword_around(i))
            return true;
    }
    return false;
}

// Whether the full lower-case form of every non-ASCII character of t is
// free of ASCII bytes. Each distinct character is asked of ICU once; text
// with many distinct characters gives up early and reports false.
bool non_ascii_lowers_to_non_ascii(std::string_view t)
{
    constexpr std::size_t max_distinct = 32;
    std::array<char32_t, max_distinct> checked {};
    std::size_t checked_count = 0;

    std::size_t i = ascii_run_end(t, 0);
    while (i < t.size()) {
        Decoded d = decode_non_ascii(t, i);
        bool known = false;
        for (std::size_t k = 0; k < checked_count && !known; ++k)
            known = checked[k] == d.c;
        if (!known) {
            if (checked_count == max_distinct || d.c == not_a_character)
                return false;
            std::string lowered = unicode_case::to_lower(t.substr(i, d.length));
            bool holds_ascii = std::any_of(
                lowered.begin(), lowered.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (holds_ascii)
                return false;
            checked[checked_count++] = d.c;
        }
        i = ascii_run_end(t, i + d.length);
    }
    return true;
}

// Keywords are matched against the full Unicode lower-case form of t. The
// keywords are ASCII, so a match is a run of ASCII bytes in that form. When
// no character outside ASCII lower-cases to anything holding ASCII (a few
// do, such as the Kelvin sign), those runs are exactly t's own ASCII runs
// lower-cased, and t is searched in place. Otherwise ICU lowers the whole
// text first.
bool contains_secret_keyword(std::string_view t)
{
    if (non_ascii_lowers_to_non_ascii(t))
        return contains_keyword_ignoring_ascii_case(t);
    return contains_keyword_ignoring_ascii_case(unicode_case::to_lower(t));
}

// Shannon entropy in bits of the byte histogram of s (s not empty), or none
// when s holds any byte outside ASCII. Credentials are ASCII; the bytes of
// other scripts (three per Chinese character, say) spread over enough values
// to pass for random, so such text is never judged by its entropy.
std::optional<double> ascii_byte_entropy(std::string_view s)
{
    // Four interleaved histograms keep consecutive equal bytes from waiting
    // on each other's counter update.
    std::array<std::array<std::uint64_t, 256>, 4> partial {};
    std::size_t i = 0;
    for (; i + 4 <= s.size(); i += 4) {
        ++partial[0][static_cast<unsigned char>(s[i])];
        ++partial[1][static_cast<unsigned char>(s[i + 1])];
        ++partial[2][static_cast<unsigned char>(s[i + 2])];
        ++partial[3][static_cast<unsigned char>(s[i + 3])];
    }
    for (; i < s.size(); ++i)
        ++partial[0][static_cast<unsigned char>(s[i])];

    for (std::size_t b = 0x80; b < 256; ++b) {
        if (partial[0][b] | partial[1][b] | partial[2][b] | partial[3][b])
            return std::nullopt;
    }

    double const n = static_cast<double>(s.size());
    double entropy = 0.0;
    for (std::size_t b = 0; b < 0x80; ++b) {
        std::uint64_t count = partial[0][b] + partial[1][b] + partial[2][b] + partial[3][b];
        if (count == 0)
            continue;
        double p = static_cast<double>(count) / n;
        entropy += -p * std::log2(p);
    }
    return entropy;
}

}

std::string repair_cp437_mojibake(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t const n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t ascii_end = ascii_run_end(text, i);
        out.append(text.data() + i, ascii_end - i);
        i = ascii_end;
        if (i == n)
            break;

        Decoded lead = decode_non_ascii(text, i);
        std::uint8_t lead_byte = cp437_byte(lead.c);
        if (lead_byte < 0xC0) {
            // Not in the table (0), or a continuation byte: never a lead.
            out.append(text.data() + i, lead.length);
            i += lead.length;
            continue;
        }

        // 0xF8..0xFF also ask for four bytes; valid_sequence_start rejects them.
        std::size_t const length = sequence_length(lead_byte);
        std::array<char, 4> bytes { static_cast<char>(lead_byte) };
        std::size_t next = i + lead.length;
        std::size_t taken = 1;
        for (; taken < length && next < n; ++taken) {
            auto b0 = static_cast<unsigned char>(text[next]);
            if (b0 < 0x80)
                break;
            Decoded follower = decode_non_ascii(text, next);
            std::uint8_t byte = cp437_byte(follower.c);
            if (!is_continuation(byte))
                break;
            bytes[taken] = static_cast<char>(byte);
            next += follower.length;
        }

        if (taken == length
            && valid_sequence_start(lead_byte, static_cast<unsigned char>(bytes[1]), length)) {
            out.append(bytes.data(), length);
            i = next;
        } else {
            // A failed attempt consumes only its lead; the characters it
            // looked at map to continuation bytes and are copied next round.
            out.append(text.data() + i, lead.length);
            i += lead.length;
        }
    }
    return out;
}

bool looks_like_secret(std::string_view text)
{
    std::string_view const t = utf8::trim(text);
    std::size_t const n = t.size();

    for (std::string_view prefix : token_prefixes) {
        if (t.starts_with(prefix))
            return true;
    }

    if (contains_secret_keyword(t))
        return true;

    // Only U+0020 counts as a space here: a line-feed-separated list of
    // assignments is still one unbroken run.
    if (t.find(' ') != std::string_view::npos)
        return false;
    if (n >= 11 && t.find('=') != std::string_view::npos)
        return true;
    if (n <= 20)
        return false;
    auto entropy = ascii_byte_entropy(t);
    return entropy && *entropy > 5.0;
}
