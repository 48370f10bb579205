// The Windows form of the test support's stderr capture: a temporary file
// that the C runtime's descriptor 2 points at while capturing.
#include "support/stderr_capture.h"

#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

StderrCapture::StderrCapture()
{
    wchar_t folder[MAX_PATH + 1] = {};
    wchar_t path[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"qst", 0, path);
    m_file = _wopen(path, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_TRUNC);
    std::fflush(stderr);
    m_saved = _dup(2);
    _dup2(m_file, 2);
    m_active = true;
}

StderrCapture::~StderrCapture()
{
    if (m_active)
        take();
    if (m_file >= 0)
        _close(m_file);
}

std::string StderrCapture::take()
{
    if (!m_active)
        return {};
    std::fflush(stderr);
    _dup2(m_saved, 2);
    _close(m_saved);
    m_active = false;
    std::string out;
    char buffer[4096];
    _lseek(m_file, 0, SEEK_SET);
    for (;;) {
        int n = _read(m_file, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}
