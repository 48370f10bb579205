// The instance lock on Linux: a Unix socket bound to an abstract name made
// of the user id. The name lives in the kernel alone, so no file, folder or
// environment variable can hide a running instance from the next start (a
// file in the runtime folder could: another XDG_RUNTIME_DIR, an emptied
// folder). The kernel frees the name when the process ends, however it
// ends, so a crashed instance never keeps the next one out.

#include "platform/instance_lock.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string os_error(int code)
{
    char buffer[256];
    char const* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// Bound for the rest of the process: closing it would free the name.
// Close-on-exec, so that no process started from here holds the name after
// this one has ended.
int g_instance_lock = -1;

}

std::expected<InstanceCheck, std::string> take_instance_lock()
{
    if (g_instance_lock >= 0)
        return InstanceCheck::First;
    // An abstract name starts with a NUL byte and is exactly as long as the
    // address length says: no terminating NUL belongs to it.
    std::string const name = std::string(1, '\0') + "quorlin-instance-" + std::to_string(::getuid());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    auto const length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected("socket failed: " + os_error(errno));
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), length) != 0) {
        int const code = errno;
        ::close(fd);
        if (code == EADDRINUSE)
            return InstanceCheck::AlreadyRunning;
        return std::unexpected("bind failed: " + os_error(code) + ": @" + name.substr(1));
    }
    g_instance_lock = fd;
    return InstanceCheck::First;
}
