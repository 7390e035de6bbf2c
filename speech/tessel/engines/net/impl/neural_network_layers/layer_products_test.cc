#include "speech/tessel/engines/net/impl/neural_network_layers/layer_products.h"

#include <cstring>
#include <random>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace tessel {
namespace {

// The shape a test matrix is bound to.
struct Shape {
  int64_t inner = 0, cols = 0;
};
int64_t Inner(const void* o) { return static_cast<const Shape*>(o)->inner; }
int64_t Cols(const void* o) { return static_cast<const Shape*>(o)->cols; }
int64_t Size(const void* o) { return Inner(o) * Cols(o); }

// Keeps every recorded range.
class RangeLog : public StatsRecorder {
 public:
  void Record(int32_t kind, const float min_max[2], int32_t id) override {
    ranges.push_back({static_cast<float>(kind), min_max[0], min_max[1], static_cast<float>(id)});
  }
  std::vector<std::vector<float>> ranges;
};

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A transposed matrix read through its input-major copy gives the bits of the same
// matrix read as stored, and of the plain sum from 0 in ascending k, for windows that
// start and end inside a vector of four columns or a tile of the row-by-row product,
// batch counts that leave single rows, both accumulations and the recorder's path.
TEST(AddFloatProductTest, InputMajorCopyGivesTheBitsOfTheStoredMatrix) {
  struct Case {
    int32_t inner, cols, j0, m;
  } cases[] = {
      {128, 128, 0, 128},  // The whole of the dense benchmark's matrix.
      {128, 128, 5, 50},   // Starts and ends inside a vector.
      {400, 96, 37, 59},   // Ends on the last column, starts inside a tile.
      {33, 70, 64, 6},     // The last six columns.
      {7, 13, 1, 11},      // Inner below eight, odd widths.
      {130, 36, 3, 30},    // Inner not a multiple of four.
      {5, 3, 0, 3},        // Fewer columns than one vector.
      {1, 1, 0, 1},
  };
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (const Case& c : cases) {
    Shape shape{c.inner, c.cols};
    WeightMatrix matrix;
    matrix.Bind(&shape, &Inner, &Cols, &Size);
    ASSERT_TRUE(matrix.AllocateValues());
    matrix.layout = LAYOUT_TRANSPOSED;
    float* stored = matrix.mutable_values<float>();
    for (int64_t i = 0; i < Size(&shape); ++i) stored[i] = value(rng);
    InputMajorCopies copies;
    ASSERT_TRUE(copies.Add(matrix, c.inner, c.cols));
    const FloatWeights packed = copies.Of(matrix), as_stored{&matrix, nullptr};
    ASSERT_NE(packed.input_major, nullptr);
    for (int32_t rows : {1, 2, 3, 5}) {
      // Rows of lhs and out lie in wider rows, so both strides are exercised.
      const int32_t lhs_stride = c.inner + 3, out_stride = c.cols + 2;
      std::vector<float> lhs(static_cast<size_t>(rows) * lhs_stride);
      std::vector<float> start(static_cast<size_t>(rows) * out_stride);
      for (auto* v : {&lhs, &start})
        for (float& x : *v) x = value(rng);
      for (bool accumulate : {false, true}) {
        std::vector<float> want = start;
        for (int32_t r = 0; r < rows; ++r) {
          for (int32_t j = c.j0; j < c.j0 + c.m; ++j) {
            float sum = 0.0f;
            for (int32_t k = 0; k < c.inner; ++k) {
              const float term = lhs[r * lhs_stride + k] * stored[int64_t{j} * c.inner + k];
              sum += term;
            }
            float& w = want[r * out_stride + j];
            w = accumulate ? w + sum : sum;
          }
        }
        for (bool record : {false, true}) {
          SCOPED_TRACE(::testing::Message() << c.inner << "x" << c.cols << " [" << c.j0 << ", "
                                            << c.j0 + c.m << ") rows " << rows << " accumulate "
                                            << accumulate << " record " << record);
          RangeLog packed_log, stored_log;
          std::vector<float> got = start, reference = start;
          AddFloatProduct(lhs.data(), rows, c.inner, packed, c.cols, c.j0, c.m, got.data(),
                          record ? &packed_log : nullptr, 14, 3, out_stride, accumulate,
                          lhs_stride);
          AddFloatProduct(lhs.data(), rows, c.inner, as_stored, c.cols, c.j0, c.m,
                          reference.data(), record ? &stored_log : nullptr, 14, 3, out_stride,
                          accumulate, lhs_stride);
          EXPECT_TRUE(SameBits(got, reference));
          EXPECT_TRUE(SameBits(got, want));  // Outside the window nothing moved.
          EXPECT_EQ(packed_log.ranges, stored_log.ranges);
          EXPECT_EQ(packed_log.ranges.size(), record ? 1u : 0u);
        }
      }
    }
  }
}

TEST(InputMajorCopiesTest, OnlyTransposedMatricesAreCopiedOnce) {
  Shape shape{6, 10};
  WeightMatrix input_major, transposed, other;
  for (WeightMatrix* m : {&input_major, &transposed, &other}) {
    m->Bind(&shape, &Inner, &Cols, &Size);
    ASSERT_TRUE(m->AllocateValues());
  }
  transposed.layout = LAYOUT_TRANSPOSED;
  other.layout = LAYOUT_TRANSPOSED;
  for (int64_t i = 0; i < 60; ++i) transposed.mutable_values<float>()[i] = static_cast<float>(i);
  InputMajorCopies copies;
  ASSERT_TRUE(copies.Add(input_major, 6, 10));
  EXPECT_EQ(copies.bytes(), 0);
  EXPECT_EQ(copies.Of(input_major).input_major, nullptr);
  EXPECT_EQ(copies.Of(input_major).matrix, &input_major);
  EXPECT_EQ(copies.Of(transposed).input_major, nullptr);  // Not added yet.
  ASSERT_TRUE(copies.Add(transposed, 6, 10));
  ASSERT_TRUE(copies.Add(transposed, 6, 10));  // A matrix two connections share.
  EXPECT_EQ(copies.bytes(), 6 * 10 * 4);
  const float* copy = copies.Of(transposed).input_major;
  ASSERT_NE(copy, nullptr);
  // Row k of the copy holds input k's weight of every output; stored column c holds
  // output c's weights.
  for (int32_t k = 0; k < 6; ++k)
    for (int32_t c = 0; c < 10; ++c) EXPECT_EQ(copy[k * 10 + c], static_cast<float>(c * 6 + k));
  ASSERT_TRUE(copies.Add(other, 6, 10));
  EXPECT_EQ(copies.bytes(), 2 * 6 * 10 * 4);
  EXPECT_NE(copies.Of(other).input_major, copy);
}

TEST(InputMajorCopiesTest, MatrixSmallerThanItsShapeIsRefused) {
  Shape shape{4, 4};
  WeightMatrix matrix;
  matrix.Bind(&shape, &Inner, &Cols, &Size);
  ASSERT_TRUE(matrix.AllocateValues());
  matrix.layout = LAYOUT_TRANSPOSED;
  base::test::ScopedLogCapture log(false);
  InputMajorCopies copies;
  EXPECT_FALSE(copies.Add(matrix, 4, 5));
  EXPECT_TRUE(log.Contains("A transposed weight matrix of 64 bytes cannot be read as 4 x 5"));
  EXPECT_EQ(copies.bytes(), 0);
  EXPECT_EQ(copies.Of(matrix).input_major, nullptr);
}

}  // namespace
}  // namespace tessel
