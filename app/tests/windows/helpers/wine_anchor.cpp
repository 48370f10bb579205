// A process that keeps the Wine desktop (and with it the clipboard) alive
// between test programs: without one, the first program of a run starts the
// desktop process, which outlives it holding its output open, and the
// clipboard's contents vanish with the last process that used it.
#include <windows.h>

#include <cstdio>

int wmain()
{
    // Touching the desktop window starts the desktop process now.
    GetDesktopWindow();
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
