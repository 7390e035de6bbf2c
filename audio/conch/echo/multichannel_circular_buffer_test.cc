/*
 * Checks the buffer from outside: which samples survive overflow and shrinking, the arithmetic of
 * both channel mappings, and the aborts on bad arguments. Contents are mostly read through
 * Channel, which peeks and so leaves the rings as they were.
 */
#include "audio/conch/echo/multichannel_circular_buffer.h"

#include <climits>
#include <vector>

#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

// Returns a copy, oldest sample first, so the result outlives later reads that reuse the linear
// buffer.
std::vector<int32_t> Channel(MultichannelCircularBuffer* b, int c) {
  int32_t* p = b->PeekChannel(c, 0, b->size());
  return std::vector<int32_t>(p, p + b->size());
}

TEST(MultichannelCircularBufferTest, IdentityKeepsNewestCapacitySamples) {
  MultichannelCircularBuffer b(2, 4, EchoCancellerConfig::IDENTITY);
  std::vector<int32_t> a = {1, 2, 3, 4, 5, 6, 7};
  std::vector<int32_t> c = {-1, -2, -3, -4, -5, -6, -7};
  b.Write(std::vector<const int32_t*>{a.data(), c.data()}, 7);
  EXPECT_EQ(b.size(), 4);
  EXPECT_EQ(Channel(&b, 0), (std::vector<int32_t>{4, 5, 6, 7}));
  EXPECT_EQ(Channel(&b, 1), (std::vector<int32_t>{-4, -5, -6, -7}));
  const auto& out = b.Peek(1, 3);
  EXPECT_EQ(out[0][0], 5);
  EXPECT_EQ(out[1][1], -6);
  EXPECT_EQ(b.size(), 4);  // Peeking removes nothing.
}

TEST(MultichannelCircularBufferTest, SumDifferenceMapping) {
  struct Case {
    // Expected values follow the halving: 3 and -1 become 1 and 0, so sum and difference are both
    // 1. The INT32 rows show that even the extremes do not overflow.
    int32_t in0, in1, out0, out1;
  } cases[] = {
      {3, -1, 1, 1},
      {INT32_MAX, INT32_MAX, 2 * (INT32_MAX / 2), 0},
      {INT32_MIN, INT32_MAX, INT32_MIN / 2 + INT32_MAX / 2, INT32_MIN / 2 - INT32_MAX / 2},
      {-7, 5, -3 + 2, -3 - 2},
  };
  for (const Case& c : cases) {
    MultichannelCircularBuffer b(2, 8, EchoCancellerConfig::SUM_DIFFERENCE);
    b.Write(std::vector<const int32_t*>{&c.in0, &c.in1}, 1);
    const auto& out = b.Flush(1);
    EXPECT_EQ(out[0][0], c.out0) << c.in0 << "," << c.in1;
    EXPECT_EQ(out[1][0], c.out1) << c.in0 << "," << c.in1;
  }
}

TEST(MultichannelCircularBufferTest, FlushAndCapacity) {
  MultichannelCircularBuffer b(1, 8, EchoCancellerConfig::IDENTITY);
  std::vector<int32_t> a = {10, 11, 12, 13, 14, 15};
  b.Write(std::vector<const int32_t*>{a.data()}, 6);

  // An empty flush is legal and removes nothing.
  const std::vector<int32_t*>& same = b.Flush(0);
  EXPECT_EQ(same[0], b.linear_pointers()[0]);
  EXPECT_EQ(b.size(), 6);

  const auto& out = b.Flush(2);
  // These two values must be checked before Channel runs, as its peek overwrites the array that
  // out points into.
  EXPECT_EQ(out[0][0], 10);
  EXPECT_EQ(out[0][1], 11);
  EXPECT_EQ(Channel(&b, 0), (std::vector<int32_t>{12, 13, 14, 15}));

  b.SetCapacity(3);  // Shrinking keeps the oldest samples.
  EXPECT_EQ(b.capacity(), 3);
  EXPECT_EQ(Channel(&b, 0), (std::vector<int32_t>{12, 13, 14}));
  b.SetCapacity(16);
  b.Write(std::vector<const int32_t*>{a.data()}, 6);
  // The 3 samples kept by the shrink plus 6 new ones; the last of the nine is the 15 that ends a.
  EXPECT_EQ(b.size(), 9);
  EXPECT_EQ(b.Flush(9)[0][8], 15);
  EXPECT_TRUE(b.empty());
  EXPECT_DEATH(b.Flush(1), "flush_size <= size\\(\\)");
}

TEST(MultichannelCircularBufferTest, ConstructionChecks) {
  EXPECT_DEATH(MultichannelCircularBuffer(0, 4, EchoCancellerConfig::IDENTITY),
               "num_channels > 0");
  EXPECT_DEATH(MultichannelCircularBuffer(1, 0, EchoCancellerConfig::IDENTITY),
               "capacity > 0");
  EXPECT_DEATH(MultichannelCircularBuffer(3, 4, EchoCancellerConfig::SUM_DIFFERENCE),
               "only supported for stereo reference.");
}

}  // namespace
}  // namespace lumo_audio_conch
