/*
 * Checks the arena's arithmetic and ownership with exact addresses, byte counts and stderr text.
 * Fixed arenas run over small aligned stack buffers, so gaps and refusals can be worked out by
 * hand, while growable arenas are checked through their block list and by leak checking on
 * release. The later tests build on that: padded arrays with a prefix, sample conversion, and an
 * object that lives inside the arena it owns.
 */
#include "speech/micro/data/memory_arena.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "speech/micro/data/testing/stderr_capture.h"

namespace speech {
namespace micro {
namespace {

using test::CaptureStderr;

TEST(MemoryArenaTest, FixedArenaCarvesInOrderAndRefusesWhatDoesNotFit) {
  alignas(16) uint8_t buffer[64];
  MemoryArena arena;
  MemoryArena::InitFixed(&arena, buffer, sizeof(buffer));
  EXPECT_EQ(MemoryArena::Allocate(&arena, 16, 10, 0), buffer);
  EXPECT_EQ(MemoryArena::Allocate(&arena, 16, 10, 0), buffer + 16);
  // The second request starts at 16 after a gap of 6, so used is 16 + 10 = 26, gap included.
  EXPECT_EQ(arena.used, 26u);
  void* result = buffer;
  // From offset 26 the next multiple of 16 is 32: a gap of 6 plus 40 bytes needs 46, but only 64 -
  // 26 = 38 are left. The refusal must leave used at 26.
  EXPECT_EQ(CaptureStderr([&] { result = MemoryArena::Allocate(&arena, 16, 40, 0); }),
            "out of memory! size=40 align_size=16 avail=38 need=46\n");
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(arena.used, 26u);
  // Other alignments take the modulo path; zeroing is asked with exactly 1.
  memset(buffer + 26, 0xAB, sizeof(buffer) - 26);
  // A zero argument of 2 must not clear the memory, so the 0xAB fill has to show through.
  uint8_t* three = static_cast<uint8_t*>(MemoryArena::Allocate(&arena, 3, 4, 2));
  const uintptr_t cursor = reinterpret_cast<uintptr_t>(buffer + 26);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(three), cursor + (3 - cursor % 3) % 3);
  EXPECT_EQ(three[0], 0xAB);
  uint8_t* zeroed = static_cast<uint8_t*>(MemoryArena::Allocate(&arena, 4, 4, 1));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed), (reinterpret_cast<uintptr_t>(three) + 4 + 3) / 4 * 4);
  EXPECT_EQ(zeroed[0] | zeroed[1] | zeroed[2] | zeroed[3], 0);

  MemoryArena::Release(&arena);  // A fixed arena is reusable from empty.
  EXPECT_EQ(MemoryArena::Allocate(&arena, 16, 64, 0), buffer);
  // Full: even a zero-byte request fails.
  EXPECT_EQ(CaptureStderr([&] { result = MemoryArena::Allocate(&arena, 1, 0, 0); }),
            "out of memory! size=0 align_size=1 avail=0 need=0\n");
  EXPECT_EQ(result, nullptr);
}

TEST(MemoryArenaTest, RefusesWithoutPrintingOrChangingState) {
  alignas(16) uint8_t buffer[32];
  // The last case starts 4 bytes into a 16-aligned buffer, so the gap is 12 and the need is
  // 4294967295 + 12 = 4294967307.
  struct Case {
    const char* name;
    bool growable;
    void* buffer;
    uint32_t capacity;
    uint32_t alignment;
    uint32_t size;
    const char* message;
  } cases[] = {
      {"fixed, alignment 0", false, buffer, 32, 0, 4, ""},
      {"growable, alignment 0", true, nullptr, 0, 0, 4, ""},
      {"no buffer", false, nullptr, 0, 16, 8, "out of memory! size=8 align_size=16 avail=0 need=8\n"},
      // With 32-bit sums gap + size would wrap to 4 and be granted.
      {"fixed, wrapping size", false, buffer + 4, 28, 16, 0xFFFFFFFFu,
       "out of memory! size=4294967295 align_size=16 avail=28 need=4294967307\n"},
  };
  for (const Case& c : cases) {
    MemoryArena arena;
    if (c.growable) {
      MemoryArena::InitGrowable(&arena);
    } else {
      MemoryArena::InitFixed(&arena, c.buffer, c.capacity);
    }
    // Starts non-null, so the null checked below can only come from Allocate.
    void* result = buffer;
    EXPECT_EQ(CaptureStderr([&] { result = MemoryArena::Allocate(&arena, c.alignment, c.size, 1); }),
              c.message)
        << c.name;
    EXPECT_EQ(result, nullptr) << c.name;
    EXPECT_EQ(arena.used, 0u) << c.name;
    // Needed even though nothing was granted: InitGrowable has already allocated the block list.
    MemoryArena::Release(&arena);
  }
}

