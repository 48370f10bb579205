/*
 * Starts a helper executable from the test program's folder with its standard input and output on
 * anonymous pipes, reads its output a line at a time and waits for it to exit. The constructor
 * creates both pipes, launches the child with its ends, then closes those ends in this process.
 * read_line keeps unread bytes in m_pending across calls. finish closes the child's input, which
 * the helpers treat as the signal to exit, and the destructor calls it before terminating a child
 * that does not exit in time.
 */
#include "support/helper_process.h"

#include <thread>

std::wstring path_beside_test_program(std::wstring const& file_name)
{
    wchar_t self[MAX_PATH + 1] = {};
    DWORD const length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    auto slash = path.find_last_of(L"\\/");
    // With no slash, npos + 1 wraps to 0 and only the file name is returned; for "C:\t\run.exe"
    // the result is "C:\t\" + file_name.
    return path.substr(0, slash + 1) + file_name;
}

namespace {

std::wstring quoted(std::wstring const& argument)
{
    // The helpers take plain words (names, numbers, hex); quoting covers
    // spaces in the path.
    return L"\"" + argument + L"\"";
}

}

HelperProcess::HelperProcess(std::wstring const& name, std::vector<std::wstring> const& arguments)
{
    // Both pipes start inheritable so CreateProcessW, called with inheritance on, hands the child
    // its ends; our ends lose the flag just below.
    SECURITY_ATTRIBUTES inherit { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
    HANDLE child_stdin = nullptr;
    HANDLE child_stdout = nullptr;
    if (!CreatePipe(&child_stdin, &m_stdin, &inherit, 0))
        return;
    if (!CreatePipe(&m_stdout, &child_stdout, &inherit, 0)) {
        CloseHandle(child_stdin);
        return;
    }
    // Our ends stay ours: a child holding them would keep its own input open.
    SetHandleInformation(m_stdin, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(m_stdout, HANDLE_FLAG_INHERIT, 0);

    std::wstring const program = path_beside_test_program(name + L".exe");
    std::wstring command_line = quoted(program);
    for (auto const& argument : arguments)
        command_line += L" " + quoted(argument);

    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_stdin;
    startup.hStdOutput = child_stdout;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info {};
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
            &info)) {
        m_process = info.hProcess;
        CloseHandle(info.hThread);
    }
    // Closing our copies of the child's ends means that once the child exits no write end is left,
    // so ReadFile in read_line sees the end of data instead of waiting.
    CloseHandle(child_stdin);
    CloseHandle(child_stdout);
}

HelperProcess::~HelperProcess()
{
    // m_process is checked first, so -1 here can only mean the wait timed out.
    if (m_process && finish(test_deadline(std::chrono::seconds(5))) == -1)
        TerminateProcess(m_process, 1);
    if (m_process)
        CloseHandle(m_process);
    if (m_stdin)
        CloseHandle(m_stdin);
    if (m_stdout)
        CloseHandle(m_stdout);
}

std::string HelperProcess::read_line(std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto newline = m_pending.find('\n'); newline != std::string::npos) {
            std::string line = m_pending.substr(0, newline);
            m_pending.erase(0, newline + 1);
            // Drops a carriage return, so "ready\r\n" yields "ready".
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        if (!m_stdout || std::chrono::steady_clock::now() >= deadline)
            return {};
        DWORD available = 0;
        // Peeking lets the loop return at the deadline instead of blocking in ReadFile while
        // nothing has arrived.
        if (!PeekNamedPipe(m_stdout, nullptr, 0, nullptr, &available, nullptr))
            return {};
        if (available == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        char buffer[256];
        DWORD got = 0;
        // A failed read or zero bytes ends the search with an empty line; any partial line stays
        // in m_pending.
        if (!ReadFile(m_stdout, buffer, sizeof buffer, &got, nullptr) || got == 0)
            return {};
        m_pending.append(buffer, got);
    }
}

int HelperProcess::finish(std::chrono::milliseconds timeout)
{
    if (!m_process)
        return -1;
    if (m_stdin) {
        CloseHandle(m_stdin);
        // Cleared so the destructor does not close the handle a second time.
        m_stdin = nullptr;
    }
    if (WaitForSingleObject(m_process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(m_process, &code);
    return static_cast<int>(code);
}
