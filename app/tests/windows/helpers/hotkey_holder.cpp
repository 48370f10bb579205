// Holds a global hotkey from a process of its own, as another program
// would, until its standard input closes.
//   hotkey_holder <MOD_ flags, decimal> <virtual key, decimal>
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 2;
    UINT const modifiers = static_cast<UINT>(std::wcstoul(argv[1], nullptr, 10));
    UINT const key = static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10));
    bool const held = RegisterHotKey(nullptr, 1, modifiers, key);
    std::printf("%s\n", held ? "ready" : "failed");
    std::fflush(stdout);
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    if (held)
        UnregisterHotKey(nullptr, 1);
    return held ? 0 : 1;
}
