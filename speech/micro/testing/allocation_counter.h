// Counts heap allocations in a test binary: every operator new, and every malloc,
// calloc and realloc of the code linked into it (C allocations through the linker's
// --wrap, which the `micro_allocation_counter` target adds). Link that target and
// count between setting and clearing g_counting.
#ifndef SPEECH_MICRO_TESTING_ALLOCATION_COUNTER_H_
#define SPEECH_MICRO_TESTING_ALLOCATION_COUNTER_H_

// Volatile: an optimizing compiler knows malloc reads no program variable and would
// otherwise drop a store to the flag made just before it.
extern volatile bool g_counting;
extern long g_allocations;

// Hands |pointer| to code the compiler cannot see into, so that an optimized build
// keeps a test's own probe allocation instead of eliding the allocation and its free.
void KeepAllocation(void* pointer);

#endif  // SPEECH_MICRO_TESTING_ALLOCATION_COUNTER_H_
