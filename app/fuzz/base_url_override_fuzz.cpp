// The base URL override may send a key in plain http only to this machine.
// Property: every URL that check_base_url_override accepts with the http
// scheme names, as a host, a loopback literal or "localhost", with no user
// information; both in its own text and as libcurl reads it once the API
// path is appended. The literals are judged here from their written forms
// (strict dotted decimal, the IPv6 text form), not with the checker's
// address reader.

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "fuzz_support.h"
#include "util/http.h"

namespace {

bool starts_with_no_case(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One part of a strict dotted quad: 1 to 3 decimal digits, no leading zero
// (a leading zero means octal to some readers), at most 255.
std::optional<unsigned> decimal_octet(std::string_view part)
{
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
        return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
        if (!is_digit(c))
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255)
        return std::nullopt;
    return value;
}

std::optional<std::array<unsigned, 4>> dotted_quad(std::string_view text)
{
    std::array<unsigned, 4> octets {};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t const dot = text.find('.', at);
        bool const last = i == 3;
        if (last != (dot == std::string_view::npos))
            return std::nullopt;
        auto octet = decimal_octet(text.substr(at, last ? std::string_view::npos : dot - at));
        if (!octet)
            return std::nullopt;
        octets[i] = *octet;
        at = dot + 1;
    }
    return octets;
}

bool is_loopback_ipv4(std::string_view host)
{
    auto octets = dotted_quad(host);
    return octets && (*octets)[0] == 127;
}

// Groups of 1 to 4 hex digits separated by ":"; the last one may be a
// dotted quad (two groups) when `allow_quad`.
bool ipv6_groups(std::string_view text, bool allow_quad, std::vector<unsigned>& out)
{
    if (text.empty())
        return true;
    std::size_t at = 0;
    while (true) {
        std::size_t const colon = text.find(':', at);
        std::string_view const group = text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
        if (colon == std::string_view::npos && allow_quad && group.find('.') != std::string_view::npos) {
            auto octets = dotted_quad(group);
            if (!octets)
                return false;
            out.push_back(((*octets)[0] << 8) | (*octets)[1]);
            out.push_back(((*octets)[2] << 8) | (*octets)[3]);
            return true;
        }
        if (group.empty() || group.size() > 4)
            return false;
        unsigned value = 0;
        for (char c : group) {
            int digit = is_digit(c) ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        out.push_back(value);
        if (colon == std::string_view::npos)
            return true;
        at = colon + 1;
    }
}

// The IPv6 text form (RFC 4291, 2.2): eight groups, or fewer around one
// "::" standing for the missing zero groups.
std::optional<std::array<unsigned, 8>> ipv6_address(std::string_view text)
{
    std::vector<unsigned> head;
    std::vector<unsigned> tail;
    std::size_t const gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!ipv6_groups(text, true, head) || head.size() != 8)
            return std::nullopt;
    } else {
        std::string_view const before = text.substr(0, gap);
        std::string_view const after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos)
            return std::nullopt;
        if (!ipv6_groups(before, false, head) || !ipv6_groups(after, true, tail) || head.size() + tail.size() > 7)
            return std::nullopt;
    }
    std::array<unsigned, 8> groups {};
    for (std::size_t i = 0; i < head.size(); ++i)
        groups[i] = head[i];
    for (std::size_t i = 0; i < tail.size(); ++i)
        groups[8 - tail.size() + i] = tail[i];
    return groups;
}

bool is_loopback_ipv6_literal(std::string_view host)
{
    if (host.size() < 2 || host.front() != '[' || host.back() != ']')
        return false;
    auto groups = ipv6_address(host.substr(1, host.size() - 2));
    if (!groups)
        return false;
    for (std::size_t i = 0; i < 7; ++i) {
        if ((*groups)[i] != 0)
            return false;
    }
    return (*groups)[7] == 1;
}

bool is_localhost(std::string_view host)
{
    return host.size() == 9 && starts_with_no_case(host, "localhost");
}

bool is_loopback_host(std::string_view host)
{
    return is_localhost(host) || is_loopback_ipv4(host) || is_loopback_ipv6_literal(host);
}

// The host of an accepted http URL read from its text: the authority runs
// from after "//" to the first "/", "?" or "#"; it may end in ":" and a
// decimal port; it holds no user information.
void check_own_reading(std::string_view url)
{
    std::string_view authority = url.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    fuzz::check(authority.find('@') == std::string_view::npos, "user information in an accepted http URL");
    std::string_view host = authority;
    std::size_t const bracket = authority.rfind(']');
    std::size_t const colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        std::string_view const port = authority.substr(colon + 1);
        fuzz::check(!port.empty(), "an empty port in an accepted http URL");
        for (char c : port)
            fuzz::check(is_digit(c), "a port that is no number in an accepted http URL");
        host = authority.substr(0, colon);
    }
    fuzz::check(is_loopback_host(host), "an accepted http URL names a host that is no loopback literal");
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlString {
    char* text { nullptr };
    ~CurlString() { curl_free(text); }
};

// What libcurl makes of the URL the client will request: when it takes the
// URL at all, it must go to a loopback host without user information.
void check_curl_reading(std::string const& base)
{
    std::string const request_url = base + "/v1/messages";
    if (request_url.find('\0') != std::string::npos)
        return; // no environment variable can hold it
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        return;
    if (curl_url_set(url.get(), CURLUPART_URL, request_url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return; // refused: nothing is sent
    CurlString scheme;
    fuzz::check(curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) == CURLUE_OK, "libcurl reads no scheme");
    fuzz::check(std::string_view(scheme.text) == "http", "libcurl reads another scheme than http");
    CurlString user;
    fuzz::check(curl_url_get(url.get(), CURLUPART_USER, &user.text, 0) == CURLUE_NO_USER,
        "libcurl reads user information");
    CurlString host;
    fuzz::check(curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) == CURLUE_OK, "libcurl reads no host");
    fuzz::check(is_loopback_host(host.text), "libcurl reads a host that is no loopback literal");
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input = fuzz::bytes(data, size);
    auto const accepted = check_base_url_override(input);
    if (!accepted)
        return 0;
    fuzz::check(check_base_url_override(*accepted) == accepted, "an accepted URL is not accepted as it stands");
    fuzz::check(!accepted->ends_with('/'), "an accepted URL keeps a trailing slash");
    if (!starts_with_no_case(*accepted, "http://")) {
        fuzz::check(starts_with_no_case(*accepted, "https://"), "an accepted URL is neither https nor http");
        return 0;
    }
    check_own_reading(*accepted);
    check_curl_reading(*accepted);
    return 0;
}