TEST(MemoryArenaTest, GrowableArenaKeepsEveryBlockAndReleasesThemAll) {
  MemoryArena arena;
  MemoryArena::InitGrowable(&arena);
  EXPECT_EQ(arena.block_capacity, 32);
  uint32_t total = 0;
  for (uint32_t i = 0; i < 100; ++i) {
    const uint32_t alignment = 1u << (i % 5);  // 1 .. 16
    // Every seventh request is empty. It must still give a non-null, aligned address and take an
    // entry in the block list.
    const uint32_t size = i % 7 == 0 ? 0 : 8 + i;
    uint8_t* block = static_cast<uint8_t*>(MemoryArena::Allocate(&arena, alignment, size, 1));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    for (uint32_t b = 0; b < size; ++b) ASSERT_EQ(block[b], 0);
    // Writing every requested byte lets a memory checker catch a block that is too small for its
    // size and alignment.
    memset(block, 0x5A, size);
    total += size;
  }
  EXPECT_EQ(arena.block_count, 100);
  // The list doubles when full, 32 to 64 to 128, so 100 blocks end with room for 128.
  EXPECT_EQ(arena.block_capacity, 128);
  EXPECT_EQ(arena.used, total);
  MemoryArena::Release(&arena);  // LeakSanitizer checks that all 100 went.
  EXPECT_EQ(arena.used, 0u);
}

