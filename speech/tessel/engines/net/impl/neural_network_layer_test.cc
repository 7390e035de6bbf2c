#include "speech/tessel/engines/net/impl/neural_network_layer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "speech/tessel/engines/net/impl/matrix_product.h"

namespace tessel {
namespace {

// The smallest layer kind: counts state resets.
class TestLayer : public NeuralNetworkLayer {
 public:
  TestLayer(int32_t input_size, int32_t output_size, int32_t frames, int32_t batch,
            std::vector<int32_t> input_ids)
      : NeuralNetworkLayer(input_size, output_size, frames, LAYER_MODE_INPUT, batch, 9) {
    input_ids_ = std::move(input_ids);
    EXPECT_TRUE(InitBase());
  }
  bool IsStateful() const override { return false; }
  int32_t GetStateSize() const override { return 0; }
  void SetState(uint8_t*) override {}
  void ResetState() override { ++resets; }
  void ResetState(int32_t) override {}
  void ComputeStage(int32_t, int32_t, const int32_t*, int32_t, int32_t, int32_t,
                    StatsRecorder*) override {}
  void ClearInputs() override { inputs_.clear(); }
  int32_t GetNumStages() const override { return 1; }
  int resets = 0;
};

TEST(NeuralNetworkLayerTest, InputDelivery) {
  float a[1], b[1];
  TestLayer none(1, 1, 1, 1, {});
  EXPECT_TRUE(none.AllInputsReady());

  TestLayer layer(1, 1, 1, 1, {5, 7});
  EXPECT_FALSE(layer.AllInputsReady());
  layer.SetInput(a, 5);
  layer.SetInput(b, 5);  // Replaces; counts once.
  EXPECT_FALSE(layer.AllInputsReady());
  layer.SetInput(a, 7);
  EXPECT_TRUE(layer.AllInputsReady());
  layer.ClearInputs();
  EXPECT_FALSE(layer.AllInputsReady());
  EXPECT_EQ(layer.GetId(), 9);
  EXPECT_EQ(layer.GetMode(), LAYER_MODE_INPUT);
  EXPECT_EQ(layer.GetInputIds(), (std::vector<int32_t>{5, 7}));
}

TEST(NeuralNetworkLayerTest, FrameBufferFollowsTheFrameCount) {
  TestLayer layer(2, 3, 4, 2, {});
  float* const first = layer.GetOutput();
  for (int i = 0; i < 3 * 4 * 2; ++i) EXPECT_EQ(first[i], 0.0f);  // Zeroed.
  struct Step {
    int32_t frames;
    bool new_buffer;
  } steps[] = {{2, false}, {6, true}, {5, true}, {5, false}};
  float* previous = first;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.frames);
    ASSERT_TRUE(layer.SetNumFrames(s.frames, false));
    EXPECT_EQ(layer.GetOutput() != previous, s.new_buffer);
    EXPECT_EQ(layer.frame_count(), s.frames);
    EXPECT_EQ(layer.frame_capacity(), 4);
    previous = layer.GetOutput();
    // The whole buffer is usable: write its last float.
    previous[3 * 2 * std::max(s.frames, 4) - 1] = 1.0f;
  }
  // Same count with reset: state reset, buffer kept.
  EXPECT_TRUE(layer.SetNumFrames(5, true));
  EXPECT_EQ(layer.GetOutput(), previous);
  EXPECT_EQ(layer.resets, 1);
}

TEST(NeuralNetworkLayerTest, FramePointers) {
  TestLayer layer(4, 3, 3, 2, {});
  EXPECT_EQ(layer.OutputAtFrame(2), layer.GetOutput() + 12);
  float input[32];
  EXPECT_EQ(layer.InputAtFrame(input, 1), input + 8);
}

TEST(MatrixProductTest, SmallCases) {
  float lhs_data[] = {1, 2};
  float row_major[] = {3, 4, 5, 6};
  float col_major[] = {3, 5, 4, 6};
  struct Case {
    bool column_major;
    bool accumulate;
    float expected[2];
  } cases[] = {
      {false, false, {13, 16}},
      {false, true, {14, 17}},
      {true, false, {13, 16}},
      {true, true, {14, 17}},
  };
  for (const Case& c : cases) {
    MatrixView lhs{lhs_data, 2, 0, 0, 0, 2, 1};
    MatrixView rhs{c.column_major ? col_major : row_major, 2, 2, 0, 0, 2, 2};
    float out[2] = {1, 1};
    MatrixView result{out, 2, 0, 0, 0, 2, 1};
    MatrixProduct(c.column_major, c.accumulate, rhs, lhs, result);
    EXPECT_EQ(out[0], c.expected[0]);
    EXPECT_EQ(out[1], c.expected[1]);
  }
}

