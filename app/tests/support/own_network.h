#pragma once

#include <string>

namespace test_isolation {

// Moves the calling thread, and every thread and process it starts from then
// on, into a network namespace of its own whose loopback is up. The app's
// one-per-user instance lock is an abstract socket name, and such names live
// in a network namespace: apps started from here never meet the apps of
// tests running beside this one, nor a Quorlin the user is running. Call it
// before starting the fake servers that the app is to reach on 127.0.0.1.
// Empty when done, else why it could not be done.
std::string enter_own_network();

}
