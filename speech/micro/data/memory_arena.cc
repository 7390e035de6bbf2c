#include "speech/micro/data/memory_arena.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace speech {
namespace micro {

namespace {

constexpr int32_t kInitialBlockCapacity = 32;

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

void PrintOutOfMemory(uint64_t size, uint64_t alignment, uint64_t avail, uint64_t need) {
  // 64-bit figures on every target: a 32-bit size_t would print a wrapped request.
  fprintf(stderr, "out of memory! size=%" PRIu64 " align_size=%" PRIu64 " avail=%" PRIu64
          " need=%" PRIu64 "\n", size, alignment, avail, need);
}

// Growable mode: one heap block per request. The list keeps the pointer malloc gave,
// so any alignment works; the caller gets the first aligned address inside it.
void* AllocateGrowable(MemoryArena* arena, uint32_t alignment, uint32_t size, int zero) {
  if (arena->block_count == arena->block_capacity) {
    const int32_t new_capacity =
        arena->block_capacity > 0 ? arena->block_capacity * 2 : kInitialBlockCapacity;
    if (new_capacity <= arena->block_capacity) return nullptr;  // Would overflow.
    void** blocks = static_cast<void**>(
        realloc(arena->blocks, static_cast<size_t>(new_capacity) * sizeof(void*)));
    if (!blocks) return nullptr;
    arena->blocks = blocks;
    arena->block_capacity = new_capacity;
  }
  const size_t raw_size = static_cast<size_t>(size) + alignment - 1;
  uint8_t* raw = static_cast<uint8_t*>(malloc(raw_size > 0 ? raw_size : 1));
  if (!raw) return nullptr;
  const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
  uint8_t* aligned = raw + (alignment - address % alignment) % alignment;
  if (zero == 1) memset(aligned, 0, size);
  arena->blocks[arena->block_count++] = raw;
  arena->used += size;
  return aligned;
}

void* AllocateFixed(MemoryArena* arena, uint32_t alignment, uint32_t size, int zero) {
  const uintptr_t cursor = reinterpret_cast<uintptr_t>(arena->base) + arena->used;
  uint64_t gap;
  if (alignment <= 16 && IsPowerOfTwo(alignment)) {
    gap = (alignment - (cursor & (alignment - 1))) & (alignment - 1);
  } else {
    gap = (alignment - cursor % alignment) % alignment;
  }
  // 64-bit sums: a request near 2^32 must not wrap into a small one.
  const uint64_t need = gap + size;
  const uint64_t avail = arena->capacity - arena->used;
  if (avail == 0 || need > avail) {
    PrintOutOfMemory(size, alignment, avail, need);
    return nullptr;
  }
  uint8_t* result = arena->base + arena->used + gap;
  arena->used += static_cast<uint32_t>(need);
  if (zero == 1) memset(result, 0, size);
  return result;
}

}  // namespace

void MemoryArena::InitGrowable(MemoryArena* arena) {
  arena->mode = kGrowable;
  arena->base = nullptr;
  arena->capacity = 0;
  arena->used = 0;
  arena->blocks = static_cast<void**>(malloc(kInitialBlockCapacity * sizeof(void*)));
  arena->block_count = 0;
  // Without a list the first request tries again to get one.
  arena->block_capacity = arena->blocks ? kInitialBlockCapacity : 0;
}

void MemoryArena::InitFixed(MemoryArena* arena, void* buffer, uint32_t capacity) {
  arena->mode = kFixed;
  arena->base = static_cast<uint8_t*>(buffer);
  arena->capacity = buffer ? capacity : 0;
  arena->used = 0;
  arena->blocks = nullptr;
  arena->block_count = 0;
  arena->block_capacity = 0;
}

void* MemoryArena::Allocate(MemoryArena* arena, uint32_t alignment, uint32_t size, int zero) {
  if (alignment == 0) return nullptr;
  if (arena->mode == kGrowable) return AllocateGrowable(arena, alignment, size, zero);
  return AllocateFixed(arena, alignment, size, zero);
}

void MemoryArena::Release(MemoryArena* arena) {
  arena->used = 0;
  if (arena->mode != kGrowable) return;
  // Read the list into locals first: one of the blocks may hold this very record.
  void** blocks = arena->blocks;
  const int32_t count = arena->block_count;
  arena->blocks = nullptr;
  arena->block_count = 0;
  arena->block_capacity = 0;
  for (int32_t i = 0; i < count; ++i) free(blocks[i]);
  free(blocks);
}

int ArenaAllocArray(uint32_t prefix_count, uint32_t count, uint32_t pad_multiple,
                    uint32_t alignment, uint32_t element_size, void** out,
                    MemoryArena* arena) {
  if (count == 0) {
    *out = nullptr;
    return 1;
  }
  const uint16_t pad = static_cast<uint16_t>(pad_multiple);
  if (!IsPowerOfTwo(pad)) {
    fprintf(stderr, "Padding/Alignment %d value should be a power of 2.\n", pad);
    abort();
  }
  if (alignment == 0) return 0;  // The arena gives null for it, silently.
  // 64-bit sizes: counts come from data files, and a wrapped size would hand out a
  // block far smaller than the array.
  const uint64_t prefix_bytes = static_cast<uint64_t>(prefix_count) * element_size;
  const uint64_t lead = (prefix_bytes + alignment - 1) / alignment * alignment;
  const uint64_t padded = (static_cast<uint64_t>(count) + pad - 1) / pad * pad;
  const uint64_t block_size = lead + padded * element_size;
  if (block_size > UINT32_MAX) {
    const uint64_t avail = arena->mode == MemoryArena::kFixed ? arena->capacity - arena->used : 0;
    PrintOutOfMemory(block_size, alignment, avail, block_size);
    return 0;
  }
  uint8_t* block = static_cast<uint8_t*>(
      MemoryArena::Allocate(arena, alignment, static_cast<uint32_t>(block_size), 0));
  if (!block) return 0;
  memset(block, 0, static_cast<size_t>(block_size));
  *out = block + lead;
  return 1;
}

const int16_t* ConvertInt16ToFloat(const int16_t* source, int32_t count, int32_t scale,
                                   int clamp, float* destination) {
  const float divisor = static_cast<float>(scale);
  for (int32_t i = 0; i < count; ++i) {
    float value = static_cast<float>(source[i]) / divisor;
    if (clamp) {
      if (value > 1.0f) value = 1.0f;
      if (value < -1.0f) value = -1.0f;
    }
    destination[i] = value;
  }
  return count > 0 ? source + count : source;
}

}  // namespace micro
}  // namespace speech
