// The fixed-point helpers against independent reference computations.
#include "speech/micro/math/integer_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "speech/micro/data/memory_arena.h"
#include "speech/micro/data/testing/stderr_capture.h"
#include "speech/micro/math/wide_dynamic_function.h"
#include "speech/micro/math/window.h"

namespace speech {
namespace micro {
namespace {

using test::CaptureStderr;

// Exact integer square root rounded to nearest (no tie can occur for integers).
uint64_t ReferenceSqrt(uint64_t x) {
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<long double>(x)));
  // r * r > x compared as r > x / r: the square may not fit 64 bits, and 32-bit
  // targets have no wider integer.
  while (r > 0 && r > x / r) --r;
  while (r + 1 <= x / (r + 1)) ++r;
  // Round up when x > (r + 1/2)^2 = r^2 + r + 1/4, i.e. x - r^2 > r.
  if (x - r * r > r) ++r;
  return r;
}

TEST(IntegerMathTest, IntegerSqrt32) {
  for (uint32_t x = 0; x < (1u << 22); ++x) {
    ASSERT_EQ(IntegerSqrt32(x), ReferenceSqrt(x)) << x;
  }
  struct Case {
    uint32_t x;
    uint16_t expected;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {0xFFFE0001u, 0xFFFF}, {0xFFFF0000u, 0xFFFF},
               {0xFFFF0001u, 0xFFFF}, {0xFFFFFFFFu, 0xFFFF}, {1u << 30, 1u << 15}};
  for (const Case& c : cases) EXPECT_EQ(IntegerSqrt32(c.x), c.expected) << c.x;
  std::mt19937 rng(22);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t x = rng();
    ASSERT_EQ(IntegerSqrt32(x), std::min<uint64_t>(ReferenceSqrt(x), 0xFFFF)) << x;
  }
}

TEST(IntegerMathTest, IntegerSqrt64) {
  std::mt19937_64 rng(64);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t small = static_cast<uint32_t>(rng());
    ASSERT_EQ(IntegerSqrt64(small), IntegerSqrt32(small));
    const uint64_t x = rng() >> (rng() % 32);
    ASSERT_EQ(IntegerSqrt64(x), std::min<uint64_t>(ReferenceSqrt(x), 0xFFFFFFFFull)) << x;
  }
  EXPECT_EQ(IntegerSqrt64(uint64_t{1} << 62), 1u << 31);
  EXPECT_EQ(IntegerSqrt64(uint64_t{1} << 32), 1u << 16);
  EXPECT_EQ(IntegerSqrt64(~uint64_t{0}), 0xFFFFFFFFu);
}

TEST(IntegerMathTest, FixedPointLog) {
  // Powers of two: the fraction is 0 and the table's first entry is 0.
  for (uint32_t scale : {1u, 7u, 100u, 1000u}) {
    for (int e = 1; e < 32; ++e) {
      const uint32_t ln = static_cast<uint32_t>(((uint64_t{static_cast<uint32_t>(e)} * 65536 * 45426) + 32768) >> 16);
      EXPECT_EQ(FixedPointLog(1u << e, scale), (ln * scale + 32768u) >> 16) << e;
    }
  }
  // Elsewhere it follows ln within the error of a 128-segment table without
  // interpolation: 0.004 × ln 2 per unit of scale, plus rounding.
  std::mt19937 rng(7);
  for (uint32_t scale : {1u, 100u, 1000u, 2900u}) {
    double worst = 0;
    for (int i = 0; i < 100000; ++i) {
      uint32_t x = rng() >> (rng() % 31);
      if (x < 2) x = 2;
      const double expected = std::log(static_cast<double>(x)) * scale;
      const double error = std::fabs(FixedPointLog(x, scale) - expected);
      worst = std::max(worst, error);
      ASSERT_LE(error, 0.004 * scale + 1.0) << x << " scale " << scale;
    }
    printf("FixedPointLog worst error at scale %u: %.3f\n", scale, worst);
  }
}

TEST(IntegerMathTest, ShiftToBitWidth) {
  struct Case {
    std::vector<int32_t> values;
    uint8_t width;
    int8_t shift;
    std::vector<int32_t> expected;
  } cases[] = {
      {{32767, -32767, 5}, 16, 0, {32767, -32767, 5}},
      {{-32768}, 16, 1, {-16384}},  // A magnitude of 32768 takes 16 bits.
      {{70000, -3, 12}, 16, 2, {17500, -1, 3}},
      {{0, 0}, 16, 0, {0, 0}},
      {{INT32_MIN, 1}, 1, 32, {-1, 0}},
      {{INT32_MIN, INT32_MAX}, 16, 17, {-16384, 16383}},
  };
  for (Case& c : cases) {
    EXPECT_EQ(ShiftToBitWidth(c.values.data(), static_cast<int>(c.values.size()), c.width), c.shift);
    EXPECT_EQ(c.values, c.expected);
  }
}

