#pragma once

#include <string>

namespace test_x11 {

// Holds, while it lives, a lock shared by every test process for one
// desktop resource ("clipboard", "keyboard") of the X display in $DISPLAY.
// ctest runs test programs in parallel on one Xvfb; tests that own the
// clipboard or press keys take turns through this lock.
class SharedResourceLock {
public:
    explicit SharedResourceLock(std::string const& resource);
    ~SharedResourceLock();

    SharedResourceLock(SharedResourceLock const&) = delete;
    SharedResourceLock& operator=(SharedResourceLock const&) = delete;

private:
    int m_fd { -1 };
};

}
