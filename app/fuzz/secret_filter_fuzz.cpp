// The secret filter takes any bytes without failing, and on valid UTF-8 it
// answers what a plain step-by-step reading of its rule answers: trim,
// token prefixes, keywords in the full lower-case form, an unbroken
// assignment, and a long unbroken high-entropy ASCII string.

#include <array>
#include <cmath>

#include "fuzz_support.h"
#include "intake_filters.h"
#include "util/unicode_case.h"

namespace {

bool reference_secret(std::string_view text)
{
    std::string_view t = fuzz::trim(text);
    std::size_t n = t.size();
    for (std::string_view prefix : { "sk-", "sk_live_", "sk_test_", "ghp_", "gho_", "ghu_", "ghs_", "github_pat_", "AKIA",
             "xox", "eyJ" }) {
        if (t.starts_with(prefix))
            return true;
    }
    std::string lowered = unicode_case::to_lower(t);
    for (std::string_view keyword : { "bearer ", "authorization:", "authorization :", "api_key=", "api-key:", "apikey:",
             "password=", "passwd=", "secret=", "token=", "-----begin" }) {
        if (lowered.find(keyword) != std::string::npos)
            return true;
    }
    if (t.find(' ') != std::string_view::npos)
        return false;
    if (t.find('=') != std::string_view::npos && n >= 11)
        return true;
    // Credentials are ASCII: only an all-ASCII text is judged by its entropy.
    for (char c : t) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    if (n <= 20)
        return false;
    std::array<std::size_t, 256> counts {};
    for (char c : t)
        ++counts[static_cast<unsigned char>(c)];
    double entropy = 0;
    for (std::size_t count : counts) {
        if (count == 0)
            continue;
        double p = static_cast<double>(count) / static_cast<double>(n);
        entropy -= p * std::log2(p);
    }
    return entropy > 5.0;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text = fuzz::bytes(data, size);
    bool secret = looks_like_secret(text);
    if (!fuzz::is_valid_utf8(text))
        return 0;
    fuzz::check(secret == reference_secret(text), "the secret filter differs from the plain reading of its rule");
    return 0;
}
