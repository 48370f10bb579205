/*
 * Case-maps UTF-8 text with ICU's case mapper in the root locale, handing back the input unchanged
 * whenever ICU reports a failure.
 */
#include "util/unicode_case.h"

#include <unicode/ucasemap.h>

namespace unicode_case {

namespace {

using MapFn = int32_t (*)(UCaseMap const*, char*, int32_t, char const*, int32_t, UErrorCode*);

std::string map_case(std::string_view in, MapFn fn)
{
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status))
        return std::string(in);
    // A few spare bytes cover small growth such as "ß" to "SS"; on U_BUFFER_OVERFLOW_ERROR the
    // first call returns the exact length needed, so the second call gets a buffer of that size.
    std::string out(in.size() + 8, '\0');
    status = U_ZERO_ERROR;
    int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        status = U_ZERO_ERROR;
        n = fn(map, out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()), &status);
    }
    ucasemap_close(map);
    if (U_FAILURE(status))
        return std::string(in);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}

std::string to_lower(std::string_view utf8)
{
    return map_case(utf8, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view utf8)
{
    return map_case(utf8, ucasemap_utf8ToUpper);
}

}
