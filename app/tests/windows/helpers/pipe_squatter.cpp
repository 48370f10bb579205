// Takes a pipe name before the program does, as a hostile program of the
// same user could, and prints what its first client sends, until its
// standard input closes.
//   pipe_squatter <pipe name>
// Prints "ready" once it holds the name, then "got: <message>" for the
// first client.
//   pipe_squatter race <pipe name>
// Tries without pause to make an instance of a name the program already
// serves, so as to catch a moment when the name is free. Prints "ready"
// once it tries, "got: <message>" for every client that reaches one of its
// instances, and, once its standard input closes, "taken <n>" with the
// number of instances it made.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>

namespace {

void wait_for_stdin_to_close()
{
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
}

// Reads one message from a connected instance opened for overlapped I/O;
// false when the stop comes first or the read fails.
bool read_message(HANDLE pipe, HANDLE stop, std::string& message)
{
    OVERLAPPED overlapped {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool complete = false;
    for (;;) {
        char buffer[4096];
        DWORD got = 0;
        ResetEvent(overlapped.hEvent);
        BOOL ok = ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && error == ERROR_IO_PENDING) {
            HANDLE const events[] = { overlapped.hEvent, stop };
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIo(pipe);
                GetOverlappedResult(pipe, &overlapped, &got, TRUE);
                break;
            }
            ok = GetOverlappedResult(pipe, &overlapped, &got, FALSE);
            error = ok ? ERROR_SUCCESS : GetLastError();
        } else {
            GetOverlappedResult(pipe, &overlapped, &got, FALSE);
        }
        message.append(buffer, got);
        if (ok) {
            complete = true;
            break;
        }
        if (error != ERROR_MORE_DATA)
            break;
    }
    CloseHandle(overlapped.hEvent);
    return complete;
}

// Waits for a client on a fresh instance of its own; true once connected.
bool wait_for_client(HANDLE pipe, HANDLE stop)
{
    OVERLAPPED overlapped {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool connected = false;
    if (ConnectNamedPipe(pipe, &overlapped)) {
        connected = true;
    } else {
        DWORD const error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
            connected = true;
        } else if (error == ERROR_IO_PENDING) {
            HANDLE const events[] = { overlapped.hEvent, stop };
            DWORD transferred = 0;
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
                connected = GetOverlappedResult(pipe, &overlapped, &transferred, FALSE) != 0;
            } else {
                CancelIo(pipe);
                GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
            }
        }
    }
    CloseHandle(overlapped.hEvent);
    return connected;
}

int race(wchar_t const* name)
{
    HANDLE const stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread watcher([stop] {
        wait_for_stdin_to_close();
        SetEvent(stop);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    // A hostile program tries every instance limit: an unlimited one joins
    // any pipe that allows more than one, a limit of one takes a free name
    // for itself alone.
    DWORD const limits[] = { PIPE_UNLIMITED_INSTANCES, 1 };
    unsigned long taken = 0;
    for (unsigned long attempt = 0; WaitForSingleObject(stop, 0) == WAIT_TIMEOUT; ++attempt) {
        HANDLE pipe = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, limits[attempt % 2], 0, 65536, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE)
            continue;
        ++taken;
        std::string message;
        if (wait_for_client(pipe, stop) && read_message(pipe, stop, message)) {
            std::printf("got: %s\n", message.c_str());
            std::fflush(stdout);
        }
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
    }
    watcher.join();
    CloseHandle(stop);
    std::printf("taken %lu\n", taken);
    std::fflush(stdout);
    return 0;
}

}

int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && std::wcscmp(argv[1], L"race") == 0)
        return race(argv[2]);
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
    wait_for_stdin_to_close();
    CloseHandle(pipe);
    return 0;
}
