/*
 * Exercises the ring on small int buffers whose contents can be worked out by hand. Contents reads
 * a buffer through CopyRange, so checks made with it depend on that copy too, and the range test
 * in turn compares CopyRange with operator[]. The death tests match the condition text of the
 * failed CHECK.
 */
#include "audio/conch/common/circular_buffer.h"

#include <vector>

#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

std::vector<int> Contents(const CircularBuffer<int>& b) {
  std::vector<int> out(b.size());
  b.CopyRange(0, b.size(), out.data());
  return out;
}

TEST(CircularBufferTest, OverwritesOldestWhenFull) {
  CircularBuffer<int> b(4);
  // Pushes 5, 6 and 7 overwrite slots 0 to 2, which leaves the head at slot 3, holding 4.
  for (int i = 1; i <= 4 + 3; ++i) b.push(i);
  EXPECT_TRUE(b.full());
  EXPECT_EQ(Contents(b), (std::vector<int>{4, 5, 6, 7}));
  EXPECT_EQ(b.newest(0), 7);
  EXPECT_EQ(b.newest(3), 4);
  EXPECT_EQ(b.pop(), 4);
  EXPECT_EQ(b.size(), 3u);
  // The pop wrapped the head to slot 0, so this lands in slot 3, which the pop freed.
  b.push(8);
  EXPECT_EQ(Contents(b), (std::vector<int>{5, 6, 7, 8}));
}

// Every range, before and after the values wrap around the end of the storage.
TEST(CircularBufferTest, CopyRangeOfEveryRange) {
  // Four pushes leave the head at slot 0; eight leave it at slot 3, so the full range splits into
  // runs of two and three.
  for (int pushes : {4, 8}) {
    CircularBuffer<int> b(5);
    for (int i = 0; i < pushes; ++i) b.push(i);
    for (uint32_t begin = 0; begin <= b.size(); ++begin) {
      for (uint32_t end = begin; end <= b.size(); ++end) {
        std::vector<int> got(end - begin), want;
        b.CopyRange(begin, end, got.data());
        for (uint32_t k = begin; k < end; ++k) want.push_back(b[k]);
        EXPECT_EQ(got, want) << pushes << " pushes, " << begin << " .. " << end;
      }
    }
  }
}

TEST(CircularBufferTest, CopyKeepsOrderAndCapacity) {
  CircularBuffer<int> b(3);
  for (int i = 0; i < 5; ++i) b.push(i);
  CircularBuffer<int> c(b);
  EXPECT_EQ(c.capacity(), 3u);
  EXPECT_EQ(Contents(c), Contents(b));
  c.push(9);  // Independent storage.
  EXPECT_EQ(Contents(b), (std::vector<int>{2, 3, 4}));
  CircularBuffer<int> d(1);
  // Assignment takes over the source's capacity as well; with d's own capacity of 1 only the 9
  // could remain.
  d = c;
  EXPECT_EQ(Contents(d), (std::vector<int>{3, 4, 9}));
}

TEST(CircularBufferTest, EdgeCases) {
  CircularBuffer<int> zero(0);
  zero.push(1);
  EXPECT_EQ(zero.size(), 0u);
  EXPECT_EQ(zero.pop(), 0);

  CircularBuffer<int> b(3);
  EXPECT_EQ(b.pop(), 0);  // Empty: nothing removed.
  EXPECT_EQ(b.size(), 0u);
  b.push(1);
  b.push(2);
  b.Discard(0);
  b.Discard(1);
  EXPECT_EQ(Contents(b), (std::vector<int>{2}));
  EXPECT_DEATH(b.Discard(2), "size <= size_");
  int out[4];
  EXPECT_DEATH(b.CopyRange(0, 2, out), "end <= size_");
}

}  // namespace
}  // namespace lumo_audio_conch
