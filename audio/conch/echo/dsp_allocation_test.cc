// Per-frame paths of the STFT stages and the subband erasers must not allocate. This
// binary replaces the global allocator with a counting one.
#include <atomic>
#include <complex>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/conch/echo/kiss_fft_wrapper.h"
#include "audio/conch/echo/stft.h"
#include "audio/conch/echo/stft_inverse.h"
#include "audio/conch/echo/subband_eraser.h"
#include "gtest/gtest.h"

namespace {
// The constant initialiser is applied before any dynamic initialisation, so allocations made by
// other globals' constructors find a valid counter. It is atomic because operator new may run on
// any thread.
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  // A request for zero bytes must still yield a non-null pointer, while malloc(0) may return null
  // and would be taken for exhausted memory.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
// Goes through the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Memory now comes from malloc, so each delete form replaced here, sized or not, has to hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace lumo_audio_conch {
namespace {

using C = std::complex<float>;

TEST(DspAllocationTest, StftFramesAllocateNothing) {
  KissRealFftWrapperFactory factory;
  for (int channels : {1, 2}) {
    StftConfig config;
    config.frame_size_samples = 2048;
    config.fft_size_samples = 2048;
    config.frame_advance_samples = 512;
    config.num_channels = channels;
    config.sample_scale = 0x1p-31f;
    config.bin_interleaved = 1;
    auto stft = Stft::Create(config, &factory, 160);
    auto inverse = StftInverse::Create(config, &factory);
    std::vector<std::vector<int32_t>> in(channels, std::vector<int32_t>(160, 12345));
    std::vector<std::vector<int32_t>> out(channels, std::vector<int32_t>(2048));
    std::vector<const int32_t*> in_ptrs;
    std::vector<int32_t*> out_ptrs;
    for (int c = 0; c < channels; ++c) {
      in_ptrs.push_back(in[c].data());
      out_ptrs.push_back(out[c].data());
    }
    std::vector<C> spectrum(channels * stft->stft_frame_size());
    // Read after the stages and vectors are built, so that setup may allocate freely and only the
    // frame loop and the two flushes are measured.
    const long before = g_allocations;
    int frames = 0;
    for (int call = 0; call < 100; ++call) {
      ASSERT_TRUE(stft->AddSamples(in_ptrs, 160));
      // A call adds 160 samples but a frame advances by 512, so many calls complete no frame and
      // the loop body is skipped.
      while (stft->ComputeFrame(spectrum.data())) {
        inverse->ProcessFrame(spectrum.data(), out_ptrs);
        ++frames;
      }
    }
    stft->Flush(out_ptrs);
    inverse->Flush(out_ptrs);
    EXPECT_EQ(g_allocations - before, 0) << channels << " channels";
    // Guards against an empty measurement: 100 calls of 160 samples make 16000, about 31 advances
    // of 512, so a working STFT clears 20 easily.
    EXPECT_GT(frames, 20);
  }
}

// Runs 1000 frames through an eraser with the given shape and requires that none of them
// allocates. T selects the eraser's type, while the samples are complex in either case.
template <typename T>
void CheckEraser(int references, int probes, int order) {
  LpcEraserConfig config;
  config.num_reference_channels = references;
  config.num_probe_channels = probes;
  config.order = order;
  config.xcorr_config.forgetting_factor = 0.99f;
  config.update_rate = 1000000;  // No update inside the measured frames.
  auto eraser = CreateSubbandEraser<T>(config);
  std::vector<C> x(references, C(1, 2));
  std::vector<C> y(probes, C(3, -1));
  std::vector<C> out(probes);
  // Past the three early updates first (interval update_rate / 3 is far away, so
  // there are none): every measured frame is an ordinary frame.
  const long before = g_allocations;
  for (int f = 0; f < 1000; ++f) eraser->Process(x.data(), y.data(), out.data());
  EXPECT_EQ(g_allocations - before, 0)
      << references << "x" << probes << " order " << order;
  // Proves that no update fell inside the measured frames, so the zero above speaks for ordinary
  // frames alone.
  EXPECT_EQ(eraser->num_updates(), 0);
}

// Covers complex and real T, two references and two probes. Update frames of these shapes are
// outside what it checks.
TEST(DspAllocationTest, SubbandErasersAllocateNothingBetweenUpdates) {
  CheckEraser<C>(1, 1, 4);
  CheckEraser<float>(1, 1, 2);
  CheckEraser<C>(2, 1, 2);
  CheckEraser<float>(1, 2, 3);
}

TEST(DspAllocationTest, ClosedFormUpdatesAllocateNothing) {
  // Single reference with an order up to 3: even the update frames solve in place.
  for (int order = 1; order <= 3; ++order) {
    LpcEraserConfig config;
    config.num_reference_channels = 1;
    config.num_probe_channels = 1;
    config.order = order;
    config.xcorr_config.forgetting_factor = 0.9f;
    config.update_rate = 2;
    auto eraser = CreateSubbandEraser<C>(config);
    const C x(1, 2), y(3, -1);
    C out;
    const long before = g_allocations;
    // With one reference and one probe channel, the address of a single value serves as the
    // channel array.
    for (int f = 0; f < 100; ++f) eraser->Process(&x, &y, &out);
    EXPECT_EQ(g_allocations - before, 0) << "order " << order;
    // Confirms that update frames did occur in the measured loop; without them the zero count
    // would say nothing about solving.
    EXPECT_EQ(eraser->num_updates(), 3);
  }
}

}  // namespace
}  // namespace lumo_audio_conch
