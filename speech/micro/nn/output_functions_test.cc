/*
 * Tests the converters from three sides: exact scores at edge inputs, closeness to the
 * floating-point curves over a dense sweep, and behaviour with many outputs or an unknown function
 * number. The exact cases go through ApplyOutputFunction and so cover its dispatch too, while the
 * sweep calls the fixed-point converters directly.
 */
#include "speech/micro/nn/output_functions.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/micro/data/testing/stderr_capture.h"

namespace speech {
namespace micro {
namespace {

TEST(OutputFunctionsTest, ExactEdgeValues) {
  struct Case {
    const char* name;
    int32_t function;
    std::vector<int32_t> x;
    int32_t scale;
    std::vector<uint16_t> expected;
  };
  // In the "far apart" row the distance is 100 × 65536 = 6553600, which has 23 bits, so the
  // exponential returns 0 for the smaller input. The larger one gets 33554432 / 1024 = 32768,
  // capped to 32767. The copy row can use a scale of 0 because copying never divides.
  const Case cases[] = {
      {"softmax of equal inputs", kOutputFixedPointSoftmax, {5, 5}, 1, {16384, 16384}},
      {"softmax of a lone input is capped", kOutputFixedPointSoftmax, {7}, 3, {32767}},
      {"softmax far apart", kOutputFixedPointSoftmax, {0, 100 << 16}, 65536, {0, 32767}},
      {"logistic of 0", kOutputFixedPointLogistic, {0}, 9, {16384}},
      {"logistic of large inputs", kOutputFixedPointLogistic, {1 << 30, -(1 << 30)}, 1,
       {32767, 0}},
      {"logistic of the extremes", kOutputFixedPointLogistic, {INT32_MAX, INT32_MIN}, 1,
       {32767, 0}},
      {"int8 clamps and sign-extends", kOutputInt8, {300, -300, 5, -5}, 1,
       {127, 0xFF80, 5, 0xFFFB}},
      {"int8 divides toward zero", kOutputInt8, {-7, 7, INT32_MIN}, 2, {0xFFFD, 3, 0xFF80}},
      {"int8 of INT32_MIN over -1", kOutputInt8, {INT32_MIN}, -1, {127}},
      {"copy keeps the low bits", kOutputCopy, {0x12345678, -1}, 0, {0x5678, 0xFFFF}},
      {"float softmax of equal inputs", kOutputFloatSoftmax, {3, 3}, 2, {16384, 16384}},
      {"float softmax of a lone input", kOutputFloatSoftmax, {3}, 2, {32767}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xABCD fill matches no expected score, so an output left unwritten shows up as a
    // mismatch.
    std::vector<uint16_t> scores(c.x.size(), 0xABCD);
    std::vector<float> scratch(c.x.size());
    ApplyOutputFunction(c.function, c.x.data(), static_cast<int32_t>(c.x.size()), c.scale,
                        scratch.data(), scores.data());
    EXPECT_EQ(scores, c.expected);
  }
}

// The piecewise curves against the functions they approximate, within a stated Q15
// tolerance, over a dense sweep of the scaled input.
TEST(OutputFunctionsTest, FixedPointCurvesFollowFloat) {
  // Q15 units. The curves are piecewise in the bit length of the scaled input and
  // step every 2048 or more scaled units in their upper pieces, so they stray most
  // around exp(-1.5): measured 975 for the softmax and 212 for the logistic.
  constexpr int kSoftmaxTolerance = 1024;  // 3.1 % of full scale.
  constexpr int kLogisticTolerance = 256;  // 0.8 % of full scale.
  const int32_t scale = 4096;
  int worst_softmax = 0;
  int worst_logistic = 0;
  // One step of 7 is 112 scaled units. The ends lie at 24 × 65536 = 1572864, past the point where
  // the exponential becomes 0. The sweep steps over x = 0 itself, which the exact cases cover for
  // the logistic.
  for (int32_t x = -24 * scale; x <= 24 * scale; x += 7) {
    const int32_t pair[2] = {0, x};
    uint16_t fixed[2];
    FixedPointSoftmax(pair, 2, scale, 32768, fixed);
    const double v = static_cast<double>(x) / scale;
    // A softmax over {0, x} gives its second input the logistic of x, so p1 is the reference for
    // both converters. The references are capped at 32767 like the scores.
    const double p1 = 1.0 / (1.0 + std::exp(-v));
    const double expected[2] = {std::min(32767.0, (1.0 - p1) * 32768.0),
                                std::min(32767.0, p1 * 32768.0)};
    for (int i = 0; i < 2; ++i) {
      const int error = static_cast<int>(std::lround(std::fabs(fixed[i] - expected[i])));
      worst_softmax = std::max(worst_softmax, error);
    }
    uint16_t logistic;
    FixedPointLogistic(&x, 1, scale, 32768, &logistic);
    const int error = static_cast<int>(std::lround(std::fabs(logistic - std::min(32767.0, p1 * 32768.0))));
    worst_logistic = std::max(worst_logistic, error);
  }
  // Checking the worst error after the sweep gives one failure per curve instead of one per point,
  // and the recorded properties keep the measured values in the test report.
  EXPECT_LE(worst_softmax, kSoftmaxTolerance);
  EXPECT_LE(worst_logistic, kLogisticTolerance);
  RecordProperty("worst_softmax_q15", worst_softmax);
  RecordProperty("worst_logistic_q15", worst_logistic);
}

// The sum is 256 × 2^25 = 2^33, which is 0 in 32 bits. In 64 bits it shifts to 262144, and
// 33554432 / 262144 = 128.
TEST(OutputFunctionsTest, ManyEqualOutputsDoNotDivideByZero) {
  std::vector<int32_t> x(256, 100);
  std::vector<uint16_t> scores(x.size());
  FixedPointSoftmax(x.data(), static_cast<int32_t>(x.size()), 1, 32768, scores.data());
  for (uint16_t s : scores) EXPECT_EQ(s, 128);
}

TEST(OutputFunctionsTest, UnknownFunctionIsReportedAndWritesNothing) {
  const int32_t x[1] = {1};
  uint16_t scores[1] = {77};
  float scratch[1];
  // 5 is the first number past kOutputCopy, so it lands in the default branch; 77 must survive the
  // call.
  const std::string err = test::CaptureStderr(
      [&] { ApplyOutputFunction(5, x, 1, 1, scratch, scores); });
  EXPECT_EQ(err, "Unknown network output function 5\n");
  EXPECT_EQ(scores[0], 77);
}

}  // namespace
}  // namespace micro
}  // namespace speech
