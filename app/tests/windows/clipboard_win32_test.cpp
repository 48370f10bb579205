// labels: win32 clipboard
// timeout: 120
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/clipboard_win32.h"
#include "support/helper_process.h"
#include "support/test_deadline.h"

using namespace std::chrono_literals;

namespace {

std::wstring hex_units(std::u16string const& units)
{
    std::wstring out;
    for (char16_t unit : units) {
        wchar_t digits[5];
        std::swprintf(digits, 5, L"%04x", static_cast<unsigned>(unit));
        out += digits;
    }
    return out;
}

// Whether another program can open the clipboard now: true once every
// reader here has closed it. (Another thread of this process would not do:
// opening without a window does not keep this process's other threads out.)
bool clipboard_free_for_another_program()
{
    HelperProcess holder(L"clipboard_setter", { L"hold" });
    bool const opened = holder.read_line() == "ready";
    holder.finish();
    return opened;
}

std::string ascii_lower(std::wstring const& path)
{
    std::string out;
    for (wchar_t c : path)
        out.push_back(static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c));
    return out;
}

TEST(Win32Clipboard, ReadsTextSetByAnotherProcess)
{
    struct Case {
        char const* name;
        std::u16string units; // the text block, before its terminating NUL
        std::string expected;
    };
    Case const cases[] = {
        { "accents", u"Grüße, café déjà vu", "Grüße, café déjà vu" },
        { "cjk", u"日本語のテキスト、中文", "日本語のテキスト、中文" },
        { "emoji as a surrogate pair", u"ok \U0001F600 done", "ok \U0001F600 done" },
        { "lines", u"line one\r\nline two\r\n", "line one\r\nline two\r\n" },
        { "cut at an embedded NUL", std::u16string(u"before\0after", 12), "before" },
        { "unpaired high surrogate", std::u16string(u"a\xD800z", 3), "a\xEF\xBF\xBDz" },
        { "unpaired low surrogate at the end", std::u16string(u"a\xDC00", 2), "a\xEF\xBF\xBD" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HelperProcess setter(L"clipboard_setter", { L"text", hex_units(c.units) });
        ASSERT_EQ(setter.read_line(), "ready");

        auto text = win32_clipboard::read_clipboard_text();
        ASSERT_TRUE(text.has_value()) << static_cast<int>(text.error());
        EXPECT_EQ(*text, c.expected);
        EXPECT_TRUE(clipboard_free_for_another_program());

        auto through_seam = open_clipboard_reader()->read_clipboard_text();
        ASSERT_TRUE(through_seam.has_value());
        EXPECT_EQ(*through_seam, c.expected);
        EXPECT_EQ(setter.finish(), 0);
    }
}

TEST(Win32Clipboard, NoTextWhenOnlyOtherFormatsAreOffered)
{
    HelperProcess setter(L"clipboard_setter", { L"other" });
    ASSERT_EQ(setter.read_line(), "ready");
    auto text = win32_clipboard::read_clipboard_text();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), ClipboardReadError::NoText);
    EXPECT_TRUE(clipboard_free_for_another_program());
}

TEST(Win32Clipboard, OpenFailsAfterRetriesWhileAnotherProcessHoldsIt)
{
    HelperProcess holder(L"clipboard_setter", { L"hold" });
    ASSERT_EQ(holder.read_line(), "ready");
    auto const start = std::chrono::steady_clock::now();
    auto text = win32_clipboard::read_clipboard_text();
    auto const waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), ClipboardReadError::OpenFailed);
    // Five pauses of 5 ms lie between the six attempts.
    EXPECT_GE(waited, 24ms);
    EXPECT_EQ(holder.finish(), 0);

    // Once the holder lets go, the next read opens it again.
    HelperProcess setter(L"clipboard_setter", { L"text", hex_units(u"again") });
    ASSERT_EQ(setter.read_line(), "ready");
    auto again = win32_clipboard::read_clipboard_text();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, "again");
}

TEST(Win32Clipboard, OwnerPathIsTheSettingProgramLowerCased)
{
    HelperProcess setter(L"clipboard_setter", { L"text", hex_units(u"owned text") });
    ASSERT_EQ(setter.read_line(), "ready");
    std::string const expected = ascii_lower(path_beside_test_program(L"clipboard_setter.exe"));
    EXPECT_EQ(win32_clipboard::clipboard_owner_path(), expected);
    EXPECT_EQ(open_clipboard_reader()->clipboard_owner_path(), expected);
    EXPECT_EQ(setter.finish(), 0);
}

