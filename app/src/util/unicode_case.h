#pragma once

#include <string>
#include <string_view>

// Unicode case mapping, independent of the user's language. On Linux it is
// ICU's full mapping in the root locale (SpecialCasing included: "ß"
// upper-cases to "SS"); on Windows the system's linguistic casing in the
// invariant locale (platform/windows/unicode_case_win32.cpp), which maps
// character for character and so leaves "ß" as it is.
namespace unicode_case {

std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);

}
