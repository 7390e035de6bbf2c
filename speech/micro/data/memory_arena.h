// The allocator behind every object of the hotword library. An object takes all its
// parts from one arena and is destroyed by releasing that arena as a whole; nothing
// inside an object is freed on its own.
//
// Two modes: growable (each request its own aligned heap block, all freed by
// Release) and fixed (requests carved in order out of one caller-supplied buffer,
// which the caller keeps owning). An arena belongs to one object and is used from the
// thread that owns that object; it takes no locks. Failures are null results (with a
// line on stderr where the text below says so); nothing here aborts except a
// programming error in ArenaAllocArray's pad multiple.
#ifndef SPEECH_MICRO_DATA_MEMORY_ARENA_H_
#define SPEECH_MICRO_DATA_MEMORY_ARENA_H_

#include <cstdint>

namespace speech {
namespace micro {

// A plain record, copied by value where an object takes over the arena it was built
// from (see ArenaObjectBuilder).
struct MemoryArena {
  enum Mode : int32_t { kFixed = 0, kGrowable = 1 };

  int32_t mode;
  uint8_t* base;            // Fixed: the caller's buffer. Growable: null.
  uint32_t capacity;        // Fixed: bytes in the buffer. Growable: 0.
  uint32_t used;            // Fixed: bytes handed out, gaps included. Growable: sum of sizes.
  void** blocks;            // Growable: every block handed out, in order.
  int32_t block_count;      // Growable: entries in use in |blocks|.
  int32_t block_capacity;   // Growable: entries allocated in |blocks|; starts at 32.

  static void InitGrowable(MemoryArena* arena);
  // |buffer| may be null with |capacity| 0: such an arena refuses every request,
  // which suits readers that are handed the record to fill.
  static void InitFixed(MemoryArena* arena, void* buffer, uint32_t capacity);
  // |size| bytes at an address that is a multiple of |alignment|, zeroed when |zero|
  // is exactly 1; null when the arena cannot supply them. Alignment 0 gives null
  // silently. Fixed mode prints "out of memory! ..." when out of space.
  static void* Allocate(MemoryArena* arena, uint32_t alignment, uint32_t size, int zero);
  // Fixed: resets |used| (the arena may be used again). Growable: frees every block
  // and the block list; the arena must not be used again.
  static void Release(MemoryArena* arena);
};

// A zeroed array of |count| elements padded up to a multiple of |pad_multiple|, with
// room for |prefix_count| zeroed elements right before the returned pointer (history
// kept ahead of the data). Returns 1 and sets |*out|, or 0 with |*out| untouched when
// the arena cannot supply the block or its size does not fit 32 bits. |count| 0 sets
// null and succeeds without touching the arena. A |pad_multiple| that is not a nonzero
// power of two is a programming error and aborts.
int ArenaAllocArray(uint32_t prefix_count, uint32_t count, uint32_t pad_multiple,
                    uint32_t alignment, uint32_t element_size, void** out,
                    MemoryArena* arena);

// Converts |count| samples to float, each divided by |scale|; with |clamp| nonzero the
// results are limited to [-1, 1]. Returns |source| advanced by |count|.
const int16_t* ConvertInt16ToFloat(const int16_t* source, int32_t count, int32_t scale,
                                   int clamp, float* destination);

// Builds an object that owns its arena: the object is the arena's first request, its
// parts follow, and Finish() copies the arena into the object's |arena| member, from
// which FreeArenaObject releases everything, the object included. A builder that is
// destroyed unfinished releases what it allocated, so a failed build leaks nothing.
// T is a plain record with a `MemoryArena arena` member.
template <typename T>
class ArenaObjectBuilder {
 public:
  ArenaObjectBuilder() {
    MemoryArena::InitGrowable(&arena_);
    object_ = static_cast<T*>(MemoryArena::Allocate(&arena_, 16, sizeof(T), 1));
  }
  ArenaObjectBuilder(const ArenaObjectBuilder&) = delete;
  ArenaObjectBuilder& operator=(const ArenaObjectBuilder&) = delete;
  ~ArenaObjectBuilder() {
    if (!finished_) MemoryArena::Release(&arena_);
  }

  // Null when even the object could not be allocated.
  T* object() const { return object_; }
  MemoryArena* arena() { return &arena_; }

  // Hands the object over; null (after releasing everything) when it was never
  // allocated.
  T* Finish() {
    if (!object_) return nullptr;
    object_->arena = arena_;
    finished_ = true;
    return object_;
  }

 private:
  MemoryArena arena_;
  T* object_ = nullptr;
  bool finished_ = false;
};

// Releases an object built by ArenaObjectBuilder; null is accepted. The arena record
// is copied out first, because releasing frees the memory it lives in.
template <typename T>
void FreeArenaObject(T* object) {
  if (!object) return;
  MemoryArena arena = object->arena;
  MemoryArena::Release(&arena);
}

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_MEMORY_ARENA_H_
