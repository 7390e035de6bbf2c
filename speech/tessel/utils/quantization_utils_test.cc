/*
 * Tests the 8-bit arithmetic against hand-computed codes, against gemmlowp's integer sums and
 * against sums written out in place. The public functions run in the form the build picks, while
 * the two form tests call the lower-level product, range and coding functions with the scalar and
 * the vector form in turn. Random inputs come from fixed seeds, so a failing round can be
 * repeated. Integer sums and codes must match exactly; only the comparison with the float product
 * allows an error bound.
 */
#include "speech/tessel/utils/quantization_utils.h"

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "public/gemmlowp.h"
#include "speech/tessel/engines/net/config_types.h"
#include "speech/tessel/utils/quantized_product.h"

namespace tessel {
namespace {

constexpr float kMax = 3.4028235e38f;

TEST(QuantizationTest, CodingCases) {
  // The codes follow from scale and offset. Symmetric over -1 to 0.5: 0.5 * 127 = 63.5, which
  // rounds away from zero to 64. Asymmetric over -1 to 1: the value 1 gives 128 + 128 = 256,
  // clamped to 255.
  struct Case {
    const char* name;
    std::vector<float> values;
    int batch_size;
    std::vector<int32_t> active;
    int32_t scheme;
    float range_min, range_max;
    std::vector<int> codes;  // As signed for scheme 2.
  } cases[] = {
      {"all inactive", {1, 2, 3, 4}, 2, {0, 0}, 1, kMax, -kMax, {0, 0, 0, 0}},
      {"symmetric", {-1, 0.5f}, 1, {1}, 2, -1, 0.5f, {-127, 64}},
      {"asymmetric", {-1, 1, 0}, 1, {1}, 1, -1, 1, {0, 255, 128}},
      {"constant row", {2, 2, 2}, 1, {1}, 1, 2, 2, {0, 0, 0}},
      {"all zeros", {0, 0, 0, 0}, 2, {1, 1}, 2, 0, 0, {0, 0, 0, 0}},
      {"inactive row gets zero codes", {-1, 1, 5, 9}, 2, {1, 0}, 1, -1, 1, {0, 255, 0, 0}},
      {"unknown scheme keeps codes", {1, 2}, 1, {1}, 0, 1, 2, {7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with 7 to tell codes that were written from codes left alone: inactive rows must turn
    // to 0, while an unknown scheme must keep the 7.
    std::vector<uint8_t> codes(c.values.size(), 7);
    float mn = 0, mx = 0;
    QuantizeBatches(c.values.data(), static_cast<int>(c.values.size()), c.batch_size,
                    c.active.data(), 100, codes.data(), &mn, &mx, c.scheme);
    EXPECT_EQ(mn, c.range_min);
    EXPECT_EQ(mx, c.range_max);
    for (size_t i = 0; i < codes.size(); ++i) {
      int got = c.scheme == 2 ? static_cast<int8_t>(codes[i]) : codes[i];
      EXPECT_EQ(got, c.codes[i]) << i;
    }
  }
  float scale;
  int32_t offset;
  QuantizationParameters(-1, 1, 1, &scale, &offset);
  // 255 / 2 = 127.5, and -1 * 127.5 rounds away from zero to -128.
  EXPECT_EQ(scale, 127.5f);
  EXPECT_EQ(offset, -128);
  QuantizationParameters(2, 2, 1, &scale, &offset);
  // A constant range is replaced by -0.1, which float cannot hold exactly, hence the tolerant
  // comparison.
  EXPECT_FLOAT_EQ(scale, -2550);
  EXPECT_EQ(offset, -5100);
  uint8_t code = static_cast<uint8_t>(static_cast<int8_t>(-127));
  float value = 0;
  DequantizeValues(&code, 1, &value, 2, -2, 1);
  // The larger end sets the step, 2 / 127, and -127 steps give -2.
  EXPECT_EQ(value, -2);
  uint8_t asym[] = {0, 255};
  float back[2];
  DequantizeValues(asym, 2, back, 1, -1, 1);
  // The ends do not come back exactly: the offset was rounded from -127.5 to -128, so both decode
  // half a step low, to about -1.004 and 0.996.
  EXPECT_EQ(back[0], -128 / 127.5f);
  EXPECT_EQ(back[1], 127 / 127.5f);
}

TEST(QuantizationTest, PercentileRangeKeepsTheValuesNearestTheMean) {
  // Mean 22; deviations -22, -21, -20, -19, 82: at 80 % the four nearest span [0, 3].
  std::vector<float> values = {0, 1, 2, 3, 104};
  std::vector<int32_t> active = {1};
  float mn, mx;
  ComputePercentileRange(values.data(), 5, 1, active.data(), 80, &mn, &mx);
  EXPECT_FLOAT_EQ(mn, 0.0f);
  EXPECT_FLOAT_EQ(mx, 3.0f);
  // No active row below 100: the range stays empty and the codes zero.
  std::vector<int32_t> none = {0};
  std::vector<uint8_t> codes(5, 9);
  // mn and mx still hold 0 and 3 from the call above, so this also shows that the range is reset
  // before the early return.
  QuantizeBatches(values.data(), 5, 1, none.data(), 50, codes.data(), &mn, &mx, 1);
  EXPECT_EQ(mn, kMax);
  EXPECT_EQ(mx, -kMax);
  EXPECT_EQ(codes, std::vector<uint8_t>(5, 0));
}

TEST(QuantizationDeathTest, ArgumentChecks) {
  float v[4] = {};
  int32_t active[2] = {1, 1};
  uint8_t codes[4];
  float mn, mx;
  // The batch size has to be checked before the division and the remainder that use it.
  EXPECT_DEATH(QuantizeBatches(v, 4, 0, active, 100, codes, &mn, &mx, 1), "batch_size > 0");
  EXPECT_DEATH(QuantizeBatches(v, 3, 2, active, 100, codes, &mn, &mx, 1),
               "size % batch_size == 0");
  EXPECT_DEATH(ComputePercentileRange(v, 0, 1, active, 100, &mn, &mx), "size > 0");
  EXPECT_DEATH(ComputePercentileRange(v, 4, 1, active, 0, &mn, &mx),
               "percentile_in_range > 0");
  // The limits are 0 exclusive and 100 inclusive; 100 itself is the plain minimum and maximum.
  EXPECT_DEATH(ComputePercentileRange(v, 4, 1, active, 101, &mn, &mx),
               "percentile_in_range <= 100");
}

// gemmlowp's uint8 GEMM with offsets and int32 output: lhs = B (rows x inner), rhs = A.
std::vector<int32_t> GemmlowpSums(bool transpose_a, int rows, int inner, int cols,
                                  const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                  int32_t off_a, int32_t off_b) {
  // Raw int32 sums of (lhs + off_b) * (rhs + off_a), row by row.
  std::vector<int32_t> out(static_cast<size_t>(rows) * cols);
  gemmlowp::GemmContext context;
  context.set_max_num_threads(1);
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::RowMajor> lhs(b.data(), rows, inner);
  gemmlowp::MatrixMap<int32_t, gemmlowp::MapOrder::RowMajor> result(out.data(), rows, cols);
  // With no output stages gemmlowp hands back the sums unscaled.
  const std::tuple<> pipeline = {};
  // Transposed A lies as cols x inner row by row, which is the same memory as inner x cols column
  // by column, so only the map order changes and nothing is copied.
  if (transpose_a) {
    gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::ColMajor> rhs(a.data(), inner, cols);
    // The left offset comes first, and B is the left side.
    gemmlowp::GemmWithOutputPipeline<uint8_t, int32_t, gemmlowp::DefaultL8R8BitDepthParams>(
        &context, lhs, rhs, &result, off_b, off_a, pipeline);
  } else {
    gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::RowMajor> rhs(a.data(), inner, cols);
    gemmlowp::GemmWithOutputPipeline<uint8_t, int32_t, gemmlowp::DefaultL8R8BitDepthParams>(
        &context, lhs, rhs, &result, off_b, off_a, pipeline);
  }
  return out;
}

TEST(QuantizedMatMulTest, SumsEqualGemmlowpExactly) {
  std::mt19937 rng(11);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int cases = 0;
  for (int32_t scheme : {1, 2}) {
    for (bool transpose_a : {false, true}) {
      for (int round = 0; round < 12; ++round) {
        // Rounds 0, 3, 6 and 9 have a single row, rounds 1, 5 and 9 a single column, and round 5
        // has no inner terms, so its sums must be zero.
        int rows = round % 3 == 0 ? 1 : uniform(1, 9);
        int cols = round % 4 == 1 ? 1 : uniform(1, 40);
        int inner = round == 5 ? 0 : uniform(1, 70);
        // At least one element, as data() of an empty vector may be null.
        std::vector<uint8_t> a(std::max(1, inner * cols)), b(std::max(1, rows * inner));
        for (auto& v : a) v = static_cast<uint8_t>(uniform(0, 255));
        for (auto& v : b) v = static_cast<uint8_t>(uniform(0, 255));
        // a_min is at most -0.3 and b_max at least 0.7, while the other ends may be zero, so
        // neither range is constant.
        const float a_min = -0.3f * uniform(1, 9), a_max = 0.25f * uniform(0, 9);
        const float b_min = -0.5f * uniform(0, 5), b_max = 0.7f * uniform(1, 5);
        // The -1 makes a cell that was not written stand out, also in round 5, where 0 is
        // expected.
        std::vector<float> out(static_cast<size_t>(rows) * cols, -1);
        QuantizedMatMul(transpose_a, false, false, cols, a_min, a_max, b_min, b_max, rows,
                        inner, a.data(), b.data(), out.data(), scheme);
        float sa, sb;
        int32_t oa, ob;
        QuantizationParameters(a_min, a_max, scheme, &sa, &oa);
        QuantizationParameters(b_min, b_max, scheme, &sb, &ob);
        // Symmetric codes are int8: shifted by 128 they are uint8 with offset -128.
        std::vector<uint8_t> ga = a, gb = b;
        // For example, int8 code -127 becomes 1, and 1 - 128 is -127 again. The random bytes
        // include -128, which the coder itself never produces.
        if (scheme == 2) {
          for (auto& v : ga) v = static_cast<uint8_t>(static_cast<int8_t>(v) + 128);
          for (auto& v : gb) v = static_cast<uint8_t>(static_cast<int8_t>(v) + 128);
          oa = ob = -128;
        }
        std::vector<int32_t> sums = GemmlowpSums(transpose_a, rows, inner, cols, ga, gb, oa, ob);
        // Equal integer sums divided by the same product of scales give equal floats, so no
        // tolerance is needed.
        for (size_t i = 0; i < out.size(); ++i)
          ASSERT_EQ(out[i], static_cast<float>(sums[i]) / (sa * sb))
              << scheme << " " << transpose_a << " " << rows << "x" << inner << "x" << cols;
        ++cases;
      }
    }
  }
  // Two schemes, two storages of A and 12 rounds.
  EXPECT_EQ(cases, 48);
}

TEST(QuantizedMatMulTest, DequantizedResultsAreNearTheFloatProduct) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> dist(-1, 1);
  const int rows = 3, inner = 50, cols = 20;
  std::vector<float> a(inner * cols), b(rows * inner);
  for (auto& v : a) v = dist(rng);
  for (auto& v : b) v = dist(rng);
  for (int32_t scheme : {1, 2}) {
    std::vector<uint8_t> qa(a.size()), qb(b.size());
    // A is coded as one batch and B as three, but B's rows still share one range, as the product
    // takes a single range per matrix.
    std::vector<int32_t> one = {1}, three = {1, 1, 1};
    float a_min, a_max, b_min, b_max;
    QuantizeBatches(a.data(), inner * cols, 1, one.data(), 100, qa.data(), &a_min, &a_max,
                    scheme);
    QuantizeBatches(b.data(), rows * inner, rows, three.data(), 100, qb.data(), &b_min, &b_max,
                    scheme);
    std::vector<float> out(rows * cols);
    QuantizedMatMul(false, false, false, cols, a_min, a_max, b_min, b_max, rows, inner,
                    qa.data(), qb.data(), out.data(), scheme);
    // Each operand is off by at most half a step; the product error is bounded by
    // inner * (|a| step_b + |b| step_a) / 2 + the small cross term.
    const float step = 2.0f / (scheme == 1 ? 255 : 127);
    // With |a| and |b| at most 1 the two main terms add up to one step, and the cross term is
    // (step / 2) squared. For scheme 1 that is 50 * 0.00786, about 0.39. For scheme 2 the bound is
    // loose, since its coding step is at most 1 / 127.
    const float bound = inner * (step + step * step / 4);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        float exact = 0;
        for (int k = 0; k < inner; ++k) exact += b[r * inner + k] * a[k * cols + c];
        EXPECT_NEAR(out[r * cols + c], exact, bound);
      }
    }
  }
}

// The vector and scalar forms against the sums of (w + off_a)(code + off_b) written out,
// on odd shapes, both storages of A, B and the result, and offsets up to the ends of
// int32 (the vector form hands the widest to the scalar one).
TEST(QuantizedMatMulTest, VectorAndScalarFormsGiveTheSameBits) {
  std::mt19937 rng(13);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The vector form needs code + off_b to fit int16: INT16_MAX - 255 is the last offset it takes,
  // as 255 more reaches INT16_MAX, and INT16_MAX - 254 is the first too large. off_a has no such
  // limit because it only multiplies the operand sum modulo 2^32.
  const int32_t offsets[] = {0, -128, -255, 77, INT16_MIN, INT16_MAX - 255, INT16_MAX - 254,
                             -40000, 2000000000, INT32_MIN};
  int cases = 0;
  for (bool symmetric : {false, true}) {
    for (bool transpose_a : {false, true}) {
      for (int round = 0; round < 14; ++round) {
        const bool wide = round == 13;  // Longer rows than the vector form keeps on its stack.
        const int rows = wide ? 2 : uniform(1, 4);
        // 4099 is over the 4096 operands held on the stack, and 3 more than a multiple of 16, so
        // the leftover terms are summed too.
        const int inner = wide ? 4099 : uniform(1, 70);
        const int cols = wide ? 5 : uniform(1, 41);
        const bool transpose_out = round % 2 == 1;
        // B stored by columns makes the vector form pass the whole product to the scalar one.
        const bool transpose_b = round == 12;
        const int32_t off_a = symmetric ? 0 : offsets[uniform(0, 9)];
        // Taken by round rather than at random, so that each of the ten offsets of B is used.
        const int32_t off_b = symmetric ? 0 : offsets[round % 10];
        std::vector<uint8_t> a(inner * cols), b(rows * inner);
        for (auto& v : a) v = static_cast<uint8_t>(uniform(0, 255));
        for (auto& v : b) v = static_cast<uint8_t>(uniform(0, 255));
        // Unsigned arithmetic, so that huge offsets wrap instead of overflowing; an int8 code is
        // sign-extended modulo 2^32.
        auto operand = [&](uint8_t code, int32_t offset) {
          return symmetric ? static_cast<uint32_t>(static_cast<int8_t>(code))
                           : static_cast<uint32_t>(code) + static_cast<uint32_t>(offset);
        };
        const float s = 0.37f * uniform(1, 9);
        std::vector<float> expected(rows * cols);
        for (int r = 0; r < rows; ++r) {
          for (int c = 0; c < cols; ++c) {
            uint32_t sum = 0;
            for (int k = 0; k < inner; ++k) {
              sum += operand(transpose_a ? a[c * inner + k] : a[k * cols + c], off_a) *
                     operand(transpose_b ? b[k * rows + r] : b[r * inner + k], off_b);
            }
            // The wrapped sum is read as int32 before the conversion, so that negative sums keep
            // their sign.
            expected[transpose_out ? c * rows + r : r * cols + c] =
                static_cast<float>(static_cast<int32_t>(sum)) / s;
          }
        }
        // Both are held against the written-out sum, so a mistake common to the two forms shows as
        // well. Where no vector code is built, kVector runs the scalar loops.
        for (ProductForm form : {ProductForm::kScalar, ProductForm::kVector}) {
          std::vector<float> out(rows * cols, -1);
          QuantizedProduct(form, symmetric, transpose_a, transpose_b, transpose_out, cols, rows,
                           inner, a.data(), b.data(), off_a, off_b, s, out.data());
          for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], expected[i])
                << (form == ProductForm::kVector ? "vector " : "scalar ") << symmetric << " "
                << transpose_a << " " << rows << "x" << inner << "x" << cols << " offsets "
                << off_a << " " << off_b << " at " << i;
          }
        }
        ++cases;
      }
    }
  }
  // Two kinds of codes, two storages of A and 14 rounds.
  EXPECT_EQ(cases, 56);
}

