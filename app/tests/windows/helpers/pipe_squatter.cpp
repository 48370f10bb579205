// Takes a pipe name before the program does, as a hostile program of the
// same user could, and prints what its first client sends, until its
// standard input closes.
//   pipe_squatter <pipe name>
// Prints "ready" once it holds the name, then "got: <message>" for the
// first client.
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
        return 2;
    HANDLE pipe = CreateNamedPipeW(argv[1], PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
        PIPE_UNLIMITED_INSTANCES, 0, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("failed %lu\n", GetLastError());
        std::fflush(stdout);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::thread([pipe] {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED
            && GetLastError() != ERROR_NO_DATA)
            return;
        char buffer[4096];
        DWORD got = 0;
        std::string message;
        while (true) {
            BOOL const ok = ReadFile(pipe, buffer, sizeof buffer, &got, nullptr);
            message.append(buffer, got);
            if (ok || GetLastError() != ERROR_MORE_DATA)
                break;
        }
        std::printf("got: %s\n", message.c_str());
        std::fflush(stdout);
    }).detach();
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    CloseHandle(pipe);
    return 0;
}
