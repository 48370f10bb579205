// Presses and releases keys through SendInput from a process of its own, as
// the keyboard would. Each argument is "d" (down) or "u" (up) followed by a
// virtual key in hex, e.g. d11 d53 u53 u11 for Ctrl+S.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    for (int i = 1; i < argc; ++i) {
        INPUT input {};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = static_cast<WORD>(std::wcstoul(argv[i] + 1, nullptr, 16));
        input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(input.ki.wVk, MAPVK_VK_TO_VSC));
        input.ki.dwFlags = argv[i][0] == L'u' ? KEYEVENTF_KEYUP : 0;
        if (SendInput(1, &input, sizeof input) != 1)
            return 1;
        // Key events arrive far apart on a real keyboard; the gap lets the
        // receiver look at the key between a press and its release.
        Sleep(40);
    }
    std::printf("sent\n");
    std::fflush(stdout);
    return 0;
}
