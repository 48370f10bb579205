/*
 * Redirects descriptor 2 into an unlinked temporary file and reads it back. take() restores the
 * saved descriptor and rereads the file from offset 0. peek() uses pread at its own offsets, which
 * leaves the file offset shared with descriptor 2, where ongoing writes land, untouched.
 */
#include "support/stderr_capture.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

StderrCapture::StderrCapture()
{
    char name[] = "/tmp/quorlin-stderr-XXXXXX";
    m_file = mkstemp(name);
    unlink(name);
    // Flushes stdio so that text buffered before the switch still reaches the old stderr.
    std::fflush(stderr);
    m_saved = dup(2);
    dup2(m_file, 2);
    m_active = true;
}

StderrCapture::~StderrCapture()
{
    if (m_active)
        take();
    if (m_file >= 0)
        close(m_file);
}

std::string StderrCapture::take()
{
    if (!m_active)
        return {};
    std::fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
    m_active = false;
    std::string out;
    char buffer[4096];
    lseek(m_file, 0, SEEK_SET);
    for (;;) {
        ssize_t n = read(m_file, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string StderrCapture::peek() const
{
    std::fflush(stderr);
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(m_file, buffer, sizeof buffer, at);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}
