// labels: unit
// The runtime folder and the instance lock against folders and files that
// someone else prepared.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/instance_lock.h"
#include "platform/linux/runtime_folder.h"
#include "support/fake_elevenlabs.h"
#include "support/paths.h"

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

// Whether another process could take the lock on `path` now.
bool free_for_another_process(fs::path const& path)
{
    std::string const command = "flock --nonblock --exclusive '" + path.string() + "' true";
    int const status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The lock is the process's for good once taken, so the cases run in this
// order, the one that takes it last.
TEST(InstanceLock, RefusedThroughALinkHeldElsewhereThenTaken)
{
    fs::path const dir = test_paths::make_temp_dir("quorlin-lock");
    ScopedEnv env("XDG_RUNTIME_DIR", dir.string());
    fs::path const lock = dir / "quorlin.instance.lock";

    // A symbolic link where the lock file goes is never followed.
    fs::path const elsewhere = dir / "elsewhere";
    std::ofstream(elsewhere) << "keep me";
    fs::create_symlink(elsewhere, lock);
    auto linked = take_instance_lock();
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error(), "open failed: Too many levels of symbolic links (os error 40): " + lock.string());
    EXPECT_EQ(test_paths::read_file(elsewhere), "keep me");
    fs::remove(lock);

    // Held by another instance.
    {
        int other = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        auto held = take_instance_lock();
        ASSERT_TRUE(held.has_value()) << held.error();
        EXPECT_EQ(*held, InstanceCheck::AlreadyRunning);
        ::close(other);
    }

    // Free: taken, kept, and private.
    ASSERT_TRUE(free_for_another_process(lock));
    auto taken = take_instance_lock();
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(*taken, InstanceCheck::First);
    EXPECT_FALSE(free_for_another_process(lock));
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}
