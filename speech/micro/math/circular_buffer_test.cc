/*
 * Drives the ring buffers past the end of their storage and compares both the counters and the raw
 * slots. Each test starts from a zeroed record, sets its sizes, takes storage from a growable
 * arena and resets the ring before use. The cases cover a mirrored ring, a plain one and the ring
 * that overwrites its oldest value.
 */
#include "speech/micro/math/circular_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace speech {
namespace micro {
namespace {

// Ties the arena's release to scope, so it also happens when an ASSERT leaves the test early.
class Arena {
 public:
  Arena() { MemoryArena::InitGrowable(&arena_); }
  ~Arena() { MemoryArena::Release(&arena_); }
  MemoryArena* get() { return &arena_; }

 private:
  MemoryArena arena_;
};

TEST(CircularBufferTest, MirroredInt16WrapsAndReadsContiguously) {
  Arena arena;
  Int16CircularBuffer buffer{};
  buffer.capacity = 8;
  buffer.length = 16;
  buffer.prefix = 1;
  ASSERT_EQ(Int16CircularBuffer::Alloc(&buffer, arena.get()), 1);
  Int16CircularBuffer::Reset(&buffer);
  EXPECT_EQ(buffer.data[-1], 0);
  EXPECT_EQ(Int16CircularBuffer::Used(&buffer), 0u);
  EXPECT_EQ(Int16CircularBuffer::Free(&buffer), 8u);
  int16_t next = 1;
  std::vector<int16_t> chunk(5);
  // Steps of 5 in a ring of 8 start the reads at 0, 5, 2, 7, 4 and 1, so the rounds at 5, 7 and 4
  // cross the end.
  for (int round = 0; round < 6; ++round) {
    for (int16_t& v : chunk) v = next++;
    Int16CircularBuffer::Append(&buffer, chunk.data(), 5);
    EXPECT_EQ(Int16CircularBuffer::Used(&buffer), 5u);
    // The five values read contiguously from the read position, across the wrap.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(buffer.data[buffer.read + i], chunk[i]) << round;
    // Slots not yet written match too, because Reset zeroed both halves.
    for (uint32_t p = 0; p < 8; ++p) EXPECT_EQ(buffer.data[p], buffer.data[p + 8]);
    Int16CircularBuffer::Consume(&buffer, 5);
    EXPECT_EQ(buffer.empty, 1);
  }
  // Full: read == write and not empty holds capacity values.
  std::vector<int16_t> eight(8, 3);
  Int16CircularBuffer::Append(&buffer, eight.data(), 8);
  EXPECT_EQ(buffer.read, buffer.write);
  EXPECT_EQ(Int16CircularBuffer::Used(&buffer), 8u);
  EXPECT_EQ(Int16CircularBuffer::Free(&buffer), 0u);
  Int16CircularBuffer::Consume(&buffer, 3);
  EXPECT_EQ(Int16CircularBuffer::Used(&buffer), 5u);
  EXPECT_EQ(buffer.empty, 0);
}

TEST(CircularBufferTest, PlainInt16Wraps) {
  Arena arena;
  Int16CircularBuffer buffer{};
  buffer.capacity = 5;
  buffer.length = 5;
  ASSERT_EQ(Int16CircularBuffer::Alloc(&buffer, arena.get()), 1);
  Int16CircularBuffer::Reset(&buffer);
  const int16_t a[] = {1, 2, 3, 4};
  Int16CircularBuffer::Append(&buffer, a, 4);
  Int16CircularBuffer::Consume(&buffer, 3);
  const int16_t b[] = {5, 6, 7};
  Int16CircularBuffer::Append(&buffer, b, 3);
  // The values land in slots 4, 0 and 1, so write ends at 2 while read stays at 3, which gives 2 +
  // 5 - 3 = 4 held.
  EXPECT_EQ(buffer.write, 2u);
  EXPECT_EQ(Int16CircularBuffer::Used(&buffer), 4u);
  EXPECT_EQ(std::vector<int16_t>(buffer.data, buffer.data + 5), (std::vector<int16_t>{6, 7, 3, 4, 5}));
}

TEST(CircularBufferTest, Int32PushDropsTheOldest) {
  Arena arena;
  Int32CircularBuffer buffer{};
  buffer.capacity = 3;
  buffer.length = 3;
  ASSERT_EQ(Int32CircularBuffer::Alloc(&buffer, arena.get()), 1);
  Int32CircularBuffer::Reset(&buffer);
  EXPECT_EQ(Int32CircularBuffer::Used(&buffer), 0);
  for (int32_t v = 1; v <= 5; ++v) {
    Int32CircularBuffer::Push(&buffer, v);
    EXPECT_EQ(Int32CircularBuffer::Used(&buffer), std::min(v, 3));
  }
  // Holds 3, 4, 5, oldest at the read position.
  std::vector<int32_t> held;
  // Pushing 4 and 5 overwrote slots 0 and 1 and left read at 2, so the modulo visits slots 2, 0
  // and 1.
  for (int i = 0; i < 3; ++i) held.push_back(buffer.data[(buffer.read + i) % 3]);
  EXPECT_EQ(held, (std::vector<int32_t>{3, 4, 5}));
  EXPECT_EQ(Int32CircularBuffer::Free(&buffer), 0);
}

}  // namespace
}  // namespace micro
}  // namespace speech
