// glibc returns the top of a heap on its own, but not free memory below
// memory still in use, nor what sits in the arenas of threads that ended.

#include "platform/memory.h"

#include <malloc.h>

void give_back_free_memory()
{
    malloc_trim(0);
}