// The two forms of the range and of the coding on rows with halves, signed zeros, NaN,
// infinities, denormals and values far outside the code range, at odd lengths.
TEST(QuantizationTest, VectorAndScalarCodingGiveTheSameBits) {
  std::mt19937 rng(14);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // 0.49999997 is the float just below one half: at scale 1 it must give 0, though adding 0.5 and
  // truncating would give 1, as the sum rounds up to 1. The 3e9 values lie beyond int32, where the
  // rounding saturates.
  const float specials[] = {0.0f,  -0.0f, 0.5f,   -0.5f, 2.5f,    -2.5f,  127.5f, -127.5f,
                            NAN,   INFINITY, -INFINITY, 1e-40f, 3e9f, -3e9f, 0.49999997f};
  // The SSE2 coder works in float and needs offset to offset + 255 to stay within 2^24, up to
  // which each integer is exact. -(1 << 24) is the lowest offset it takes; 1 << 24 and 2000000000
  // go to the scalar loop.
  const int32_t offsets[] = {0, -128, -255, 300, -(1 << 24), 1 << 24, 2000000000};
  // Compared as bits because 0 and -0 are equal as floats.
  auto bits = [](float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof(b));
    return b;
  };
  for (int round = 0; round < 60; ++round) {
    // The SSE2 loops take rows of under 8 values to the scalar range and code in blocks of 16, so
    // these lengths mix full blocks with remainders.
    const int n = uniform(1, 45);
    std::vector<float> x(n);
    for (auto& v : x) {
      // About one value in four is special; the rest are multiples of 0.5 from -300 to 300, so
      // that exact halves come up often.
      v = uniform(0, 3) == 0 ? specials[uniform(0, 14)] : 0.5f * uniform(-600, 600);
    }
    if (round % 6 == 0) {
      // Zero at one end of the range: only which of 0 and -0 comes first decides it.
      const float other = round % 12 == 0 ? 1.0f : -1.0f;
      for (auto& v : x) v = std::array<float, 3>{0.0f, -0.0f, other}[uniform(0, 2)];
    }
    const bool symmetric = round % 2 == 0;
    const float scale = 0.25f * uniform(1, 12);
    const int32_t offset = symmetric ? 0 : offsets[uniform(0, 6)];
    float ranges[2][2];
    std::vector<uint8_t> codes[2];
    int f = 0;
    for (ProductForm form : {ProductForm::kScalar, ProductForm::kVector}) {
      // In one round of three the range starts at 0 and -0. A zero in the row is neither below nor
      // above these, so the signs of the starting zeros must survive. Other rounds start from the
      // empty range.
      ranges[f][0] = round % 3 == 1 ? 0.0f : kMax;
      ranges[f][1] = round % 3 == 1 ? -0.0f : -kMax;
      ExtendRange(form, x.data(), n, &ranges[f][0], &ranges[f][1]);
      // Both forms start from the same 7, so a code that only one of them writes shows up as a
      // difference unless it is 7 itself.
      codes[f].assign(n, 7);
      CodeRow(form, x.data(), n, scale, offset, symmetric, codes[f].data());
      ++f;
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << n << " values");
    EXPECT_EQ(bits(ranges[1][0]), bits(ranges[0][0]));
    EXPECT_EQ(bits(ranges[1][1]), bits(ranges[0][1]));
    EXPECT_EQ(codes[1], codes[0]) << "scale " << scale << " offset " << offset;
  }
}

}  // namespace
}  // namespace tessel
