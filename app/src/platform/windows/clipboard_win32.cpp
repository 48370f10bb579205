#include "platform/windows/clipboard_win32.h"

#include <windows.h>

#include <climits>
#include <memory>
#include <string_view>

#include "platform/windows/win32_text.h"
#include "util/unicode_case.h"
#include "util/utf8.h"

namespace win32_clipboard {

namespace {

// Another program may hold the clipboard open for a moment; six tries 5 ms
// apart bound the wait to about 25 ms per read.
constexpr int open_attempts = 6;
constexpr DWORD open_retry_ms = 5;

// Long enough for any Win32 path form the look-up returns.
constexpr DWORD owner_path_units = 512;

bool open_clipboard()
{
    for (int attempt = 1; attempt <= open_attempts; ++attempt) {
        if (OpenClipboard(nullptr))
            return true;
        if (attempt < open_attempts)
            Sleep(open_retry_ms);
    }
    return false;
}

void unlock_clipboard_data(HANDLE data)
{
    GlobalUnlock(data);
}

// Everything after a successful open; the caller closes the clipboard.
std::expected<std::string, ClipboardReadError> read_open_clipboard()
{
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT))
        return std::unexpected(ClipboardReadError::NoText);
    HANDLE const data = GetClipboardData(CF_UNICODETEXT);
    if (!data)
        return std::unexpected(ClipboardReadError::NoText);
    auto const* units = static_cast<wchar_t const*>(GlobalLock(data));
    if (!units)
        return std::unexpected(ClipboardReadError::NoText);

    // The whole block is converted, not only up to its terminator: the text
    // is cut at its first NUL after conversion.
    SIZE_T const block_units = GlobalSize(data) / 2;
    int const count = block_units > static_cast<SIZE_T>(INT_MAX) ? INT_MAX : static_cast<int>(block_units);
    int const needed = WideCharToMultiByte(CP_UTF8, 0, units, count, nullptr, 0, nullptr, nullptr);
    if (needed == 0) {
        unlock_clipboard_data(data);
        return std::unexpected(ClipboardReadError::NoText);
    }
    std::string bytes(static_cast<std::size_t>(needed), '\0');
    int const written = WideCharToMultiByte(CP_UTF8, 0, units, count, bytes.data(), needed, nullptr, nullptr);
    bytes.resize(static_cast<std::size_t>(written > 0 ? written : 0));
    if (auto nul = bytes.find('\0'); nul != std::string::npos)
        bytes.resize(nul);
    unlock_clipboard_data(data);

    if (!utf8::validate(bytes))
        return std::unexpected(ClipboardReadError::NotUtf8);
    return bytes;
}

}

std::expected<std::string, ClipboardReadError> read_clipboard_text()
{
    // A clipboard that could not be opened is not closed: it was never ours.
    if (!open_clipboard())
        return std::unexpected(ClipboardReadError::OpenFailed);
    auto text = read_open_clipboard();
    close_clipboard();
    return text;
}

void close_clipboard()
{
    // The close may hand the clipboard's contents to other programs; doing
    // it under the anonymous token keeps our own token out of that. Where
    // the system refuses the impersonation (Wine always does), the clipboard
    // is closed all the same, and there is nothing to revert.
    bool const impersonated = ImpersonateAnonymousToken(GetCurrentThread());
    CloseClipboard();
    if (impersonated)
        RevertToSelf();
}

std::string clipboard_owner_path()
{
    HWND const owner = GetClipboardOwner();
    if (!owner)
        return {};
    DWORD process_id = 0;
    GetWindowThreadProcessId(owner, &process_id);
    if (process_id == 0)
        return {};
    HANDLE const process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (!process)
        return {};
    wchar_t path[owner_path_units] = {};
    DWORD size = owner_path_units;
    BOOL const queried = QueryFullProcessImageNameW(process, 0, path, &size);
    CloseHandle(process);
    if (!queried)
        return {};
    return unicode_case::to_lower(win32_text::utf16_to_utf8(path, size));
}

}

namespace {

class Win32ClipboardReader final : public ClipboardReader {
public:
    std::expected<std::string, ClipboardReadError> read_clipboard_text() override
    {
        return win32_clipboard::read_clipboard_text();
    }

    std::string clipboard_owner_path() override { return win32_clipboard::clipboard_owner_path(); }
};

}

std::unique_ptr<ClipboardReader> open_clipboard_reader()
{
    return std::make_unique<Win32ClipboardReader>();
}