TEST(MatrixProductTest, WindowsGiveTheSameSumsAsTheWholeMatrix) {
  // 3 x 5 lhs, 5 x 70 rhs (more columns than one block), windows of columns.
  std::vector<float> lhs(15), rhs(350), whole(210), part(210);
  for (size_t i = 0; i < lhs.size(); ++i) lhs[i] = 0.1f * i - 0.7f;
  for (size_t i = 0; i < rhs.size(); ++i) rhs[i] = 0.01f * ((i * 37) % 101) - 0.5f;
  for (bool column_major : {false, true}) {
    MatrixView l{lhs.data(), 5, 0, 0, 0, 5, 3};
    MatrixView r{rhs.data(), 70, 5, 0, 0, 70, 5};
    MatrixView w{whole.data(), 70, 0, 0, 0, 70, 3};
    MatrixProduct(column_major, false, r, l, w);
    for (int j0 : {0, 3, 64, 69}) {
      const int m = std::min(7, 70 - j0);
      MatrixView rw = r;
      rw.col_offset = j0;
      rw.cols = m;
      MatrixView pw{part.data(), 70, 0, j0, 0, m, 3};
      MatrixProduct(column_major, false, rw, l, pw);
      for (int row = 0; row < 3; ++row)
        for (int j = j0; j < j0 + m; ++j) EXPECT_EQ(part[row * 70 + j], whole[row * 70 + j]);
    }
  }
}

