// ApplyGain on one 10 ms block of 48 kHz stereo, per encoding, beside a plain
// multiply loop without clamping over the same block, to show what the clamping
// and the conversions cost.
#include <cstring>
#include <vector>

#include "benchmark/benchmark.h"
#include "contrib/platform/audio/input/pcm_audio_buffer.h"

namespace vocari {
namespace {

// Alternating a gain and its inverse keeps the samples away from zero (and floats
// away from denormals) without refilling the block inside the timed loop.
constexpr float kGain = 0.0316f;
constexpr float kInverseGain = 1.0f / kGain;

// Samples at about half of full scale, so the plain loop never overflows.
void FillBlock(PcmAudioBuffer* block) {
  PlatformAudioFormat format;
  block->GetFormat(&format);
  const int32_t count = block->GetFrameCount() * format.num_channels;
  uint8_t* bytes = block->GetWritableData();
  for (int32_t i = 0; i < count; ++i) {
    const float level = (i % 200) / 100.0f - 1.0f;  // [-1, 1).
    if (format.encoding == 0) {
      const int16_t s = static_cast<int16_t>(level * 16000);
      std::memcpy(bytes + i * 2, &s, 2);
    } else if (format.encoding == 1) {
      const int32_t s = static_cast<int32_t>(level * 1.0e9f);
      std::memcpy(bytes + i * 4, &s, 4);
    } else {
      const float s = level * 0.5f;
      std::memcpy(bytes + i * 4, &s, 4);
    }
  }
}

void BM_ApplyGain(benchmark::State& state) {
  PcmAudioBuffer block({48000, static_cast<int32_t>(state.range(0)), 2});
  FillBlock(&block);
  bool down = true;
  for (auto _ : state) {
    block.ApplyGain(block.GetFrameCount(), down ? kGain : kInverseGain);
    benchmark::ClobberMemory();
    down = !down;
  }
  state.SetItemsProcessed(state.iterations() * block.GetFrameCount());
}
BENCHMARK(BM_ApplyGain)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"encoding"});

template <typename T>
void PlainMultiply(uint8_t* bytes, size_t count, float gain) {
  T* samples = reinterpret_cast<T*>(bytes);
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<T>(samples[i] * gain);
}

void BM_PlainMultiply(benchmark::State& state) {
  const int32_t encoding = static_cast<int32_t>(state.range(0));
  PcmAudioBuffer block({48000, encoding, 2});
  FillBlock(&block);
  const size_t count = static_cast<size_t>(block.GetFrameCount()) * 2;
  bool down = true;
  for (auto _ : state) {
    const float gain = down ? kGain : kInverseGain;
    if (encoding == 0) PlainMultiply<int16_t>(block.GetWritableData(), count, gain);
    if (encoding == 1) PlainMultiply<int32_t>(block.GetWritableData(), count, gain);
    if (encoding == 2) PlainMultiply<float>(block.GetWritableData(), count, gain);
    benchmark::ClobberMemory();
    down = !down;
  }
  state.SetItemsProcessed(state.iterations() * block.GetFrameCount());
}
BENCHMARK(BM_PlainMultiply)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"encoding"});

}  // namespace
}  // namespace vocari
