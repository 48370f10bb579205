// glibc returns the top of a heap on its own, but not free memory below
// memory still in use, nor what sits in the arenas of threads that ended.

#include "platform/memory.h"

#include <malloc.h>

void prepare_memory_allocator()
{
    // glibc raises its threshold for giving a block a mapping of its own to
    // the size of the largest such block freed so far, and the threshold for
    // returning a heap's top to twice that: after one freed copy of ten
    // megabytes, every later large string and list of the program comes from
    // the thread arenas, whose free tops (tens of megabytes) no trim returns.
    // A fixed threshold, the library's own default, keeps every large block
    // in a mapping that its free unmaps.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void give_back_free_memory()
{
    malloc_trim(0);
}
