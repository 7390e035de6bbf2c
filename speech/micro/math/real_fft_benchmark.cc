// The 16-bit 512-point forward real FFT beside Debian's float kiss_fftr of the same size
// on the same data, in one run; the ratio of their times is the cost of the fixed-point
// build on this machine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <kissfft/kiss_fftr.h>

#include "speech/micro/math/real_fft.h"

namespace speech {
namespace micro {
namespace {

constexpr int kSize = 512;

std::vector<int16_t> Samples() {
  std::vector<int16_t> x(kSize);
  for (int i = 0; i < kSize; ++i) {
    x[i] = static_cast<int16_t>(12000 * std::sin(0.05 * i) + 3000 * std::sin(1.3 * i));
  }
  return x;
}

void BM_Int16RealFftForward512(benchmark::State& bench) {
  MemoryArena arena;
  MemoryArena::InitGrowable(&arena);
  Int16RealFftConfig* config = Int16RealFftConfigInit(kSize, nullptr, &arena);
  Int16RealFftState* state = Int16RealFftStateAlloc(config, nullptr, &arena);
  const std::vector<int16_t> x = Samples();
  for (auto _ : bench) {
    std::copy(x.begin(), x.end(), state->input);
    Int16RealFftForward(config, state);
    benchmark::DoNotOptimize(state->output[5].real);
  }
  MemoryArena::Release(&arena);
}
BENCHMARK(BM_Int16RealFftForward512);

void BM_KissFftrFloatForward512(benchmark::State& bench) {
  kiss_fftr_cfg cfg = kiss_fftr_alloc(kSize, 0, nullptr, nullptr);
  const std::vector<int16_t> x = Samples();
  std::vector<float> input(kSize);
  std::vector<kiss_fft_cpx> output(kSize / 2 + 1);
  for (auto _ : bench) {
    std::copy(x.begin(), x.end(), input.begin());
    kiss_fftr(cfg, input.data(), output.data());
    benchmark::DoNotOptimize(output[5].r);
  }
  kiss_fftr_free(cfg);
}
BENCHMARK(BM_KissFftrFloatForward512);

}  // namespace
}  // namespace micro
}  // namespace speech