TEST(IntegerMathTest, HannWindow) {
  std::vector<int16_t> q12(400);
  ComputeHannWindow(400, kHannWindowInt16, q12.data(), 0);
  EXPECT_EQ(q12[0], 0);
  EXPECT_EQ(q12[199], 4096);
  EXPECT_EQ(q12[200], 4096);
  EXPECT_EQ(q12[399], 0);
  std::vector<float> window(400), root(400);
  ComputeHannWindow(400, kHannWindowFloat, window.data(), 0);
  ComputeHannWindow(400, kHannWindowFloat, root.data(), 1);
  for (int n = 0; n < 400; ++n) {
    const double expected = 0.5 - 0.5 * std::cos(2 * M_PI * (n + 0.5) / 400);
    EXPECT_NEAR(window[n], expected, 1e-6) << n;
    EXPECT_NEAR(root[n], std::sqrt(expected), 1e-5) << n;
    EXPECT_NEAR(q12[n], expected * 4096, 0.5 + 1e-3) << n;
    EXPECT_EQ(q12[n], q12[399 - n]);  // Symmetric.
  }
  int16_t untouched = 77;
  ComputeHannWindow(0, kHannWindowInt16, &untouched, 0);
  ComputeHannWindow(1, 5, &untouched, 0);
  EXPECT_EQ(untouched, 77);
}

struct Power {
  double exponent;
};

int16_t PowerLaw(uint32_t x, void* user) {
  const double v = 4096.0 * std::pow(0.001 + x / 65536.0, static_cast<Power*>(user)->exponent);
  return static_cast<int16_t>(std::min(32767.0, std::floor(v + 0.5)));
}

TEST(WideDynamicFunctionTest, ExactAtOctavesAndCloseBetween) {
  Power power{-0.5};
  MemoryArena arena;
  MemoryArena::InitGrowable(&arena);
  int32_t size = 0;
  const int16_t* table = WideDynamicFunctionAlloc(&PowerLaw, &power, nullptr, &size, &arena);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(size, kWideDynamicFunctionTableSize);
  for (uint32_t x : {0u, 1u, 2u}) EXPECT_EQ(WideDynamicFunctionEvaluate(x, table), PowerLaw(x, &power));
  for (int i = 2; i <= 32; ++i) {
    const uint32_t x0 = 1u << (i - 1);
    EXPECT_EQ(WideDynamicFunctionEvaluate(x0, table), PowerLaw(x0, &power)) << i;
    EXPECT_EQ(WideDynamicFunctionEvaluate(x0 + x0 / 2, table), PowerLaw(x0 + x0 / 2, &power)) << i;
  }
  // Where the function saturates, the quadratic would bulge past 32767; it is held.
  EXPECT_EQ(WideDynamicFunctionEvaluate(571, table), 32767);
  std::mt19937 rng(3);
  for (int i = 0; i < 100000; ++i) {
    const uint32_t x = rng() >> (rng() % 32);
    const int expected = PowerLaw(x, &power);
    // A quadratic through three points of the octave: within 2% of f, or 2 units.
    EXPECT_NEAR(WideDynamicFunctionEvaluate(x, table), expected, std::max(2.0, 0.02 * expected)) << x;
  }

  // A caller table that is too small, and a coefficient outside int16.
  int16_t small[124];
  size = 124;
  EXPECT_EQ(WideDynamicFunctionAlloc(&PowerLaw, &power, small, &size, &arena), nullptr);
  auto jumpy = [](uint32_t x, void*) -> int16_t { return x == 3 ? 32767 : -32768; };
  int16_t full[125];
  size = 125;
  const int16_t* result = full;
  EXPECT_EQ(CaptureStderr([&] { result = WideDynamicFunctionAlloc(jumpy, nullptr, full, &size, &arena); }),
            "speech/micro/math/wide_dynamic_function_alloc:59 CHECK_INT_LE(a1, kint16max)\n"
            "a1=262140\nkint16max=32767\n");
  EXPECT_EQ(result, nullptr);
  auto dip = [](uint32_t x, void*) -> int16_t { return x == 3 ? -32768 : 32767; };
  EXPECT_EQ(CaptureStderr([&] { result = WideDynamicFunctionAlloc(dip, nullptr, full, &size, &arena); }),
            "speech/micro/math/wide_dynamic_function_alloc:58 CHECK_INT_GE(a1, kint16min)\n"
            "a1=-262140\nkint16min=-32768\n");
  MemoryArena::Release(&arena);
}

}  // namespace
}  // namespace micro
}  // namespace speech
