#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text conversions and error texts shared by the Win32 platform files.
namespace win32_text {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(wchar_t const* units, std::size_t count);

// UTF-8 to UTF-16, for the wide Win32 calls. Invalid bytes become U+FFFD.
std::wstring utf8_to_utf16(std::string_view utf8);

// The system's message for a Win32 error code followed by the code, as in
// "All pipe instances are busy. (os error 231)"; the code alone when the
// system has no message for it.
std::string error_text(unsigned long code);

}
