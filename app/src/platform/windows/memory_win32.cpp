// The C runtime's heap keeps freed blocks committed until asked to give
// them back.

#include "platform/memory.h"

#include <malloc.h>

void give_back_free_memory()
{
    _heapmin();
}
