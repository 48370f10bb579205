/*
 * Finds the per-user runtime folder and, for the /tmp fallback, creates it and checks that it is
 * private before handing it out. Errors come back as PipeFailure values carrying the call, the
 * system message and the error code.
 */
#include "platform/linux/runtime_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

PipeFailure failure(char const* call, int code, std::string const& detail)
{
    char buffer[256];
    // The returned pointer, not necessarily buffer, holds the message.
    char const* text = strerror_r(code, buffer, sizeof buffer);
    return PipeFailure { call, std::string(text) + " (os error " + std::to_string(code) + "): " + detail };
}

}

std::string runtime_folder_path()
{
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return runtime;
    return "/tmp/quorlin-" + std::to_string(::geteuid());
}

std::expected<void, PipeFailure> make_private_folder(std::string const& folder)
{
    // EEXIST passes here because an existing folder still faces the checks below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(failure("mkdir", errno, folder));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return std::unexpected(failure("mkdir", errno, folder));
    // A symbolic link fails S_ISDIR under lstat; mode 0755 gives 0755 & 077 = 055, so it is
    // refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(failure("mkdir", EACCES, folder + " is not a private folder of this user"));
    return {};
}

std::expected<std::string, PipeFailure> open_runtime_folder()
{
    // A relative value such as "run" falls through to /tmp, while an absolute one is returned
    // unchecked.
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return std::string(runtime);
    std::string folder = runtime_folder_path();
    if (auto made = make_private_folder(folder); !made)
        return std::unexpected(made.error());
    return folder;
}