// An owner that offered its text with delayed rendering and then hung would
// hold the reader inside GetClipboardData, with the clipboard open, for as
// long as it lives.
TEST(Win32Clipboard, HungOwnerFailsTheReadAndLocksNobodyOut)
{
    HelperProcess owner(L"clipboard_setter", { L"delayed" });
    ASSERT_EQ(owner.read_line(), "ready");
    auto reader = open_clipboard_reader();
    for (int read = 0; read < 2; ++read) {
        auto const start = std::chrono::steady_clock::now();
        auto text = reader->read_clipboard_text();
        // A guard against hanging, far above the owner's bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, test_deadline(1s));
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), ClipboardReadError::OpenFailed);
        EXPECT_FALSE(reader->notifies_changes()) << "a copy left unread must be read again on a timer";
        EXPECT_TRUE(clipboard_free_for_another_program());
    }
    EXPECT_EQ(owner.finish(), 0);

    HelperProcess setter(L"clipboard_setter", { L"text", hex_units(u"after the hung owner") });
    ASSERT_EQ(setter.read_line(), "ready");
    auto text = reader->read_clipboard_text();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "after the hung owner");
    EXPECT_EQ(setter.finish(), 0);
}

// A text already read is not read again (the clipboard held open for its
// copy) until the clipboard changes; a new copy of the same text is read.
TEST(Win32Clipboard, TextIsReadAgainOnlyAfterTheClipboardChanges)
{
    struct Copy {
        std::u16string units;
        std::string text;
    };
    Copy const copies[] = { { u"first", "first" }, { u"first", "first" }, { u"second", "second" } };
    auto reader = open_clipboard_reader();
    for (auto const& copy : copies) {
        HelperProcess setter(L"clipboard_setter", { L"text", hex_units(copy.units) });
        ASSERT_EQ(setter.read_line(), "ready");
        auto read = reader->read_clipboard_text();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, copy.text);
        for (int again = 0; again < 3; ++again) {
            auto unchanged = reader->read_clipboard_text();
            ASSERT_FALSE(unchanged.has_value());
            EXPECT_EQ(unchanged.error(), ClipboardReadError::Unchanged);
        }
        // Another program opening the clipboard without changing it.
        EXPECT_TRUE(clipboard_free_for_another_program());
        EXPECT_EQ(reader->read_clipboard_text(), std::unexpected(ClipboardReadError::Unchanged));
        EXPECT_EQ(setter.finish(), 0);
    }
}

// A text of more than 16 MiB in UTF-8 is refused, with its size, and not
// read again until the clipboard changes; one at the bound, and one of
// 10 MB, are read whole.
TEST(Win32Clipboard, TextOverTheBoundIsNotTaken)
{
    std::uint64_t const bound = 16 * 1024 * 1024;
    ASSERT_EQ(max_clipboard_text_bytes, bound);
    struct Case {
        char const* name;
        wchar_t const* unit;
        std::uint64_t count;
        std::uint64_t utf8_bytes; // refused when over the bound
    };
    Case const cases[] = {
        { "one byte over", L"0061", bound + 1, bound + 1 },
        // U+00E9 takes two bytes in UTF-8: over the bound in UTF-8 only.
        { "over in UTF-8 only", L"00e9", bound / 2 + 1, bound + 2 },
        { "at the bound", L"0061", bound, bound },
        { "10 MB", L"00e9", 5'000'000, 10'000'000 },
    };
    auto reader = open_clipboard_reader();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HelperProcess setter(L"clipboard_setter", { L"many", c.unit, std::to_wstring(c.count) });
        ASSERT_EQ(setter.read_line(), "ready");
        auto read = reader->read_clipboard_text();
        if (c.utf8_bytes > bound) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), ClipboardReadError::TooLarge);
            EXPECT_EQ(reader->refused_text_size(), (RefusedTextSize { c.utf8_bytes, false }));
            EXPECT_EQ(reader->read_clipboard_text(), std::unexpected(ClipboardReadError::Unchanged));
        } else {
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->size(), c.utf8_bytes);
            std::string const unit_bytes = c.unit == std::wstring(L"0061") ? "a" : "\xC3\xA9";
            EXPECT_TRUE(read->starts_with(unit_bytes + unit_bytes) && read->ends_with(unit_bytes + unit_bytes));
        }
        EXPECT_TRUE(clipboard_free_for_another_program());
        EXPECT_EQ(setter.finish(), 0);
    }
}