TEST(MatrixProductTest, VectorAndScalarFormsGiveTheSameBits) {
  // One matrix stored row by row and column by column, each through both forms: all
  // four give the bits of the plain sum from 0 in ascending k (a record's layout never
  // changes its outputs). Odd shapes: column counts around the vector widths and tile
  // widths, batches that leave single rows, inner sizes below and not a multiple of
  // four, windows off the matrix's start. Shard windows that start and end inside a
  // vector and inside a tile, at batch counts 1, 2, 3 and 5, pin the input-major copy
  // the float layers keep of a transposed matrix to the bits of the stored one.
  struct Shape {
    int32_t rows, inner, cols, col_offset, extra_cols;
  } shapes[] = {{1, 1, 1, 0, 0},    {1, 7, 3, 0, 2},     {1, 5, 13, 2, 1},   {3, 9, 17, 1, 3},
                {2, 33, 51, 4, 0},  {5, 40, 128, 0, 0},  {7, 31, 97, 3, 5},  {16, 128, 40, 0, 0},
                {6, 3, 200, 8, 1},  {1, 130, 36, 0, 4},  {4, 8, 32, 0, 0},   {1, 128, 50, 5, 73},
                {2, 128, 50, 5, 73}, {3, 64, 61, 45, 2}, {5, 100, 45, 9, 7}, {1, 400, 203, 37, 1},
                {2, 13, 6, 1, 1},   {3, 17, 2, 50, 3},   {5, 4, 1, 3, 0}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (const Shape& s : shapes) {
    const int32_t full_cols = s.col_offset + s.cols + s.extra_cols, full_rows = s.inner + 1;
    std::vector<float> lhs(static_cast<size_t>(s.rows + 1) * (s.inner + 2));
    std::vector<float> by_rows(static_cast<size_t>(full_rows) * full_cols);
    std::vector<float> start(static_cast<size_t>(s.rows) * full_cols);
    for (auto* v : {&lhs, &by_rows, &start})
      for (float& x : *v) x = value(rng);
    std::vector<float> by_columns(by_rows.size());
    for (int32_t r = 0; r < full_rows; ++r)
      for (int32_t c = 0; c < full_cols; ++c)
        by_columns[static_cast<size_t>(c) * full_rows + r] = by_rows[r * full_cols + c];
    for (bool accumulate : {false, true}) {
      std::vector<float> want = start;
      for (int32_t row = 0; row < s.rows; ++row)
        for (int32_t c = 0; c < s.cols; ++c) {
          float sum = 0.0f;
          for (int32_t k = 0; k < s.inner; ++k) {
            const float term = lhs[(row + 1) * (s.inner + 2) + 1 + k] *
                               by_rows[(k + 1) * full_cols + s.col_offset + c];
            sum += term;
          }
          float& w = want[row * full_cols + s.col_offset + c];
          w = accumulate ? w + sum : sum;
        }
      for (bool column_major : {false, true}) {
        for (ProductForm form : {ProductForm::kScalar, ProductForm::kVector}) {
          SCOPED_TRACE(::testing::Message()
                       << s.rows << "x" << s.inner << "x" << s.cols << " column_major "
                       << column_major << " accumulate " << accumulate << " vector "
                       << (form == ProductForm::kVector));
          // lhs rows start one row and one column into a wider buffer; rhs one row in.
          MatrixView l{lhs.data(), s.inner + 2, 0, 1, 1, s.inner, s.rows};
          MatrixView r{column_major ? by_columns.data() : by_rows.data(),
                       full_cols, full_rows, s.col_offset, 1, s.cols, s.inner};
          std::vector<float> out = start;
          MatrixView o{out.data(), full_cols, 0, s.col_offset, 0, s.cols, s.rows};
          MatrixProduct(column_major, accumulate, r, l, o, form);
          // Outside the window nothing moved (want holds start there).
          EXPECT_EQ(0, std::memcmp(want.data(), out.data(), out.size() * sizeof(float)));
        }
      }
    }
  }
}

// The vector loops of the row helpers keep the plain loops' choices bit for bit: NaN
// and -0 stay where the comparisons leave them, whatever the length.
TEST(MatrixProductTest, RowHelpersMatchTheirPlainLoops) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> pool = {-1.0f, 0.5f, nan, -0.0f, 2.0f, 0.25f, -3.0f, 1.5f, nan,
                                   0.75f, -0.0f, 3.0f, 0.0f, -2.0f, nan, 0.1f, 4.0f, -1.0f};
  auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  for (int32_t n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    std::vector<float> values(pool.begin(), pool.begin() + n), want = values;
    for (float& v : want)
      if (v < 0) v = 0;
    RectifyValues(values.data(), n);
    EXPECT_TRUE(same(values, want));
    // Two rows of n values, 9 apart, pooled from 0 and clipped or not.
    for (bool clip : {false, true}) {
      std::vector<float> out(n, 7.0f), expect(n);
      for (int32_t j = 0; j < n; ++j) {
        float m = 0.0f;
        for (int32_t w = 0; w < 2; ++w) m = std::max(m, pool[w * 9 + j]);
        expect[j] = clip ? std::min(m, 1.0f) : m;
      }
      PoolRows(pool.data(), 9, 2, n, clip, out.data());
      EXPECT_TRUE(same(out, expect)) << clip;
    }
    std::vector<float> rows(pool.begin(), pool.end()), sums = rows;
    for (int32_t r = 0; r < 2; ++r)
      for (int32_t j = 0; j < n; ++j) sums[r * 9 + j] += pool[17 - j];
    std::vector<float> added(pool.rbegin(), pool.rbegin() + n);
    AddToRows(added.data(), n, rows.data(), 9, 2);
    EXPECT_TRUE(same(rows, sums));
  }
}

TEST(MatrixProductTest, RowDotProductsGiveTheSameBitsInBothForms) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (int32_t rows : {1, 4, 7, 13}) {
    for (int32_t n : {1, 3, 8, 9}) {
      SCOPED_TRACE(::testing::Message() << rows << " rows of " << n);
      // Rows of a two values apart beyond their length, rows of b packed.
      std::vector<float> a(static_cast<size_t>(rows) * (n + 2)), b(static_cast<size_t>(rows) * n);
      for (auto* v : {&a, &b})
        for (float& x : *v) x = value(rng);
      std::vector<float> scalar(rows + 1, 5.0f), vector(rows + 1, 5.0f);
      RowDotProducts(a.data(), n + 2, b.data(), n, rows, n, scalar.data(), ProductForm::kScalar);
      RowDotProducts(a.data(), n + 2, b.data(), n, rows, n, vector.data(), ProductForm::kVector);
      EXPECT_EQ(0, std::memcmp(scalar.data(), vector.data(), scalar.size() * sizeof(float)));
      EXPECT_EQ(vector[rows], 5.0f);
    }
  }
}

}  // namespace
}  // namespace tessel
