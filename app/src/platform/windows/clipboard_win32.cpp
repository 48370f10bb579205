#include "platform/windows/clipboard_win32.h"

#include <windows.h>

#include <chrono>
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

// How long the clipboard's owner has to answer a message before it counts as
// hung.
constexpr UINT owner_answer_ms = 100;

// An owner that put its text there with delayed rendering is asked for it
// inside GetClipboardData, which waits for as long as the owner does not
// answer, with the clipboard held open, so every other program is locked
// out. It is asked first whether it answers messages at all, before the
// clipboard is opened. An owner that the system already knows as hung
// fails at once.
bool owner_answers()
{
    HWND const owner = GetClipboardOwner();
    if (!owner)
        return true;
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(owner, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, owner_answer_ms, &result) != 0;
}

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
    if (!owner_answers())
        return std::unexpected(ClipboardReadError::OpenFailed);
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

wchar_t const listener_class_name[] = L"QuorlinClipboard";

LRESULT CALLBACK listener_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Any program can post WM_CLOSE to any window, and the default handling
    // destroys it, which would end the notices without a word. The window
    // is ours to end, with DestroyWindow.
    if (message == WM_CLOSE)
        return 0;
    return DefWindowProcW(window, message, wparam, lparam);
}

// A message-only window of this thread, which the system tells of every
// change of the clipboard (WM_CLIPBOARDUPDATE); the message only wakes the
// wait, which then compares sequence numbers.
HWND create_listener_window()
{
    HINSTANCE const instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class {};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = listener_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = listener_class_name;
    // A second reader registers the class again, which fails harmlessly.
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return nullptr;
    return CreateWindowExW(
        0, listener_class_name, L"quorlin clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
}

class Win32ClipboardReader final : public ClipboardReader {
public:
    Win32ClipboardReader()
        : m_wake(CreateEventW(nullptr, FALSE, FALSE, nullptr))
        , m_window(create_listener_window())
    {
        m_listening = m_window && m_wake && AddClipboardFormatListener(m_window);
    }

    ~Win32ClipboardReader() override
    {
        if (m_listening)
            RemoveClipboardFormatListener(m_window);
        if (m_window)
            DestroyWindow(m_window);
        if (m_wake)
            CloseHandle(m_wake);
    }

    Win32ClipboardReader(Win32ClipboardReader const&) = delete;
    Win32ClipboardReader& operator=(Win32ClipboardReader const&) = delete;

    std::expected<std::string, ClipboardReadError> read_clipboard_text() override
    {
        // Taken before the read, so that a copy made during it shows as a
        // change at the next one. 0 means the system does not tell.
        DWORD const sequence = GetClipboardSequenceNumber();
        m_sequence_read = sequence;
        // Reading a text holds the clipboard open while it is copied, which
        // for a large text keeps other programs out for a while: a text is
        // not read again until the clipboard has changed.
        if (m_settled && sequence != 0 && sequence == m_settled_sequence)
            return std::unexpected(ClipboardReadError::Unchanged);
        m_settled = false;
        auto text = win32_clipboard::read_clipboard_text();
        m_answer_missing = !text && text.error() == ClipboardReadError::OpenFailed;
        if (text || text.error() == ClipboardReadError::NotUtf8) {
            m_settled = true;
            m_settled_sequence = sequence;
        }
        return text;
    }

    std::string clipboard_owner_path() override { return win32_clipboard::clipboard_owner_path(); }

    bool notifies_changes() const override { return m_listening && m_sequence_read != 0 && !m_answer_missing; }

    void wait_for_change(std::chrono::milliseconds timeout) override
    {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (notifies_changes()) {
            // Sent messages (the clipboard's notice among them) are
            // delivered inside PeekMessage.
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&message);
            if (GetClipboardSequenceNumber() != m_sequence_read)
                return;
            auto const now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return;
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            DWORD const woken = MsgWaitForMultipleObjects(1, &m_wake, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
            if (woken != WAIT_OBJECT_0 + 1)
                return;
        }
    }

    void interrupt_wait() override
    {
        if (m_wake)
            SetEvent(m_wake);
    }

private:
    HANDLE m_wake { nullptr };
    HWND m_window { nullptr };
    bool m_listening { false };
    DWORD m_sequence_read { 0 };
    // The sequence number of the clipboard whose text the last read took.
    bool m_settled { false };
    DWORD m_settled_sequence { 0 };
    bool m_answer_missing { false };
};

}

std::unique_ptr<ClipboardReader> open_clipboard_reader()
{
    return std::make_unique<Win32ClipboardReader>();
}