TEST(MemoryArenaTest, ArenaAllocArrayPadsAndPrefixes) {
  // For prefix 3, count 10, pad 8 and 2-byte elements, the 6 prefix bytes round up to a lead of
  // 16, the count pads to 16 elements or 32 bytes, and the block is 48. Only the count is padded
  // to the multiple; the prefix is rounded to the alignment.
  struct Case {
    uint32_t prefix;
    uint32_t count;
    uint32_t pad_multiple;
    uint32_t element_size;
    uint32_t lead;        // Offset of the returned pointer in the block.
    uint32_t block_size;  // Zeroed bytes reserved.
  } cases[] = {
      {0, 10, 8, 2, 0, 32},
      {3, 10, 8, 2, 16, 48},
      {0, 16, 8, 2, 0, 32},
      {1, 5, 1, 4, 16, 36},
      {0, 3, 4, 4, 0, 16},
  };
  for (const Case& c : cases) {
    alignas(16) uint8_t buffer[128];
    // The nonzero fill proves both that the whole block is cleared and that the byte just past it
    // is left alone.
    memset(buffer, 0xEE, sizeof(buffer));
    MemoryArena arena;
    MemoryArena::InitFixed(&arena, buffer, sizeof(buffer));
    void* out = nullptr;
    ASSERT_EQ(ArenaAllocArray(c.prefix, c.count, c.pad_multiple, 16, c.element_size, &out, &arena),
              1);
    EXPECT_EQ(out, buffer + c.lead) << c.prefix << "/" << c.count;
    EXPECT_EQ(arena.used, c.block_size);
    for (uint32_t i = 0; i < c.block_size; ++i) ASSERT_EQ(buffer[i], 0) << i;
    EXPECT_EQ(buffer[c.block_size], 0xEE);
  }

  MemoryArena arena;
  MemoryArena::InitGrowable(&arena);
  // Any non-null value will do here; a count of 0 has to overwrite it with null and add no block.
  void* out = &arena;
  ASSERT_EQ(ArenaAllocArray(4, 0, 8, 16, 4, &out, &arena), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(arena.block_count, 0);
  ASSERT_EQ(ArenaAllocArray(0, 7, 4, 16, 4, &out, &arena), 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(out) % 16, 0u);
  // 7 elements pad to 8, and 8 * 4 = 32 bytes.
  EXPECT_EQ(arena.used, 32u);

  // Counts taken from a data file must not wrap the block size into a small one.
  out = nullptr;
  std::string text;
  // 0x40000001 * 4 is 2^32 + 4, which would be 4 in 32 bits. The growable arena has no fixed
  // capacity, so avail is printed as 0.
  text = CaptureStderr([&] { EXPECT_EQ(ArenaAllocArray(0, 0x40000001u, 1, 16, 4, &out, &arena), 0); });
  EXPECT_EQ(text, "out of memory! size=4294967300 align_size=16 avail=0 need=4294967300\n");
  // Here the prefix is what overflows: 0xFFFFFFFF * 8 bytes, rounded up to 16, is already 2^35
  // before the single element is added.
  text = CaptureStderr(
      [&] { EXPECT_EQ(ArenaAllocArray(0xFFFFFFFFu, 1, 1, 16, 8, &out, &arena), 0); });
  EXPECT_NE(text.find("out of memory!"), std::string::npos);
  EXPECT_EQ(out, nullptr);
  MemoryArena::Release(&arena);
}

// The count must be nonzero, since a count of 0 returns before the pad check. The arena has no
// buffer, which does not matter because the abort comes before any request.
TEST(MemoryArenaDeathTest, ArenaAllocArrayAbortsOnBadPadMultiple) {
  MemoryArena arena;
  MemoryArena::InitFixed(&arena, nullptr, 0);
  void* out = nullptr;
  EXPECT_DEATH(ArenaAllocArray(0, 4, 3, 16, 4, &out, &arena),
               "Padding/Alignment 3 value should be a power of 2.");
  // The multiple is narrowed to 16 bits before the check, so 0x10000 becomes 0 and the message
  // shows 0.
  EXPECT_DEATH(ArenaAllocArray(0, 4, 0x10000, 16, 4, &out, &arena),
               "Padding/Alignment 0 value should be a power of 2.");
}

TEST(MemoryArenaTest, ConvertInt16ToFloat) {
  const int16_t samples[] = {-32768, -32767, -16384, 0, 1, 16384, 32767};
  float out[7];
  struct Case {
    int32_t scale;
    int clamp;
  } cases[] = {{32767, 0}, {32767, 1}, {16384, 0}, {16384, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertInt16ToFloat(samples, 7, c.scale, c.clamp, out), samples + 7);
    for (int i = 0; i < 7; ++i) {
      // Repeats the same float division as the converter, so exact comparison is valid.
      float expected = static_cast<float>(samples[i]) / static_cast<float>(c.scale);
      if (c.clamp) expected = std::fmax(-1.0f, std::fmin(1.0f, expected));
      EXPECT_EQ(out[i], expected) << c.scale << " " << c.clamp << " " << samples[i];
    }
  }
  // -32768 / 32767 falls just below -1, the one sample that leaves the range at this scale;
  // clamping brings it to exactly -1.
  ConvertInt16ToFloat(samples, 1, 32767, 0, out);
  EXPECT_LT(out[0], -1.0f);
  ConvertInt16ToFloat(samples, 1, 32767, 1, out);
  EXPECT_EQ(out[0], -1.0f);
  // A count of 0 must write nothing, so this marker has to survive.
  out[0] = 42.0f;
  EXPECT_EQ(ConvertInt16ToFloat(samples, 0, 32767, 0, out), samples);
  EXPECT_EQ(out[0], 42.0f);
}

// ArenaObjectBuilder and FreeArenaObject need the member named arena; values and name point to
// blocks of that same arena.
struct ArenaObject {
  MemoryArena arena;
  int32_t* values;
  char* name;
};

TEST(MemoryArenaTest, ObjectOwnsItsArena) {
  // Declared outside the block so that it outlives the builder, whose destructor must not release
  // the arena once Finish has handed it over.
  ArenaObject* object = nullptr;
  {
    ArenaObjectBuilder<ArenaObject> builder;
    ASSERT_NE(builder.object(), nullptr);
    // The object is the first block; its parts follow.
    EXPECT_EQ(builder.arena()->block_count, 1);
    for (int i = 0; i < 40; ++i) {  // Enough to grow the block list.
      // Each pass overwrites the pointer, but the arena's list still holds the earlier blocks and
      // frees them on release.
      builder.object()->values = static_cast<int32_t*>(
          MemoryArena::Allocate(builder.arena(), 16, 64 * sizeof(int32_t), 1));
      ASSERT_NE(builder.object()->values, nullptr);
    }
    builder.object()->name = static_cast<char*>(MemoryArena::Allocate(builder.arena(), 1, 6, 0));
    memcpy(builder.object()->name, "hello", 6);
    object = builder.Finish();
  }
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->name, "hello");
  // 1 object + 40 arrays + 1 name.
  EXPECT_EQ(object->arena.block_count, 42);
  FreeArenaObject(object);  // Frees the object too; ASan and LSan check both.
  // The type is spelled out because it cannot be deduced from nullptr.
  FreeArenaObject<ArenaObject>(nullptr);

  // A build that fails half-way leaks nothing.
  {
    // Finish is not called, so the destructor has to release both the object and the 100-byte
    // block.
    ArenaObjectBuilder<ArenaObject> builder;
    ASSERT_NE(MemoryArena::Allocate(builder.arena(), 16, 100, 0), nullptr);
  }
}

}  // namespace
}  // namespace micro
}  // namespace speech
