/*
 * Stands in for the C allocation functions and global operator new, adding one to g_allocations
 * for a request made while g_counting is set, then passing it to the real allocator. Releases are
 * not counted.
 */
#include "speech/micro/testing/allocation_counter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

volatile bool g_counting = false;
long g_allocations = 0;

namespace {
// A volatile store has to be carried out, so a pointer written here counts as used.
void* volatile g_kept = nullptr;
}  // namespace

void KeepAllocation(void* pointer) { g_kept = pointer; }

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);
void* __wrap_malloc(size_t size) {
  if (g_counting) ++g_allocations;
  return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
  if (g_counting) ++g_allocations;
  return __real_calloc(count, size);
}
void* __wrap_realloc(void* pointer, size_t size) {
  if (g_counting) ++g_allocations;
  return __real_realloc(pointer, size);
}
}

void* operator new(size_t size) {
  if (g_counting) ++g_allocations;
  // Going straight to __real_malloc keeps one new from being counted twice. malloc(0) may return
  // null, which would throw below, so an empty request asks for one byte.
  void* p = __real_malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
