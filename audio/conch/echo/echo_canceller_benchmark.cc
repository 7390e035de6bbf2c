// The echo canceller against speexdsp's and webrtc-audio-processing's echo cancellers
// on the same speech scenario: ERLE on the far-end-only stretch and CPU time per
// second of audio (process CPU time over audio time). webrtc's figure includes its residual echo
// suppression, which its 0.3 interface cannot switch off.
#include <ctime>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "audio/conch/echo/echo_canceller.h"
#include "audio/conch/echo/testing/echo_scenario.h"
#include "benchmark/benchmark.h"

namespace lumo_audio_conch {
namespace {

constexpr int kChunk = 160;  // 10 ms.
constexpr double kSeconds = 10.0;

// Builds the scenario on the first call only and keeps it for the whole process, so the benchmarks
// share the same audio and its synthesis stays outside their timed loops. A failure is cached as
// null, so each benchmark has to test the pointer before its loop.
const test::EchoScenario* Scenario() {
  static const test::EchoScenario* scenario = [] {
    auto* s = new test::EchoScenario;
    std::string error;
    if (!test::MakeEchoScenario(15, kSeconds, s, &error)) {
      fprintf(stderr, "scenario: %s\n", error.c_str());
      delete s;
      return static_cast<test::EchoScenario*>(nullptr);
    }
    return s;
  }();
  return scenario;
}

// The output must line up with s.mic from sample 0 and reach at least double_talk_end, because the
// loops below index it directly. The time is an average over the runs, while the output comes from
// the last run.
void Report(benchmark::State& state, const test::EchoScenario& s,
            const std::vector<int32_t>& output, double seconds_per_run) {
  // Starting at 4 * 16000 skips the first four seconds, so the time the cancellers need to
  // converge does not pull the ERLE down.
  state.counters["erle_db"] = test::Erle(s.mic, output, 4 * 16000, s.double_talk_begin);
  // Near-end loss at the output's own delay (0 for this canceller; a canceller may
  // delay its output by a block).
  double best_gain = 0;
  int best_delay = 0;
  // Covers delays up to 320 samples, which is 20 ms or two chunks. Bounding i + d keeps audio from
  // after the double talk out of the sums.
  for (int d = 0; d <= 320; ++d) {
    double cross = 0, power = 0;
    for (int i = s.double_talk_begin; i + d < s.double_talk_end; ++i) {
      cross += static_cast<double>(output[i + d]) * s.near_end[i];
      power += static_cast<double>(s.near_end[i]) * s.near_end[i];
    }
    // The quotient is the least-squares gain of the near end within the output: an output of
    // exactly half the near end gives 0.5, reported as a loss of 6.02 dB. Dividing by the power
    // keeps delays comparable although a larger d sums fewer samples.
    if (cross / power > best_gain) {
      best_gain = cross / power;
      best_delay = d;
    }
  }
  // If no delay correlates positively, best_gain stays 0 and the floor of 1e-9 makes the loss 180
  // dB instead of infinite.
  state.counters["near_loss_db"] = -20 * std::log10(std::fmax(best_gain, 1e-9));
  state.counters["output_delay"] = best_delay;
  // For example, 0.05 s of CPU time for 10 s of audio gives 0.005, so lower is faster.
  state.counters["x_realtime"] = seconds_per_run / (s.mic.size() / 16000.0);
  // Output power in double talk against the clean near end's (0 dB: level kept).
  double out_power = 0, near_power = 0;
  for (int i = s.double_talk_begin; i < s.double_talk_end; ++i) {
    out_power += static_cast<double>(output[i]) * output[i];
    near_power += static_cast<double>(s.near_end[i]) * s.near_end[i];
  }
  // Leftover echo raises this figure, whereas near_loss_db sees only what correlates with the near
  // end.
  state.counters["dt_level_db"] = 10 * std::log10(std::fmax(out_power, 1.0) / near_power);
}

void BM_EchoCanceller(benchmark::State& state) {
  const test::EchoScenario* s = Scenario();
  if (!s) {
    state.SkipWithError("no scenario (espeak-ng, sox)");
    return;
  }
  EchoCancellerConfig config(1, 1);
  config.order = 4;
  config.forgetting_factor = 0.995f;
  config.update_rate_sec = 0.5f;
  config.hop_factor = 4;
  std::vector<int32_t> output;
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    // Construction and the final drain lie inside the measured span, so every run starts unaligned
    // and pays for its own alignment.
    const std::clock_t start = std::clock();
    EchoCanceller ec(16000, 500, 500, 10, 0.2f, config);
    output.clear();
    for (size_t i = 0; i + kChunk <= s->mic.size(); i += kChunk) {
      // A reference call can release probe samples too, when a full buffer forces a drain. They
      // are appended at once because the next call reuses the channel memory.
      int n = ec.AddReference({s->far_end.data() + i}, kChunk);
      output.insert(output.end(), ec.erased_channels()[0], ec.erased_channels()[0] + n);
      n = ec.ProcessProbeSamples({s->mic.data() + i}, kChunk);
      output.insert(output.end(), ec.erased_channels()[0], ec.erased_channels()[0] + n);
    }
    // Without this drain the samples still held by the canceller would be missing from the end of
    // the output.
    const int n = ec.SwitchToPassingThrough();
    output.insert(output.end(), ec.erased_channels()[0], ec.erased_channels()[0] + n);
    total += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    ++runs;
  }
  Report(state, *s, output, total / runs);
}
BENCHMARK(BM_EchoCanceller)->Unit(benchmark::kMillisecond);

void BM_SpeexEcho(benchmark::State& state) {
  const test::EchoScenario* s = Scenario();
  if (!s) {
    state.SkipWithError("no scenario (espeak-ng, sox)");
    return;
  }
  std::vector<int32_t> output;
  double total = 0;
  int runs = 0;
  std::vector<spx_int16_t> mic(kChunk), ref(kChunk), out(kChunk);
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    // The filter of 4096 samples spans 256 ms of echo path at 16 kHz. The frame size has to match
    // the chunk passed to each cancellation call.
    SpeexEchoState* echo = speex_echo_state_init(kChunk, 4096);
    int rate = 16000;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    output.clear();
    for (size_t i = 0; i + kChunk <= s->mic.size(); i += kChunk) {
      for (int j = 0; j < kChunk; ++j) {
        // Speex takes 16-bit samples, so the shift keeps the upper half: 1 << 28 becomes 4096. The
        // factor 65536 below restores the int32 scale.
        mic[j] = static_cast<spx_int16_t>(s->mic[i + j] >> 16);
        ref[j] = static_cast<spx_int16_t>(s->far_end[i + j] >> 16);
      }
      speex_echo_cancellation(echo, mic.data(), ref.data(), out.data());
      for (int j = 0; j < kChunk; ++j) output.push_back(static_cast<int32_t>(out[j]) * 65536);
    }
    speex_echo_state_destroy(echo);
    total += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    ++runs;
  }
  Report(state, *s, output, total / runs);
}
BENCHMARK(BM_SpeexEcho)->Unit(benchmark::kMillisecond);

