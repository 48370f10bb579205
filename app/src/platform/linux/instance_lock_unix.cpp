// The instance lock on Linux: an flock on a file in the runtime folder.
// The kernel lets go of it when the process ends, however it ends, so a
// crashed instance never keeps the next one out.

#include "platform/instance_lock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/linux/runtime_folder.h"

namespace {

std::string os_error(int code)
{
    char buffer[256];
    char const* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// Open for the rest of the process: closing it would let the lock go.
int g_instance_lock = -1;

}

std::expected<InstanceCheck, std::string> take_instance_lock()
{
    if (g_instance_lock >= 0)
        return InstanceCheck::First;
    auto folder = open_runtime_folder();
    if (!folder)
        return std::unexpected(folder.error().call + " failed: " + folder.error().error);
    std::string const path = *folder + "/quorlin.instance.lock";
    // Never through a symbolic link: the lock file is ours alone.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected("open failed: " + os_error(errno) + ": " + path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int const code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK)
            return InstanceCheck::AlreadyRunning;
        return std::unexpected("flock failed: " + os_error(code) + ": " + path);
    }
    g_instance_lock = fd;
    return InstanceCheck::First;
}
