// Asks the message-only windows of one class in one process to close, as
// any other program of the desktop could.
//   window_closer <window class> <process id, decimal> close|sysclose
// "close" posts WM_CLOSE, "sysclose" WM_SYSCOMMAND with SC_CLOSE (what a
// window's close button sends). Prints "posted <n>" with the number of
// windows it posted to, then exits.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 4)
        return 2;
    DWORD const process_id = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    bool const system_close = std::wcscmp(argv[3], L"sysclose") == 0;
    int posted = 0;
    HWND window = nullptr;
    while ((window = FindWindowExW(HWND_MESSAGE, window, argv[1], nullptr)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != process_id)
            continue;
        BOOL const sent = system_close ? PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0)
                                       : PostMessageW(window, WM_CLOSE, 0, 0);
        if (sent)
            ++posted;
    }
    std::printf("posted %d\n", posted);
    std::fflush(stdout);
    return 0;
}
