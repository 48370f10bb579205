// labels: unit
// The runtime folder against folders and files that someone else prepared,
// and the instance lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/instance_lock.h"
#include "platform/linux/runtime_folder.h"
#include "support/fake_elevenlabs.h"
#include "support/own_network.h"
#include "support/paths.h"
#include "support/test_deadline.h"

namespace fs = std::filesystem;

namespace {

TEST(RuntimeFolder, OnlyAPrivateFolderOfOursIsTaken)
{
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> prepare;
        bool taken;
        bool needs_root;
    };
    Case const cases[] = {
        { "missing: made", [](fs::path const&) { }, true, false },
        { "ours and private", [](fs::path const& p) { fs::create_directory(p), fs::permissions(p, fs::perms::owner_all); },
            true, false },
        { "open to others (0755)",
            [](fs::path const& p) {
                fs::create_directory(p);
                ::chmod(p.c_str(), 0755);
            },
            false, false },
        { "readable by the group (0740)",
            [](fs::path const& p) {
                fs::create_directory(p);
                ::chmod(p.c_str(), 0740);
            },
            false, false },
        { "a symbolic link to a private folder of ours",
            [](fs::path const& p) {
                fs::path target = p.string() + "-target";
                fs::create_directory(target);
                fs::permissions(target, fs::perms::owner_all);
                fs::create_directory_symlink(target, p);
            },
            false, false },
        { "a folder of another user",
            [](fs::path const& p) {
                fs::create_directory(p);
                ::chmod(p.c_str(), 0700);
                ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
            },
            false, true },
        { "a regular file", [](fs::path const& p) { std::ofstream(p) << "x"; }, false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "skipped (needs root to hand a folder to another user): " << c.name << "\n";
            continue;
        }
        fs::path const base = test_paths::make_temp_dir("quorlin-rt");
        fs::path const folder = base / "quorlin-1000";
        ASSERT_NO_FATAL_FAILURE(c.prepare(folder));
        struct stat before {};
        bool const existed = ::lstat(folder.c_str(), &before) == 0;

        auto made = make_private_folder(folder.string());
        EXPECT_EQ(made.has_value(), c.taken);
        struct stat after {};
        ASSERT_EQ(::lstat(folder.c_str(), &after), 0);
        if (c.taken) {
            EXPECT_TRUE(S_ISDIR(after.st_mode));
            EXPECT_EQ(after.st_mode & 07777, 0700u);
            EXPECT_EQ(after.st_uid, ::geteuid());
        } else {
            EXPECT_EQ(made.error().call, "mkdir");
            EXPECT_NE(made.error().error.find(folder.string() + " is not a private folder of this user"),
                std::string::npos)
                << made.error().error;
            // Left as it was found.
            ASSERT_TRUE(existed);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
        fs::remove_all(base);
    }
}

TEST(RuntimeFolder, PathWithAndWithoutTheRuntimeVariable)
{
    {
        ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/4321");
        EXPECT_EQ(runtime_folder_path(), "/run/user/4321");
    }
    {
        // Only an absolute path is taken.
        ScopedEnv env("XDG_RUNTIME_DIR", "relative/run");
        EXPECT_EQ(runtime_folder_path(), "/tmp/quorlin-" + std::to_string(::geteuid()));
    }
}

// The user's instance lock: an abstract socket name, in the network
// namespace of this test's own (another test's app, or a Quorlin the user
// runs, holds the name in theirs).
std::string const instance_name = std::string(1, '\0') + "quorlin-instance-" + std::to_string(::getuid());

// A socket bound to the instance name, as another running instance holds
// it; -1 when the name is taken already.
int bind_instance_name()
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, instance_name.data(), instance_name.size());
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&address),
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + instance_name.size()))
        != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// In a process of its own, as the lock is the process's for good once
// taken: held by another instance, then free and taken, and kept. No file
// and no variable takes part: the runtime folder named here does not even
// exist. Empty when all went as it should, else what did not.
std::string held_elsewhere_then_taken_for_good()
{
    if (auto isolated = test_isolation::enter_own_network(); !isolated.empty())
        return "no network namespace of this test's own: " + isolated;
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent/quorlin-runtime", 1);

    int other = bind_instance_name();
    if (other < 0)
        return std::string("could not hold the name as another instance: ") + std::strerror(errno);
    auto held = take_instance_lock();
    ::close(other);
    if (!held)
        return "held elsewhere: " + held.error();
    if (*held != InstanceCheck::AlreadyRunning)
        return "held elsewhere, yet taken";

    auto taken = take_instance_lock();
    if (!taken)
        return "free: " + taken.error();
    if (*taken != InstanceCheck::First)
        return "free, yet not taken";
    if (int again = bind_instance_name(); again >= 0 || errno != EADDRINUSE)
        return "taken, yet the name is free";
    auto kept = take_instance_lock();
    if (!kept || *kept != InstanceCheck::First)
        return "taken, then not kept";
    return {};
}

TEST(InstanceLock, HeldElsewhereThenTakenForGood)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string const failure = held_elsewhere_then_taken_for_good();
            std::fprintf(stderr, "%s\n", failure.c_str());
            std::_Exit(failure.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// In a process of its own: whether a program that the instance starts
// leaves the lock alone. The instance here is a child that takes the lock
// and then becomes that program, which lives on until released.
bool started_program_leaves_the_lock()
{
    if (!test_isolation::enter_own_network().empty())
        return false;
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
        return false;
    pid_t const child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        auto taken = take_instance_lock();
        if (!taken || *taken != InstanceCheck::First || bind_instance_name() != -1)
            ::_exit(3);
        ::dup2(ready[1], 1);
        ::dup2(release[0], 0);
        ::execl("/bin/sh", "sh", "-c", "echo started; read line", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char buffer[16] {};
    pollfd started { ready[0], POLLIN, 0 };
    bool const running = ::poll(&started, 1, static_cast<int>(test_deadline(std::chrono::seconds(30)).count())) == 1
        && ::read(ready[0], buffer, sizeof buffer - 1) > 0 && std::string(buffer) == "started\n";
    // Free for the next start while the started program lives.
    int const next = running ? bind_instance_name() : -1;
    if (running && next < 0)
        std::fprintf(stderr, "the started program holds the lock: %s\n", std::strerror(errno));
    if (next >= 0)
        ::close(next);
    if (::write(release[1], "\n", 1) != 1)
        return false;
    int status = 0;
    ::waitpid(child, &status, 0);
    return running && next >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A program that the instance starts does not hold the lock: once the
// instance has ended, the next start runs, even while that program lives on.
TEST(InstanceLock, NotHeldByProgramsItStarts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(started_program_leaves_the_lock() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// In a process of its own: whether the lock, with no descriptor left to
// open, says why it cannot be checked.
bool uncheckable_lock_says_why()
{
    if (!test_isolation::enter_own_network().empty())
        return false;
    int const lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit const limit { static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free) };
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    auto taken = take_instance_lock();
    bool const ok = !taken && taken.error() == "socket failed: Too many open files (os error 24)";
    if (!ok)
        std::fprintf(stderr, "%s\n", taken ? "taken" : taken.error().c_str());
    return ok;
}

// A lock that cannot be checked says why, and the caller (main) stops: it
// never reads as the first instance.
TEST(InstanceLock, UncheckableLockIsAnError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(uncheckable_lock_says_why() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}
