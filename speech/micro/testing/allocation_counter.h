// Counts heap allocations in a test binary: every operator new, and every malloc,
// calloc and realloc of the code linked into it (C allocations through the linker's
// --wrap, which the `micro_allocation_counter` target adds). Link that target and
// count between setting and clearing g_counting.
#ifndef SPEECH_MICRO_TESTING_ALLOCATION_COUNTER_H_
#define SPEECH_MICRO_TESTING_ALLOCATION_COUNTER_H_

extern bool g_counting;
extern long g_allocations;

#endif  // SPEECH_MICRO_TESTING_ALLOCATION_COUNTER_H_
