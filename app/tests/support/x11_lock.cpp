/*
 * Builds a lock file name from the resource and $DISPLAY, turning '/' and ':' into '_'; for
 * example ":99" becomes "_99". It holds an exclusive flock on that file until the destructor
 * closes the descriptor.
 */
#include "support/x11_lock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace test_x11 {

SharedResourceLock::SharedResourceLock(std::string const& resource)
{
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    for (char& c : display) {
        if (c == '/' || c == ':')
            c = '_';
    }
    auto path = std::filesystem::temp_directory_path() / ("quorlin-test-" + resource + "-" + display + ".lock");
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return;
    while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) { }
}

SharedResourceLock::~SharedResourceLock()
{
    if (m_fd >= 0)
        close(m_fd);
}

}
