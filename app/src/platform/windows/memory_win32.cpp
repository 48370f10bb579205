// The C runtime's heap keeps freed blocks committed until asked to give
// them back.

#include "platform/memory.h"

#include <malloc.h>

// The heap gives large blocks mappings of their own already.
void prepare_memory_allocator() { }

void give_back_free_memory()
{
    _heapmin();
}
