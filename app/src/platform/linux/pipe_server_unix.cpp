// The direct channel's endpoint on Linux: a Unix stream socket named after
// the last component of the pipe name, in $XDG_RUNTIME_DIR (or in a private
// folder of ours under /tmp). The socket file is 0600, every peer's user is
// checked against ours, and one message is what a client sends before it
// shuts down writing or closes.
//
// A lock file beside the socket ("<name>.lock", held with flock for as long
// as the socket is served) tells a running instance apart from a stale
// socket without connecting to it: a probe connection would reach the
// running instance as a client and queue an empty message there.

#include "platform/pipe_server.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/linux/runtime_folder.h"
#include "util/log.h"

namespace {

constexpr int listen_backlog = 64;

// How long a wait for a client goes before it checks that the socket file is
// still ours. A cleanup of the runtime folder may remove it, and nobody could
// reach the socket again.
constexpr int endpoint_check_interval_ms = 5000;

std::string os_error(int code)
{
    char buffer[256];
    char const* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

PipeFailure failure(char const* call, int code, std::string const& detail = {})
{
    std::string error = os_error(code);
    if (!detail.empty())
        error += ": " + detail;
    return PipeFailure { call, std::move(error) };
}

// Socket files this process serves, for removal when the process ends. A
// signal handler reads them, so a slot is plain data published by an atomic
// state, and nothing is allocated.
struct EndpointFile {
    std::atomic<int> state { 0 }; // 0 free, 1 being written, 2 published
    char path[sizeof(sockaddr_un::sun_path)] {};
    dev_t device {};
    ino_t inode {};
};

static_assert(std::atomic<int>::is_always_lock_free);

EndpointFile g_endpoint_files[16];

int publish_endpoint_file(std::string const& path, struct stat const& st)
{
    for (int i = 0; i < static_cast<int>(std::size(g_endpoint_files)); ++i) {
        auto& slot = g_endpoint_files[i];
        int expected = 0;
        if (!slot.state.compare_exchange_strong(expected, 1))
            continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.device = st.st_dev;
        slot.inode = st.st_ino;
        slot.state.store(2, std::memory_order_release);
        return i;
    }
    return -1;
}

void withdraw_endpoint_file(int index)
{
    if (index >= 0)
        g_endpoint_files[index].state.store(0, std::memory_order_release);
}

// Whether `path` still names the socket file we created.
bool is_our_file(char const* path, dev_t device, ino_t inode)
{
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device && st.st_ino == inode;
}

// The socket's name: the pipe name's last component ("\\.\pipe\quorlin" gives
// "quorlin").
std::string last_component(std::string_view pipe_name)
{
    auto cut = pipe_name.find_last_of("\\/");
    return std::string(cut == std::string_view::npos ? pipe_name : pipe_name.substr(cut + 1));
}

class UnixPipeServer final : public PipeServer {
public:
    explicit UnixPipeServer(std::string name)
        : m_name(std::move(name))
    {
    }

    ~UnixPipeServer() override
    {
        close_instance();
        close_listener(true);
        if (m_lock >= 0)
            ::close(m_lock);
    }

    std::expected<void, PipeFailure> open_instance() override
    {
        if (m_listener >= 0) {
            if (is_our_file(m_path.c_str(), m_device, m_inode))
                return {};
            // Our socket file was removed or replaced: no client can reach
            // this socket any more, so it is made again.
            log_line("direct-channel: " + m_path + " was removed or replaced: listening anew");
            close_listener(false);
        }
        return create_listener();
    }

    std::expected<void, PipeFailure> wait_for_client() override
    {
        for (;;) {
            pollfd p { m_listener, POLLIN, 0 };
            int ready = ::poll(&p, 1, endpoint_check_interval_ms);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(failure("poll", errno));
            }
            if (ready == 0) {
                if (is_our_file(m_path.c_str(), m_device, m_inode))
                    continue;
                log_line("direct-channel: " + m_path + " was removed or replaced: listening anew");
                close_listener(false);
                if (auto made = create_listener(); !made)
                    return std::unexpected(made.error());
                continue;
            }
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                    continue;
                return std::unexpected(failure("accept", errno));
            }
            ucred peer {};
            socklen_t size = sizeof peer;
            if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
                log_line("direct-channel: refused a client whose user is unknown (" + os_error(errno) + ")");
                ::close(client);
                continue;
            }
            if (peer.uid != ::geteuid()) {
                log_line("direct-channel: refused a client of another user (uid " + std::to_string(peer.uid)
                    + ", pid " + std::to_string(peer.pid) + ")");
                ::close(client);
                continue;
            }
            m_client = client;
            return {};
        }
    }

    ChunkRead read_chunk(std::span<char> buffer, std::chrono::milliseconds idle_limit) override
    {
        using namespace std::chrono;
        auto const deadline = steady_clock::now() + idle_limit;
        for (;;) {
            auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            pollfd p { m_client, POLLIN, 0 };
            int ready = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return { ChunkEnd::Failed, 0, failure("poll", errno) };
            }
            if (ready == 0)
                return { ChunkEnd::IdleLimit, 0, {} };
            ssize_t n = ::recv(m_client, buffer.data(), buffer.size(), 0);
            if (n > 0)
                return { ChunkEnd::MoreData, static_cast<std::size_t>(n), {} };
            if (n == 0)
                return { ChunkEnd::ClientClosed, 0, {} };
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return { ChunkEnd::Failed, 0, failure("recv", errno) };
        }
    }

    void close_instance() override
    {
        if (m_client >= 0) {
            ::close(m_client);
            m_client = -1;
        }
    }

