#pragma once

// Sets the allocator up so that the memory of large blocks goes back to the
// system when they are freed. Called once at start-up, before any other
// thread runs.
void prepare_memory_allocator();

// Hands the heap's free memory back to the system. The allocator keeps what
// the program freed for later use, in every thread's arena: after a large
// item (a copy of ten megabytes, its request, its answer and its sound) that
// is a hundred megabytes the program may never use again. Called once an
// item has ended, not on a timer: an idle program frees nothing.
void give_back_free_memory();
