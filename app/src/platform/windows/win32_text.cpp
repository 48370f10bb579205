/*
 * Converts text between UTF-8 and the UTF-16 that wide Win32 calls use, and turns Win32 error
 * codes into one-line texts. Invalid input on either side becomes U+FFFD rather than failing, and
 * error_text uses utf16_to_utf8 on the system's message.
 */
#include "platform/windows/win32_text.h"

#include <windows.h>

#include "util/utf8.h"

namespace win32_text {

std::string utf16_to_utf8(wchar_t const* units, std::size_t count)
{
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char32_t const unit = static_cast<char16_t>(units[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
            char32_t const next = static_cast<char16_t>(units[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // A high surrogate followed by a low one makes one code point: D83D DE00 gives
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                utf8::append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        // A high surrogate with no low one after it, or a lone low surrogate, becomes U+FFFD.
        if (unit >= 0xD800 && unit <= 0xDFFF)
            utf8::append_code_point(out, 0xFFFD);
        else
            utf8::append_code_point(out, unit);
    }
    return out;
}

std::wstring utf8_to_utf16(std::string_view utf8)
{
    std::string const valid = utf8::to_valid_lossy(utf8);
    std::wstring out;
    out.reserve(valid.size());
    std::size_t i = 0;
    while (i < valid.size()) {
        // Nothing else advances i, so decode_at must move it past each sequence.
        char32_t c = utf8::decode_at(valid, i);
        if (c >= 0x10000) {
            c -= 0x10000;
            // The reverse split: 0x1F600 less 0x10000 is 0xF600, giving D83D and DE00.
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

std::string error_text(unsigned long code)
{
    wchar_t* message = nullptr;
    DWORD const length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text;
    if (length > 0 && message)
        text = utf16_to_utf8(message, length);
    if (message)
        LocalFree(message);
    // System messages end with a line break, which a one-line diagnostic
    // cannot carry.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        return "(os error " + std::to_string(code) + ")";
    return text + " (os error " + std::to_string(code) + ")";
}

}