// The clipboard listener's window of this process.
HWND listener_window()
{
    HWND window = nullptr;
    while ((window = FindWindowExW(HWND_MESSAGE, window, L"QuorlinClipboard", nullptr)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == GetCurrentProcessId())
            return window;
    }
    return nullptr;
}

// Whether a copy made by another program while the reader waits, with a
// timeout far too long to be what ends the wait, ends the wait; the copy's
// text is then read.
bool copy_during_the_wait_ends_it(ClipboardReader& reader, std::u16string const& units, std::string const& text)
{
    // Ends the wait if the notice never comes, and says so.
    std::atomic<bool> gave_up { false };
    std::mutex mutex;
    std::condition_variable done;
    bool waited = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, test_deadline(30s), [&] { return waited; })) {
            gave_up = true;
            reader.interrupt_wait();
        }
    });
    // The copy comes while the wait is under way: a message sent to the
    // listener's window is answered only once the reader's thread looks at
    // its messages, which it does in the wait.
    std::thread copier([&] {
        DWORD_PTR answer = 0;
        EXPECT_NE(SendMessageTimeoutW(listener_window(), WM_NULL, 0, 0, SMTO_NORMAL, 30000, &answer), 0);
        HelperProcess setter(L"clipboard_setter", { L"text", hex_units(units) });
        EXPECT_EQ(setter.read_line(), "ready");
        EXPECT_EQ(setter.finish(), 0);
    });
    reader.wait_for_change(std::chrono::hours(1));
    {
        std::lock_guard lock(mutex);
        waited = true;
    }
    done.notify_all();
    copier.join();
    watchdog.join();
    EXPECT_EQ(reader.read_clipboard_text(), text);
    return !gave_up;
}

// The reader is told of a copy made while it waits, and a wait is ended
// from another thread at once.
TEST(Win32Clipboard, WaitEndsWhenTheClipboardChanges)
{
    auto reader = open_clipboard_reader();
    HelperProcess first(L"clipboard_setter", { L"text", hex_units(u"before the wait") });
    ASSERT_EQ(first.read_line(), "ready");
    ASSERT_EQ(reader->read_clipboard_text(), std::string("before the wait"));
    ASSERT_TRUE(reader->notifies_changes());

    EXPECT_TRUE(copy_during_the_wait_ends_it(*reader, u"during the wait", "during the wait"))
        << "the wait did not end on the copy";

    // Nothing changed since: only an interruption ends the wait, also one
    // made before the wait began.
    reader->interrupt_wait();
    reader->wait_for_change(std::chrono::hours(1));
    std::thread interrupter([&] { reader->interrupt_wait(); });
    reader->wait_for_change(std::chrono::hours(1));
    interrupter.join();
    EXPECT_EQ(first.finish(), 0);
}

// Another program finds the listener's window (message-only windows can be
// listed by class) and asks it to close; copies must still end a wait at
// once, not only at the reader's next timed look.
TEST(Win32Clipboard, AnotherProgramCannotCloseTheListener)
{
    struct Case {
        char const* name;
        wchar_t const* request; // window_closer's message: WM_CLOSE or SC_CLOSE
    };
    Case const cases[] = { { "WM_CLOSE", L"close" }, { "SC_CLOSE", L"sysclose" } };
    std::wstring const process = std::to_wstring(GetCurrentProcessId());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = open_clipboard_reader();
        HelperProcess first(L"clipboard_setter", { L"text", hex_units(u"before the request") });
        ASSERT_EQ(first.read_line(), "ready");
        ASSERT_EQ(reader->read_clipboard_text(), std::string("before the request"));
        ASSERT_TRUE(reader->notifies_changes());

        // Twice: the window the first request reached is still there for
        // the second. The reader's thread (this one) handles the request.
        for (int request = 0; request < 2; ++request) {
            HelperProcess closer(L"window_closer", { L"QuorlinClipboard", process, c.request });
            ASSERT_EQ(closer.read_line(), "posted 1");
            EXPECT_EQ(closer.finish(), 0);
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&message);
        }

        EXPECT_TRUE(copy_during_the_wait_ends_it(*reader, u"after the request", "after the request"))
            << "the wait did not end on the copy";
        EXPECT_EQ(first.finish(), 0);
    }
}

TEST(Win32Clipboard, CloseReleasesTheClipboardWhateverTheImpersonationGives)
{
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_FALSE(clipboard_free_for_another_program());
    win32_clipboard::close_clipboard();
    EXPECT_TRUE(clipboard_free_for_another_program());

    // No impersonation is left behind on the thread: it runs under the
    // process's own token again.
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    if (token)
        CloseHandle(token);
}

}
