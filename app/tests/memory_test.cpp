// labels: unit
// Free memory the allocator kept is handed back to the system.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"

namespace {

// Resident anonymous memory of this process, in kB.
long anonymous_kb()
{
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.starts_with("Anonymous:"))
            return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

// Blocks small enough to come from the heap rather than a mapping of their
// own, so that a free keeps them; the last one stays in use and holds the
// heap's top in place, as the program's own memory does.
TEST(GiveBackFreeMemory, ReturnsWhatAThreadFreedBelowMemoryInUse)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own allocator serves malloc in this build, not the C library's";
#endif
    constexpr std::size_t block = 64 * 1024;
    constexpr std::size_t blocks = 1024; // 64 MiB
    void* kept = nullptr;
    long freed_kb = 0;
    // On a thread of its own, as a speech thread that has ended: its arena
    // outlives it.
    std::thread([&] {
        std::vector<char*> held;
        for (std::size_t i = 0; i < blocks; ++i) {
            auto* bytes = static_cast<char*>(std::malloc(block));
            ASSERT_NE(bytes, nullptr);
            for (std::size_t j = 0; j < block; j += 4096)
                bytes[j] = 1;
            held.push_back(bytes);
        }
        kept = std::malloc(block);
        for (auto* bytes : held)
            std::free(bytes);
        freed_kb = static_cast<long>(blocks * block / 1024);
    }).join();
    long const before = anonymous_kb();
    ASSERT_GT(before, 0) << "no smaps_rollup";

    give_back_free_memory();
    long const after = anonymous_kb();
    EXPECT_LT(after, before - freed_kb / 2) << "anonymous memory " << before << " kB before, " << after << " kB after";
    std::free(kept);
}

}
