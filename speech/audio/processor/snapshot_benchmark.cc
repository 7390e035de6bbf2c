// Cost of a snapshot stage per 10 ms block of 48 kHz stereo 32-bit audio, beside a
// plain copy of the block and a plain serialization of the same event.
#include <cstring>
#include <memory>
#include <string>

#include "base/bind.h"
#include "benchmark/benchmark.h"
#include "speech/audio/processor/pipeline_asr_event.pb.h"
#include "speech/audio/processor/pipeline_events.h"
#include "speech/audio/processor/power_evaluator.h"

namespace speech {
namespace audio {
namespace {

constexpr int kFrames = 480;
constexpr int kChannels = 2;

std::unique_ptr<AudioBuffer> MakeBlock() {
  auto buffer = AudioBuffer::Create(
      BufferFormat(SampleFormat::InterleavedInt32, kChannels, 48000), kFrames, 1000);
  int32_t* samples = buffer->channel<int32_t>(0);
  // The product and shift are done in uint32_t so that overflow wraps instead of being undefined.
  // At i = 67, 530573 << 12 is 2173227008, past the int32_t maximum, and the cast gives
  // -2121740288, so the block holds samples of both signs.
  for (int i = 0; i < kFrames * kChannels; ++i) samples[i] = static_cast<int32_t>((static_cast<uint32_t>(i) * 7919u) << 12);
  return buffer;
}

void RunSnapshot(benchmark::State& bench, bool enable, bool with_callback) {
  PipelineSharedState state(false);
  ProcessorContextSnapshot snapshot("mics", "");
  size_t bytes = 0;
  if (with_callback) {
    // The callback owns each event and serializes it into a fresh string, so that work is part of
    // the timed cost. It keeps a raw pointer to bytes, which must stay alive while Process can
    // run.
    snapshot.RegisterSnapshotCallback(
        "mics", base::BindRepeating(
                    [](size_t* total, std::unique_ptr<event::PipelineAsrEvent> e) {
                      std::string out;
                      SerializeDelimitedToString(*e, &out);
                      *total += out.size();
                    },
                    &bytes));
  }
  if (enable) snapshot.EnableSnapshotCallback("mics");
  // One context and one block serve every iteration, which keeps allocating and filling the block
  // out of the timing.
  ProcessorContext context(MakeBlock(), &state);
  for (auto _ : bench) {
    snapshot.Process(&context);
    benchmark::ClobberMemory();
  }
  // Uses the total after the loop so the optimizer can't treat the callback's sum as dead.
  benchmark::DoNotOptimize(bytes);
}

void BM_SnapshotDisabled(benchmark::State& state) { RunSnapshot(state, false, false); }
void BM_SnapshotEnabledNoCallback(benchmark::State& state) {
  RunSnapshot(state, true, false);
}
void BM_SnapshotEnabledWithCallback(benchmark::State& state) {
  RunSnapshot(state, true, true);
}

void BM_MemcpyBlock(benchmark::State& state) {
  const auto block = MakeBlock();
  auto copy = MakeBlock();
  // For this format that is 480 frames of 2 * 4 bytes, or 3840 bytes. Both blocks come from
  // MakeBlock, so the copy fits.
  const size_t size = static_cast<size_t>(kFrames) * block->buffer_format().frame_size();
  for (auto _ : state) {
    std::memcpy(copy->data(), block->data(), size);
    benchmark::ClobberMemory();
  }
}

void BM_SerializeEvent(benchmark::State& state) {
  const auto block = MakeBlock();
  // Built once before the loop, so only serialization is timed, not filling the event from the
  // block.
  const auto event = MakeProcessCallEvent(block.get(), nullptr);
  std::string out;
  for (auto _ : state) {
    out.clear();
    event->SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_SnapshotDisabled);
BENCHMARK(BM_SnapshotEnabledNoCallback);
BENCHMARK(BM_SnapshotEnabledWithCallback);
BENCHMARK(BM_MemcpyBlock);
BENCHMARK(BM_SerializeEvent);

}  // namespace
}  // namespace audio
}  // namespace speech