void BM_WebrtcEcho(benchmark::State& state) {
  const test::EchoScenario* s = Scenario();
  if (!s) {
    state.SkipWithError("no scenario (espeak-ng, sox)");
    return;
  }
  std::vector<int32_t> output;
  double total = 0;
  int runs = 0;
  std::vector<float> mic(kChunk), ref(kChunk), out(kChunk);
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    webrtc::Config config;
    // The config takes ownership of these option objects.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    // The other processing stages are off because they would alter the levels that Report
    // compares.
    apm->high_pass_filter()->Enable(false);
    apm->gain_control()->Enable(false);
    apm->noise_suppression()->Enable(false);
    apm->voice_detection()->Enable(false);
    apm->level_estimator()->Enable(false);
    apm->echo_cancellation()->Enable(true);
    output.clear();
    for (size_t i = 0; i + kChunk <= s->mic.size(); i += kChunk) {
      for (int j = 0; j < kChunk; ++j) {
        mic[j] = static_cast<float>(s->mic[i + j]) / 2147483648.0f;
        ref[j] = static_cast<float>(s->far_end[i + j]) / 2147483648.0f;
      }
      const float* ref_ptr = ref.data();
      const float* mic_ptr = mic.data();
      float* out_ptr = out.data();
      apm->AnalyzeReverseStream(&ref_ptr, kChunk, 16000, webrtc::AudioProcessing::kMono);
      // This has to be repeated before each ProcessStream call while echo cancellation is enabled,
      // otherwise that call returns an error.
      apm->set_stream_delay_ms(0);
      apm->ProcessStream(&mic_ptr, kChunk, 16000, webrtc::AudioProcessing::kMono, 16000,
                         webrtc::AudioProcessing::kMono, &out_ptr);
      for (int j = 0; j < kChunk; ++j) {
        // An output of 1.0 scales to 2147483648, one more than int32 holds, hence the clamp before
        // the cast.
        output.push_back(static_cast<int32_t>(
            std::fmax(-2147483647.0, std::fmin(2147483647.0, out[j] * 2147483648.0))));
      }
    }
    total += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    ++runs;
  }
  Report(state, *s, output, total / runs);
}
BENCHMARK(BM_WebrtcEcho)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumo_audio_conch
