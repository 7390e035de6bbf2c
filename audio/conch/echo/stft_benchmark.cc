// One STFT analysis plus synthesis frame against a bare kiss_fftr + kiss_fftri loop of
// the same size on the same data: the cost of windowing, buffering, scaling and
// overlap-add on top of the transforms.
#include <complex>
#include <cstdlib>
#include <random>
#include <vector>

#include <kissfft/kiss_fftr.h>

#include "audio/conch/echo/kiss_fft_wrapper.h"
#include "audio/conch/echo/stft.h"
#include "audio/conch/echo/stft_inverse.h"
#include "benchmark/benchmark.h"

namespace lumo_audio_conch {
namespace {

constexpr int kFrame = 2048;
constexpr int kHop = 512;

// Returns one hop of noise, the same for the same seed. Values reach 2^28 in magnitude, which is
// 0.125 after scaling by 2^-31.
std::vector<int32_t> Noise(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> value(-(1 << 28), 1 << 28);
  std::vector<int32_t> v(kHop);
  for (int32_t& x : v) x = value(rng);
  return v;
}

void BM_StftFrame(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  KissRealFftWrapperFactory factory;
  StftConfig config;
  config.frame_size_samples = kFrame;
  config.fft_size_samples = kFrame;
  config.frame_advance_samples = kHop;
  config.num_channels = channels;
  config.sample_scale = 0x1p-31f;
  config.bin_interleaved = 1;
  auto stft = Stft::Create(config, &factory, kHop);
  auto inverse = StftInverse::Create(config, &factory);
  std::vector<std::vector<int32_t>> in;
  std::vector<std::vector<int32_t>> out(channels, std::vector<int32_t>(kHop));
  std::vector<const int32_t*> in_ptrs;
  std::vector<int32_t*> out_ptrs;
  for (int c = 0; c < channels; ++c) in.push_back(Noise(c));
  for (int c = 0; c < channels; ++c) {
    in_ptrs.push_back(in[c].data());
    out_ptrs.push_back(out[c].data());
  }
  std::vector<std::complex<float>> spectrum(channels * stft->stft_frame_size());
  // Primes the buffer with 2048 / 512 - 1 = 3 hops, or 1536 samples, outside the timed loop. Each
  // timed hop then completes exactly one frame and leaves 1536 samples again, so every iteration
  // costs the same.
  for (int i = 0; i < kFrame / kHop - 1; ++i) stft->AddSamples(in_ptrs, kHop);
  for (auto _ : state) {
    stft->AddSamples(in_ptrs, kHop);
    while (stft->ComputeFrame(spectrum.data())) inverse->ProcessFrame(spectrum.data(), out_ptrs);
    benchmark::DoNotOptimize(out[0].data());
  }
  state.SetLabel("16 kHz, frame 2048, hop 512");
}
BENCHMARK(BM_StftFrame)->Arg(1)->Arg(2);

// Baseline without window, buffering or overlap-add. All channels transform the same input, so the
// channel count scales only the number of transform pairs.
void BM_BareKissFft(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  // The second argument selects the direction, so each direction needs its own configuration. With
  // null memory arguments the library allocates them itself, which is why they are freed at the
  // end.
  kiss_fftr_cfg forward = kiss_fftr_alloc(kFrame, 0, nullptr, nullptr);
  kiss_fftr_cfg inverse = kiss_fftr_alloc(kFrame, 1, nullptr, nullptr);
  std::vector<float> time(kFrame), back(kFrame);
  std::vector<int32_t> noise = Noise(0);
  // Repeats the 512-sample noise four times, matching the frame the other benchmark builds by
  // adding the same hop over and over.
  for (int i = 0; i < kFrame; ++i) time[i] = static_cast<float>(noise[i % kHop]) * 0x1p-31f;
  // A real transform of 2048 points has 2048 / 2 + 1 = 1025 distinct bins.
  std::vector<kiss_fft_cpx> spectrum(kFrame / 2 + 1);
  for (auto _ : state) {
    for (int c = 0; c < channels; ++c) {
      kiss_fftr(forward, time.data(), spectrum.data());
      // The inverse is unnormalised, leaving the result 2048 times the input; only the time taken
      // matters here.
      kiss_fftri(inverse, spectrum.data(), back.data());
    }
    benchmark::DoNotOptimize(back.data());
  }
  free(forward);
  free(inverse);
}
BENCHMARK(BM_BareKissFft)->Arg(1)->Arg(2);

}  // namespace
}  // namespace lumo_audio_conch
