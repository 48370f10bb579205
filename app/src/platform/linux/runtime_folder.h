#pragma once

#include <expected>
#include <string>

#include "platform/pipe_server.h"

// The folder where the running program keeps what only its own user may
// reach: the direct channel's socket and the lock files. It is
// $XDG_RUNTIME_DIR when that names an absolute path, and otherwise a folder of
// this user's own under /tmp, "/tmp/quorlin-<uid>".

// The folder's path, worked out without touching the file system.
std::string runtime_folder_path();

// The folder, ready for use: the /tmp one is made when missing and refused
// unless it is private (see make_private_folder).
std::expected<std::string, PipeFailure> open_runtime_folder();

// Makes `folder` with mode 0700 when it is missing, and accepts it only when
// it is a real folder (not a symbolic link), owned by this user and closed
// to everybody else. In a shared folder such as /tmp, a folder of that name
// may have been put there by someone else first, to read or replace what we
// put inside.
std::expected<void, PipeFailure> make_private_folder(std::string const& folder);
