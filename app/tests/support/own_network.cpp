/*
 * Moves the calling thread into a new network namespace and brings its loopback up, returning an
 * empty string on success or a reason. When a plain unshare is refused, it unshares a user
 * namespace together with the network namespace and maps the caller's user and group ids onto
 * themselves.
 */
#include "support/own_network.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_isolation {

namespace {

std::string failed(char const* what)
{
    return std::string(what) + " failed: " + std::strerror(errno);
}

bool write_text(char const* path, std::string const& text)
{
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::string bring_loopback_up()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failed("socket");
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    // Flags are read first so that up and running are added without clearing the rest.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = failed("SIOCGIFFLAGS on lo");
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            error = failed("SIOCSIFFLAGS on lo");
    }
    ::close(fd);
    return error;
}

}

std::string enter_own_network()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        // Saved now because the fallback's calls overwrite errno; both reasons are reported if the
        // fallback fails too.
        std::string const direct = failed("unshare(CLONE_NEWNET)");
        // Without the right to make one, a user namespace of our own grants
        // it; the user id stays the same, mapped onto itself.
        uid_t const uid = ::getuid();
        gid_t const gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return direct + "; " + failed("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
        // setgroups must be set to deny before an unprivileged process may write gid_map, so the
        // order of these writes matters.
        if (!write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")
            || !write_text("/proc/self/setgroups", "deny")
            || !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return "could not map this user into a user namespace of its own";
    }
    return bring_loopback_up();
}

}