private:
    std::expected<void, PipeFailure> create_listener()
    {
        if (m_name.empty() || m_name == "." || m_name == "..")
            return std::unexpected(failure("bind", EINVAL, "no socket name in the pipe name"));
        auto folder = open_runtime_folder();
        if (!folder)
            return std::unexpected(folder.error());
        std::string path = *folder + "/" + m_name;
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            return std::unexpected(failure("bind", ENAMETOOLONG, path));
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

        if (m_lock < 0) {
            std::string lock_path = path + ".lock";
            int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (lock < 0)
                return std::unexpected(failure("open", errno, lock_path));
            if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
                int code = errno;
                ::close(lock);
                if (code == EWOULDBLOCK)
                    return std::unexpected(failure("bind", EADDRINUSE, path + " is served by another running instance"));
                return std::unexpected(failure("flock", code, lock_path));
            }
            m_lock = lock;
        }

        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return std::unexpected(failure("socket", errno));
        // Linux gives the socket file the mode of the socket, so it is never
        // open to others, not even for a moment.
        ::fchmod(fd, 0600);
        auto bind_here = [&] { return ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address); };
        if (bind_here() != 0) {
            int code = errno;
            if (code != EADDRINUSE) {
                ::close(fd);
                return std::unexpected(failure("bind", code, path));
            }
            if (auto stale = check_stale(path, address); !stale) {
                ::close(fd);
                return std::unexpected(stale.error());
            }
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                code = errno;
                ::close(fd);
                return std::unexpected(failure("unlink", code, path));
            }
            if (bind_here() != 0) {
                code = errno;
                ::close(fd);
                return std::unexpected(failure("bind", code, path));
            }
        }
        struct stat st {};
        if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(fd, listen_backlog) != 0) {
            int code = errno;
            ::unlink(path.c_str());
            ::close(fd);
            return std::unexpected(failure("listen", code, path));
        }
        m_listener = fd;
        m_path = std::move(path);
        m_device = st.st_dev;
        m_inode = st.st_ino;
        m_published = publish_endpoint_file(m_path, st);
        return {};
    }

    // Whether the file in the way is a socket nobody serves any more. Anything
    // else (not a socket, or a socket that answers) is left alone.
    std::expected<void, PipeFailure> check_stale(std::string const& path, sockaddr_un const& address)
    {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return errno == ENOENT ? std::expected<void, PipeFailure> {} : std::unexpected(failure("bind", errno, path));
        if (!S_ISSOCK(st.st_mode))
            return std::unexpected(failure("bind", EADDRINUSE, path + " is not a socket and is left as it is"));
        // A probe is a connection that the other program receives (another
        // instance of ours would queue it as an empty message): a file is
        // probed once, and its verdict stands until the file changes.
        if (m_probed && m_probed->device == st.st_dev && m_probed->inode == st.st_ino
            && m_probed->changed.tv_sec == st.st_ctim.tv_sec && m_probed->changed.tv_nsec == st.st_ctim.tv_nsec)
            return std::unexpected(m_probed->verdict);
        m_probed.reset();
        // Without blocking: a program whose queue of connections is full
        // would otherwise hold the listener until it accepts.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0)
            return std::unexpected(failure("socket", errno));
        int connected = ::connect(probe, reinterpret_cast<sockaddr const*>(&address), sizeof address);
        int code = errno;
        ::close(probe);
        if (connected != 0 && code == ECONNREFUSED)
            return {};
        PipeFailure verdict = connected == 0
            ? failure("bind", EADDRINUSE, path + " is served by another program")
            : failure("bind", EADDRINUSE, path + " cannot be checked (" + os_error(code) + ")");
        m_probed = ProbedFile { st.st_dev, st.st_ino, st.st_ctim, verdict };
        return std::unexpected(std::move(verdict));
    }

    void close_listener(bool remove_file)
    {
        if (m_listener < 0)
            return;
        withdraw_endpoint_file(m_published);
        m_published = -1;
        if (remove_file && is_our_file(m_path.c_str(), m_device, m_inode))
            ::unlink(m_path.c_str());
        ::close(m_listener);
        m_listener = -1;
    }

    // A socket of another program in our path, and what its probe found.
    struct ProbedFile {
        dev_t device {};
        ino_t inode {};
        timespec changed {};
        PipeFailure verdict;
    };

    std::string m_name;
    std::string m_path;
    std::optional<ProbedFile> m_probed;
    int m_listener { -1 };
    int m_client { -1 };
    int m_lock { -1 };
    int m_published { -1 };
    dev_t m_device {};
    ino_t m_inode {};
};

}

std::string pipe_endpoint_name(std::string const& pipe_name)
{
    return runtime_folder_path() + "/" + last_component(pipe_name);
}

std::unique_ptr<PipeServer> make_pipe_server(std::string const& pipe_name)
{
    return std::make_unique<UnixPipeServer>(last_component(pipe_name));
}

void remove_pipe_endpoint_files() noexcept
{
    for (auto& slot : g_endpoint_files) {
        if (slot.state.load(std::memory_order_acquire) != 2)
            continue;
        if (is_our_file(slot.path, slot.device, slot.inode))
            ::unlink(slot.path);
    }
}
