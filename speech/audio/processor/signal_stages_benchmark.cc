// Cost per 10 ms block of the capture-path stages, with a memcpy of the same block as
// the floor: selection and failure detection on 48 kHz stereo 32-bit audio, the
// gain stages and the high-pass filter on 16 kHz stereo float.
#include <cmath>
#include <cstring>
#include <memory>

#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "speech/audio/processor/mic_failure_detector.h"
#include "speech/audio/processor/signal_stages.h"

namespace speech {
namespace audio {
namespace {

// Makes 10 ms of stereo, 480 frames at 48 kHz. Indexing channel 0 across both channels works for
// interleaved data, and any format but InterleavedInt32 is written as float. The 0.3 peak stays
// below full scale even after a gain of 2.
std::unique_ptr<AudioBuffer> Block(SampleFormat format, int rate) {
  const int frames = rate / 100;
  auto buffer = AudioBuffer::Create(BufferFormat(format, 2, rate), frames, 0);
  for (int i = 0; i < frames * 2; ++i) {
    const double v = 0.3 * std::sin(i * 0.05);
    if (format == SampleFormat::InterleavedInt32) {
      buffer->channel<int32_t>(0)[i] = static_cast<int32_t>(v * 2147483647.0);
    } else {
      buffer->channel<float>(0)[i] = static_cast<float>(v);
    }
  }
  return buffer;
}

template <typename MakeStage>
void RunStage(benchmark::State& bench, SampleFormat format, int rate, MakeStage make) {
  const auto source = Block(format, rate);
  PipelineSharedState shared(false);
  // With this state and no detection, DynamicGain takes its scaling path and leaves its queue
  // alone.
  shared.state = PipelineAsrState::ASR_ACTIVE;
  shared.asr_gain = 2.0f;
  auto stage = make();
  auto scratch = source->Clone();
  for (auto _ : bench) {
    // Restores the input each time; otherwise a gain of 2 would compound from block to block until
    // the samples clip. This copy is part of the measured time, hence the memcpy floors.
    std::memcpy(scratch->data(), source->data(), source->data_size());
    ProcessorContext context(std::move(scratch), &shared);
    stage->Process(&context);
    scratch = std::move(context.input);
    // The next memcpy needs a buffer as large as the source. This compares the format alone, so a
    // benchmarked stage must keep the channel and frame counts.
    if (scratch->sample_format() != format) scratch = source->Clone();
    benchmark::ClobberMemory();
  }
}

void BM_Memcpy48kInt32(benchmark::State& bench) {
  const auto source = Block(SampleFormat::InterleavedInt32, 48000);
  auto copy = source->Clone();
  for (auto _ : bench) {
    std::memcpy(copy->data(), source->data(), source->data_size());
    benchmark::ClobberMemory();
  }
}
void BM_Memcpy16kFloat(benchmark::State& bench) {
  const auto source = Block(SampleFormat::InterleavedFloat32, 16000);
  auto copy = source->Clone();
  for (auto _ : bench) {
    std::memcpy(copy->data(), source->data(), source->data_size());
    benchmark::ClobberMemory();
  }
}
void BM_ChannelSelector(benchmark::State& bench) {
  // Swapping the two channels keeps the block size, which RunStage's copy depends on.
  RunStage(bench, SampleFormat::InterleavedInt32, 48000,
           [] { return std::make_unique<ChannelSelector>(std::vector<int>{1, 0}); });
}
void BM_MicFailureDetector(benchmark::State& bench) {
  // Keeps log output below error level out of the timing.
  base::SetMinLogLevel(base::LOG_ERROR);
  RunStage(bench, SampleFormat::InterleavedInt32, 48000,
           [] { return std::make_unique<MicFailureDetector>("bench", false, false); });
}
void BM_HighPassFilter(benchmark::State& bench) {
  RunStage(bench, SampleFormat::InterleavedFloat32, 16000,
           [] { return HighPassFilter::Create(2, 125); });
}
void BM_FixedGain(benchmark::State& bench) {
  RunStage(bench, SampleFormat::InterleavedFloat32, 16000, [] {
    FixedGainParams params;
    params.set_gain_multiplier(2.0f);
    return std::make_unique<FixedGain>(params);
  });
}
// Allocated once and never deleted, because DynamicGain keeps the pointer and requires the
// parameters to outlive it.
PipelineParams* BenchParams() {
  static PipelineParams* params = [] {
    auto* p = new PipelineParams();
    p->set_output_sample_rate(16000);
    p->mutable_asr_params()->set_pre_trigger_audio_ms(1200);
    return p;
  }();
  return params;
}
void BM_DynamicGainApplying(benchmark::State& bench) {
  RunStage(bench, SampleFormat::InterleavedFloat32, 16000,
           [] { return std::make_unique<DynamicGain>(BenchParams(), 2); });
}
void BM_AutoGainControl(benchmark::State& bench) {
  // The stage is built once, so its set-up on the first block is spread over all iterations.
  RunStage(bench, SampleFormat::InterleavedFloat32, 16000,
           [] { return std::make_unique<AutoGainControl>(AutoGainControlParams()); });
}

BENCHMARK(BM_Memcpy48kInt32);
BENCHMARK(BM_ChannelSelector);
BENCHMARK(BM_MicFailureDetector);
BENCHMARK(BM_Memcpy16kFloat);
BENCHMARK(BM_HighPassFilter);
BENCHMARK(BM_FixedGain);
BENCHMARK(BM_DynamicGainApplying);
BENCHMARK(BM_AutoGainControl);

}  // namespace
}  // namespace audio
}  // namespace speech
