// Puts data on the clipboard from a process of its own, as another program
// would, and keeps its window (the clipboard's owner) alive until its
// standard input closes.
//   clipboard_setter text <UTF-16 units as 4-digit hex, joined>
//                   (a terminating NUL is added, as every program does)
//   clipboard_setter many <one UTF-16 unit as 4-digit hex> <count>
//                   (that unit <count> times, then the NUL)
//   clipboard_setter other          (a private format, no text)
//   clipboard_setter hold           (keeps the clipboard open)
//   clipboard_setter delayed        (offers text with delayed rendering, then
//                                    stops answering messages: a hung owner)
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

DWORD WINAPI read_stdin_to_end(void* main_thread)
{
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    PostThreadMessageW(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(main_thread)), WM_QUIT, 0, 0);
    return 0;
}

// Answers window messages, as a live program does (the system asks the
// clipboard's owner to let go of it), until standard input closes.
void serve_until_stdin_closes()
{
    // The message queue must exist before the reader can post to it.
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    void* main_thread = reinterpret_cast<void*>(static_cast<UINT_PTR>(GetCurrentThreadId()));
    HANDLE reader = CreateThread(nullptr, 0, read_stdin_to_end, main_thread, 0, nullptr);
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    WaitForSingleObject(reader, INFINITE);
    CloseHandle(reader);
}

void say(char const* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

bool put(UINT format, void const* bytes, SIZE_T size)
{
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size == 0 ? 1 : size);
    if (!memory)
        return false;
    void* target = GlobalLock(memory);
    std::memcpy(target, bytes, size);
    GlobalUnlock(memory);
    if (!SetClipboardData(format, memory)) {
        GlobalFree(memory);
        return false;
    }
    return true;
}

}

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
        return 2;
    HWND window = CreateWindowExW(0, L"STATIC", L"clipboard setter", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
        GetModuleHandleW(nullptr), nullptr);
    if (!window || !OpenClipboard(window)) {
        say("failed");
        return 1;
    }
    if (std::wcscmp(argv[1], L"hold") == 0) {
        say("ready");
        serve_until_stdin_closes();
        CloseClipboard();
        return 0;
    }
    if (std::wcscmp(argv[1], L"delayed") == 0) {
        EmptyClipboard();
        // No data: the owner is to render it when asked (WM_RENDERFORMAT),
        // which this one never does, since it pumps no messages from now on.
        SetClipboardData(CF_UNICODETEXT, nullptr);
        CloseClipboard();
        say("ready");
        char buffer[64];
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        }
        // Gone without rendering anything; the system empties its formats.
        ExitProcess(0);
    }
    EmptyClipboard();
    bool ok = false;
    if (std::wcscmp(argv[1], L"text") == 0 && argc >= 3) {
        std::vector<wchar_t> units;
        for (wchar_t const* p = argv[2]; std::wcslen(p) >= 4; p += 4) {
            wchar_t digits[5] = { p[0], p[1], p[2], p[3], 0 };
            units.push_back(static_cast<wchar_t>(std::wcstoul(digits, nullptr, 16)));
        }
        units.push_back(L'\0');
        ok = put(CF_UNICODETEXT, units.data(), units.size() * sizeof(wchar_t));
    } else if (std::wcscmp(argv[1], L"many") == 0 && argc >= 4) {
        std::vector<wchar_t> units(std::wcstoul(argv[3], nullptr, 10), static_cast<wchar_t>(std::wcstoul(argv[2], nullptr, 16)));
        units.push_back(L'\0');
        ok = put(CF_UNICODETEXT, units.data(), units.size() * sizeof(wchar_t));
    } else if (std::wcscmp(argv[1], L"other") == 0) {
        UINT const format = RegisterClipboardFormatW(L"QuorlinTestPrivate");
        char const bytes[] = { 1, 2, 3, 4 };
        ok = put(format, bytes, sizeof bytes);
    }
    CloseClipboard();
    say(ok ? "ready" : "failed");
    serve_until_stdin_closes();
    DestroyWindow(window);
    return ok ? 0 : 1;
}
