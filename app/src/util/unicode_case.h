#pragma once

#include <string>
#include <string_view>

// Full Unicode case mapping (SpecialCasing included: "ß" upper-cases to "SS")
// through ICU, locale-independent (root locale).
namespace unicode_case {

std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);

}
