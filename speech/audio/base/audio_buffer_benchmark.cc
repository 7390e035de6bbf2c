// Conversions of 10 ms blocks (16 kHz stereo) between sample formats, with a plain
// memcpy of the same bytes beside them as the floor.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "speech/audio/base/audio_buffer.h"

namespace speech {
namespace audio {
namespace {

constexpr int kFrames = 160;  // 10 ms at 16 kHz.
constexpr int kChannels = 2;
constexpr int kRate = 16000;

// A source block in |format| filled with a ramp of plausible values.
std::unique_ptr<AudioBuffer> Source(SampleFormat format) {
  std::unique_ptr<AudioBuffer> interleaved_float = AudioBuffer::Create(
      BufferFormat(SampleFormat::InterleavedFloat32, kChannels, kRate), kFrames, 0);
  float* samples = interleaved_float->channel<float>(0);
  for (int i = 0; i < kFrames * kChannels; ++i) {
    samples[i] = static_cast<float>((i % 200) - 100) / 128.0f;
  }
  return interleaved_float->ConvertTo(format);
}

void Convert(benchmark::State& state, SampleFormat from, SampleFormat to,
             std::vector<int> indexes) {
  std::unique_ptr<AudioBuffer> source = Source(from);
  for (auto _ : state) {
    std::unique_ptr<AudioBuffer> result =
        AudioBuffer::CreateConverted(from, to, kChannels, indexes, kRate, kFrames,
                                     source->channels(), source->timestamp());
    benchmark::DoNotOptimize(result->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{kFrames} * kChannels *
                          BytesPerSample(from));
}

BENCHMARK_CAPTURE(Convert, InterleavedInt32_to_PlanarFloat32, SampleFormat::InterleavedInt32,
                  SampleFormat::PlanarFloat32, std::vector<int>{0, 1});
BENCHMARK_CAPTURE(Convert, PlanarFloat32_to_InterleavedInt16, SampleFormat::PlanarFloat32,
                  SampleFormat::InterleavedInt16, std::vector<int>{0, 1});
BENCHMARK_CAPTURE(Convert, InterleavedInt16_to_PlanarFloat32, SampleFormat::InterleavedInt16,
                  SampleFormat::PlanarFloat32, std::vector<int>{0, 1});
BENCHMARK_CAPTURE(Convert, InterleavedInt32_select_channel_1, SampleFormat::InterleavedInt32,
                  SampleFormat::InterleavedInt32, std::vector<int>{1});
BENCHMARK_CAPTURE(Convert, InterleavedInt32_same_format_copy, SampleFormat::InterleavedInt32,
                  SampleFormat::InterleavedInt32, std::vector<int>{0, 1});

// The floor: the source bytes of one block copied into memory that already exists.
void Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> source(bytes, 1);
  std::vector<uint8_t> target(bytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
// 32-bit stereo blocks (1,280 bytes) and 16-bit ones (640 bytes).
BENCHMARK(Memcpy)->Arg(kFrames * kChannels * 4)->Arg(kFrames * kChannels * 2);

}  // namespace
}  // namespace audio
}  // namespace speech
