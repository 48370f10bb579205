#pragma once

#include <string>

// Captures everything written to file descriptor 2 between construction and
// take(), including writes from other threads.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(StderrCapture const&) = delete;
    StderrCapture& operator=(StderrCapture const&) = delete;

    // Stops capturing and returns what was written.
    std::string take();
    // What was written so far; capturing goes on.
    std::string peek() const;

private:
    int m_saved { -1 };
    int m_file { -1 };
    bool m_active { false };
};
