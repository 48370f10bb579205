// Unicode case mapping on Windows: the system's linguistic casing with the
// invariant locale, so the result does not depend on the user's language.
#include "util/unicode_case.h"

#include <windows.h>

#include "platform/windows/win32_text.h"

namespace unicode_case {

namespace {

std::string map_case(std::string_view in, DWORD flags)
{
    if (in.empty())
        return {};
    std::wstring const wide = win32_text::utf8_to_utf16(in);
    int const length = static_cast<int>(wide.size());
    int const needed = LCMapStringEx(LOCALE_NAME_INVARIANT, flags | LCMAP_LINGUISTIC_CASING, wide.data(), length,
        nullptr, 0, nullptr, nullptr, 0);
    if (needed <= 0)
        return std::string(in);
    std::wstring out(static_cast<std::size_t>(needed), L'\0');
    int const written = LCMapStringEx(LOCALE_NAME_INVARIANT, flags | LCMAP_LINGUISTIC_CASING, wide.data(), length,
        out.data(), needed, nullptr, nullptr, 0);
    if (written <= 0)
        return std::string(in);
    return win32_text::utf16_to_utf8(out.data(), static_cast<std::size_t>(written));
}

}

std::string to_lower(std::string_view utf8)
{
    return map_case(utf8, LCMAP_LOWERCASE);
}

std::string to_upper(std::string_view utf8)
{
    return map_case(utf8, LCMAP_UPPERCASE);
}

}
