// The cost of the C boundary on the two per-block audio calls, beside a direct
// virtual call: OnAudioData of one 10 ms block of 16 kHz stereo S32 through the
// observer and buffer structs, and FillBuffer with its single-shot done through the
// delegate and callback structs. Each crosses once exported and once wrapped, as a
// block does between a platform module and the library.
#include <cstdint>
#include <cstring>
#include <vector>

#include "benchmark/benchmark.h"
#include "contrib/internal/kiln/platform_cstructs.h"
#include "contrib/platform/audio/input/pcm_audio_buffer.h"

namespace vocari {
namespace {

// Reads what a real observer reads: the format, the frame count and the samples.
class SummingObserver : public AudioInput::Observer {
 public:
  void OnAudioData(const AudioInputBuffer& block, int64_t timestamp) override {
    PlatformAudioFormat format;
    block.GetFormat(&format);
    int32_t first;
    std::memcpy(&first, block.GetData(), sizeof(first));
    sum_ += first + block.GetFrameCount() + format.num_channels + timestamp;
  }
  void OnError(int32_t code) override {}
  void OnStopped() override {}
  int64_t sum_ = 0;
};

// Writes the block and reports it done at once.
class FillingDelegate : public AudioOutput::Delegate {
 public:
  void FillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                  DoneCallback done) override {
    std::memset(destination, 0x11, capacity);
    done.RunOnce(capacity);
  }
  void OnEndOfStream() override {}
  void OnError(int32_t code) override {}
  void OnStopped() override {}
};

PcmAudioBuffer* Block() {
  static PcmAudioBuffer* block = new PcmAudioBuffer({16000, 1, 2});  // 160 frames.
  return block;
}

void BM_OnAudioDataDirect(benchmark::State& state) {
  SummingObserver observer;
  AudioInput::Observer* target = &observer;
  benchmark::DoNotOptimize(target);
  int64_t timestamp = 0;
  for (auto _ : state) target->OnAudioData(*Block(), ++timestamp);
  benchmark::DoNotOptimize(observer.sum_);
}
BENCHMARK(BM_OnAudioDataDirect);

void BM_OnAudioDataThroughStructs(benchmark::State& state) {
  SummingObserver observer;
  // Exported, then wrapped: the wrapper builds the buffer struct for each block.
  auto* wrapper = new AudioInputObserverWrapper(MakeAudioInputObserverCStruct(&observer, nullptr));
  AudioInput::Observer* target = wrapper;
  int64_t timestamp = 0;
  for (auto _ : state) target->OnAudioData(*Block(), ++timestamp);
  benchmark::DoNotOptimize(observer.sum_);
  target->OnStopped();  // Ends the struct and the wrapper.
}
BENCHMARK(BM_OnAudioDataThroughStructs);

struct DoneCount {
  int64_t bytes = 0;
};

AudioOutput::Delegate::DoneCallback CountingDone(DoneCount* count) {
  return AudioOutput::Delegate::DoneCallback(
      count, [](void* data, int32_t bytes) { static_cast<DoneCount*>(data)->bytes += bytes; },
      nullptr);
}

void BM_FillBufferDirect(benchmark::State& state) {
  FillingDelegate delegate;
  AudioOutput::Delegate* target = &delegate;
  benchmark::DoNotOptimize(target);
  std::vector<uint8_t> destination(160 * 8);
  DoneCount count;
  for (auto _ : state) {
    target->FillBuffer(destination.data(), static_cast<int32_t>(destination.size()), 0,
                       CountingDone(&count));
  }
  benchmark::DoNotOptimize(count.bytes);
}
BENCHMARK(BM_FillBufferDirect);

void BM_FillBufferThroughStructs(benchmark::State& state) {
  FillingDelegate delegate;
  auto* wrapper =
      new AudioOutputDelegateWrapper(MakeAudioOutputDelegateCStruct(&delegate, nullptr));
  AudioOutput::Delegate* target = wrapper;
  std::vector<uint8_t> destination(160 * 8);
  DoneCount count;
  for (auto _ : state) {
    target->FillBuffer(destination.data(), static_cast<int32_t>(destination.size()), 0,
                       CountingDone(&count));
  }
  benchmark::DoNotOptimize(count.bytes);
  target->OnStopped();
}
BENCHMARK(BM_FillBufferThroughStructs);

}  // namespace
}  // namespace vocari
