// The capture callback (wrap the platform block and post it to the processing thread)
// per 10 ms block of 16 kHz stereo S32, beside a bare post of a same-size copy to the
// same thread; and the delay from the platform's OnAudioData to the posted OnAsrAudio
// with the real pipeline in ASR_ACTIVE (median and 99th percentile).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bind.h"
#include "base/threading/thread.h"
#include "benchmark/benchmark.h"
#include "internal/vocari/audio_input/audio_input_processor.h"
#include "internal/vocari/audio_input/platform_audio_conversions.h"
#include "internal/vocari/audio_input/testing/fake_audio_input.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "shared/utils/bind_to_task_runner.h"
#include "speech/audio/processor/pipeline_asr_event.pb.h"

namespace vocari_client {
namespace {

using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;

// One 10 ms block: 160 frames at 16 kHz with two interleaved channels make 320 samples. Each
// sample is its index shifted into the upper 16 bits; the largest, 319 * 65536 = 20905984, still
// fits an int32_t.
std::unique_ptr<AudioBuffer> S32Block() {
  auto buffer = AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt32, 2, 16000), 160, 0);
  for (int i = 0; i < 320; ++i) buffer->channel<int32_t>(0)[i] = i * 65536;
  return buffer;
}

// Only the OnAudioData calls are timed. The posted callback owns the buffer and frees it on the
// processing thread, so that work stays out of the calling thread's path.
void BM_CaptureCallback(benchmark::State& state) {
  base::Thread thread("processing");
  thread.Start();
  AudioInputDelegate* delegate = new AudioInputDelegate(
      BindToTaskRunner(thread.task_runner(),
                       AudioInputDelegate::DataCallback(base::BindRepeating(
                           [](std::unique_ptr<AudioBuffer> b) { benchmark::DoNotOptimize(b); }))),
      base::BindRepeating([] {}), base::BindRepeating([] {}));
  PlatformAudioBufferAdapter block(S32Block());
  int64_t ts = 1;
  // Stamps advance by 10000 µs per call, the length of one block, so they describe an unbroken
  // capture however fast the loop spins.
  for (auto _ : state) delegate->OnAudioData(block, ts += 10000);
  // Stop() joins the thread, so no posted callback is still running when OnStopped() is called.
  thread.Stop();
  delegate->OnStopped();
}
BENCHMARK(BM_CaptureCallback);

void BM_BarePostOfACopy(benchmark::State& state) {
  base::Thread thread("processing");
  thread.Start();
  // 160 frames of 8 bytes (two 4-byte samples) make 1280 bytes, the sample data of one S32 block.
  std::vector<uint8_t> bytes(160 * 8, 1);
  for (auto _ : state) {
    // The copy is built inside the loop, so its allocation and memcpy are timed together with the
    // post.
    thread.task_runner()->PostTask(
        FROM_HERE, base::BindOnce([](std::vector<uint8_t> b) { benchmark::DoNotOptimize(b); },
                                  std::vector<uint8_t>(bytes)));
  }
  thread.Stop();
}
BENCHMARK(BM_BarePostOfACopy);

// Events arrive on the handler thread while the benchmark thread waits, so mutex_ guards the flag,
// the counter and the time, and cv_ wakes the waiter after each change.
class TimingHandler : public AudioInputProcessorEventHandler {
 public:
  void OnInputError() override {}
  void OnPipelineStateChanged(PipelineStateChange, std::unique_ptr<AudioBuffer>) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // A latch: it is never cleared, so a change that arrives before WaitForAsr() still satisfies
    // the wait. The new state itself is not looked at.
    asr_active_ = true;
    cv_.notify_all();
  }
  void OnAsrAudio(std::unique_ptr<AudioBuffer> audio) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++received_;
    last_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
  void OnStopHotwordDetected() override {}
  void OnPipelineAsrEvent(const std::string&,
                          std::unique_ptr<speech::audio::event::PipelineAsrEvent>) override {}
  void OnMagicMicAsrBargedIn() override {}

  bool WaitForAsr() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return asr_active_; });
  }
  // Waits for OnAsrAudio number |n|; returns its arrival time.
  bool WaitForAudio(int n, std::chrono::steady_clock::time_point* when) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_ >= n; })) {
      return false;
    }
    *when = last_;
    return true;
  }

  base::WeakPtrFactory<TimingHandler> weak_factory{this};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool asr_active_ = false;
  int received_ = 0;
  std::chrono::steady_clock::time_point last_;
};

void BM_DelayToAsrAudio(benchmark::State& state) {
  monitoring::MetricsManager metrics_manager;
  test::TestLibvocariRuntime runtime;
  runtime.SetMetricsManager(&metrics_manager);
  test::FakeAudioInput mic(vocari::PlatformAudioFormat{16000, 1, 2});
  test::FakeAudioInputProvider input_provider(&mic);
  test::FakeLoopbackOutputProvider output_provider(nullptr);
  test::FakeCapturePlatformApi platform(&input_provider, &output_provider);
  AudioInputSettings settings;
  settings.input_format = BufferFormat(SampleFormat::InterleavedInt16, 2, 16000);
  settings.fixed_gain_multiplier = 1;
  base::Thread handler_thread("handler");
  handler_thread.Start();
  TimingHandler handler;
  std::vector<double> delays_us;
  {
    AudioInputProcessor processor(settings, std::make_unique<HotwordingConfig>(), &runtime,
                                  &platform, base::BindRepeating([](bool) {}),
                                  handler.weak_factory.GetWeakPtr(), handler_thread.task_runner());
    processor.Start(base::BindOnce([] {}));
    // The simulated tap opens speech capture without a hotword model. Blocks delivered before the
    // state change might not reach OnAsrAudio, hence the wait below.
    processor.SimulateHotwordEvent(SimulatedTrigger::MICROPHONE_TAP);
    if (!handler.WaitForAsr()) {
      state.SkipWithError("no state change");
      return;
    }
    auto block = S32Block();
    int n = 0;
    int64_t ts = 1;
    for (auto _ : state) {
      const auto sent = std::chrono::steady_clock::now();
      mic.Deliver(*block, ts += 10000);
      std::chrono::steady_clock::time_point got;
      if (!handler.WaitForAudio(++n, &got)) {
        state.SkipWithError("no OnAsrAudio");
        break;
      }
      // The delay runs from just before Deliver() to the time taken inside OnAsrAudio, so waking
      // this thread afterwards is not counted.
      delays_us.push_back(std::chrono::duration<double, std::micro>(got - sent).count());
    }
  }
  // Weak pointers are bound to the sequence that dereferences them, so they are invalidated on the
  // handler thread. Unretained holds because Stop() joins that thread before |handler| goes out of
  // scope.
  handler_thread.task_runner()->PostTask(
      FROM_HERE, base::BindOnce([](TimingHandler* h) { h->weak_factory.InvalidateWeakPtrs(); },
                                base::Unretained(&handler)));
  handler_thread.Stop();
  if (delays_us.empty()) return;
  std::sort(delays_us.begin(), delays_us.end());
  state.counters["median_us"] = delays_us[delays_us.size() / 2];
  // Both figures are plain indexes into the sorted delays: 2000 samples give index 1000 for the
  // median and 1980 for the 99th percentile.
  state.counters["p99_us"] = delays_us[std::min(delays_us.size() - 1, delays_us.size() * 99 / 100)];
}
BENCHMARK(BM_DelayToAsrAudio)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vocari_client
