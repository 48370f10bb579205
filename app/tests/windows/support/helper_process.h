#pragma once

#include <windows.h>

#include <chrono>

#include "support/test_deadline.h"
#include <string>
#include <vector>

// Another program, started from a helper executable that sits beside the
// test program. It talks over its standard streams: it writes one line when
// it is ready and exits when its standard input closes.
class HelperProcess {
public:
    // Starts `name`.exe from the test program's folder with the arguments.
    HelperProcess(std::wstring const& name, std::vector<std::wstring> const& arguments);
    ~HelperProcess();
    HelperProcess(HelperProcess const&) = delete;
    HelperProcess& operator=(HelperProcess const&) = delete;

    bool started() const { return m_process != nullptr; }

    // The next line the helper writes (without its line break); empty when
    // it writes nothing more or the time runs out.
    std::string read_line(std::chrono::milliseconds timeout = test_deadline(std::chrono::seconds(10)));

    // Closes the helper's standard input and waits for it to exit; its exit
    // code, or -1 when it did not exit in time.
    int finish(std::chrono::milliseconds timeout = test_deadline(std::chrono::seconds(10)));

private:
    HANDLE m_process { nullptr };
    HANDLE m_stdin { nullptr };
    HANDLE m_stdout { nullptr };
    std::string m_pending;
};

// The full path of a file beside the running test program.
std::wstring path_beside_test_program(std::wstring const& file_name);
