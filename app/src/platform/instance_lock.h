#pragma once

#include <expected>
#include <string>

// One running program per user: two would speak every copy twice, pay for
// it twice, and the second could never serve the direct channel.

enum class InstanceCheck {
    // This process holds the user's instance lock until it ends.
    First,
    // Another process of this user holds it.
    AlreadyRunning,
};

// Takes the user's instance lock for the rest of the process, whether or not
// the direct channel is served. The lock goes with the process however it
// ends, and no process started from this one holds it. An error text when
// the lock cannot be checked: the caller then cannot tell whether another
// instance runs, and must not run unseen beside it.
std::expected<InstanceCheck, std::string> take_instance_lock();
