// Real-time factor of the whole capture chain on one pinned core (thread CPU time
// over audio time), per 10 ms block: eraser matching with the real canceller, the
// tone-file hotword model (40 channels, 400 -> 128 -> 128 -> 4), fixed and dynamic
// gain and the high-pass filter, on 16 kHz stereo capture and loopback and on 48 kHz
// stereo S32 resampled to 16 kHz. Beside it the chain without the eraser entries and
// without the hotword processor, and webrtc-audio-processing's AudioProcessing (echo
// canceller, high-pass filter and gain control at 16 kHz in 10 ms), with speexdsp's
// resampler for the 48 kHz input, on the same signals.
#include <sched.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <speex/speex_resampler.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "base/test/test_mock_time_task_runner.h"
#include "benchmark/benchmark.h"
#include "speech/audio/processor/pipeline_asr.h"
#include "speech/audio/processor/testing/block_feeder.h"
#include "speech/audio/processor/testing/capture_signals.h"
#include "speech/micro/testing/tone_hotword_data.h"

namespace speech {
namespace audio {
namespace {

struct Inputs {
  test::Signals s16;
  std::vector<std::vector<int32_t>> mic48;
  std::vector<std::vector<int32_t>> loopback48;
  std::string model;
};

const Inputs* GetInputs() {
  static const Inputs* inputs = [] {
    lumo_audio_conch::test::EchoScenario scenario;
    std::string error;
    // Four seconds (400 blocks per run) keep the sanitizer build's smoke run short.
    if (!lumo_audio_conch::test::MakeEchoScenario(10, 4.0, &scenario, &error)) {
      fprintf(stderr, "scenario: %s\n", error.c_str());
      return static_cast<Inputs*>(nullptr);
    }
    auto* in = new Inputs;
    test::MakeSignals(scenario, test::Tone::kNone, &in->s16);
    if (!test::To48k(in->s16.mic, &in->mic48) || !test::To48k(in->s16.loopback, &in->loopback48)) {
      fprintf(stderr, "sox failed\n");
      delete in;
      return static_cast<Inputs*>(nullptr);
    }
    micro::test::ToneHotwordOptions tone;
    tone.channels = 40;
    tone.stack_frames = 10;  // 400 inputs.
    tone.hidden_units = 128;
    tone.middle_units = 128;
    tone.outputs = 4;
    std::vector<uint8_t> bytes = micro::test::BuildToneHotwordData(tone);
    in->model.assign(bytes.begin(), bytes.end());
    return in;
  }();
  return inputs;
}

void PinToOneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  sched_setaffinity(0, sizeof(set), &set);
}

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void Report(benchmark::State& state, double cpu_seconds, int runs, int blocks) {
  const double audio_seconds = blocks * 0.01;
  const double per_run = cpu_seconds / runs;
  state.counters["rtf"] = per_run / audio_seconds;
  state.counters["us_per_block"] = per_run / blocks * 1e6;
  state.counters["budget_pct"] = per_run / audio_seconds * 100.0;
}

enum Chain { kFull, kNoEraser, kNoHotword };

void BM_CaptureChain(benchmark::State& state) {
  const Inputs* in = GetInputs();
  if (!in) {
    state.SkipWithError("no signals (espeak-ng, sox)");
    return;
  }
  PinToOneCore();
  const int rate = static_cast<int>(state.range(0));
  const Chain chain = static_cast<Chain>(state.range(1));
  const auto& mic = rate == 16000 ? in->s16.mic : in->mic48;
  const auto& loopback = rate == 16000 ? in->s16.loopback : in->loopback48;
  const SampleFormat format =
      rate == 16000 ? SampleFormat::InterleavedInt16 : SampleFormat::InterleavedInt32;

  PipelineParams params;
  params.set_input_sample_rate(rate);
  params.set_output_sample_rate(16000);
  params.set_input_channel_count(2);
  PipelineAsrParams* asr = params.mutable_asr_params();
  asr->set_reference_channel_count(2);
  asr->set_playout_eraser_enabled(chain != kNoEraser);
  if (chain != kNoHotword) asr->set_hotword_data(in->model);
  asr->mutable_fixed_gain_control_params()->set_gain_multiplier(2.0f);
  asr->mutable_asr_dynamic_gain_control_params();
  asr->set_pre_trigger_audio_ms(1000);

  double cpu = 0;
  int runs = 0;
  int blocks = 0;
  for (auto _ : state) {
    auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
    PipelineAsr pipeline(runner->GetMockTickClock());
    pipeline.Init(params);
    test::BlockFeeder feeder({mic, rate, format}, {loopback, rate, format},
                             runner->GetMockTickClock());
    blocks = 0;
    double spent = 0;
    while (feeder.HasNext()) {
      runner->AdvanceMockTickClock(base::Milliseconds(10));
      auto reference = feeder.NextLoopback();
      auto input = feeder.NextMic();
      const double start = ThreadSeconds();
      PipelineAsr::Output a = pipeline.ProcessReference(std::move(reference));
      PipelineAsr::Output b = pipeline.ProcessInput(std::move(input));
      spent += ThreadSeconds() - start;
      benchmark::DoNotOptimize(b.first);
      ++blocks;
    }
    cpu += spent;
    ++runs;
  }
  Report(state, cpu, runs, blocks);
}
BENCHMARK(BM_CaptureChain)
    ->ArgNames({"rate", "chain"})
    ->Args({16000, kFull})
    ->Args({48000, kFull})
    ->Args({16000, kNoEraser})
    ->Args({48000, kNoEraser})
    ->Args({16000, kNoHotword})
    ->Args({48000, kNoHotword})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// webrtc-audio-processing (0.3 API) on the same signals: echo canceller, high-pass
// filter and gain control, 10 ms at 16 kHz, stereo capture and render; the 48 kHz input
// goes through speexdsp's resampler first.
void BM_WebrtcReference(benchmark::State& state) {
  const Inputs* in = GetInputs();
  if (!in) {
    state.SkipWithError("no signals (espeak-ng, sox)");
    return;
  }
  PinToOneCore();
  const int rate = static_cast<int>(state.range(0));
  const auto& mic = rate == 16000 ? in->s16.mic : in->mic48;
  const auto& loopback = rate == 16000 ? in->s16.loopback : in->loopback48;
  const int in_block = rate / 100;
  const int blocks = static_cast<int>(mic[0].size()) / in_block;

  double cpu = 0;
  int runs = 0;
  for (auto _ : state) {
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    apm->high_pass_filter()->Enable(true);
    apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm->gain_control()->Enable(true);
    apm->echo_cancellation()->Enable(true);
    SpeexResamplerState* resamplers[4] = {};
    if (rate != 16000) {
      for (auto*& r : resamplers) {
        int error = 0;
        r = speex_resampler_init(1, rate, 16000, 3, &error);
      }
    }
    std::vector<std::vector<float>> ins(4, std::vector<float>(in_block));
    std::vector<std::vector<float>> at16(4, std::vector<float>(160));
    std::vector<std::vector<float>> out(2, std::vector<float>(160));
    double spent = 0;
    for (int b = 0; b < blocks; ++b) {
      // Interleaved integer capture as the platform delivers it, converted as part of
      // the work.
      for (int c = 0; c < 4; ++c) {
        const std::vector<int32_t>& src = c < 2 ? mic[c] : loopback[c - 2];
        for (int i = 0; i < in_block; ++i) {
          ins[c][i] = static_cast<float>(src[b * in_block + i]) / 2147483648.0f;
        }
      }
      const double start = ThreadSeconds();
      for (int c = 0; c < 4; ++c) {
        if (rate == 16000) {
          at16[c] = ins[c];
        } else {
          spx_uint32_t in_len = in_block, out_len = 160;
          speex_resampler_process_float(resamplers[c], 0, ins[c].data(), &in_len, at16[c].data(),
                                        &out_len);
        }
      }
      const float* render[2] = {at16[2].data(), at16[3].data()};
      apm->AnalyzeReverseStream(render, 160, 16000, webrtc::AudioProcessing::kStereo);
      apm->set_stream_delay_ms(10);
      const float* capture[2] = {at16[0].data(), at16[1].data()};
      float* output[2] = {out[0].data(), out[1].data()};
      apm->ProcessStream(capture, 160, 16000, webrtc::AudioProcessing::kStereo, 16000,
                         webrtc::AudioProcessing::kStereo, output);
      spent += ThreadSeconds() - start;
      benchmark::DoNotOptimize(out[0][0]);
    }
    for (auto* r : resamplers) {
      if (r) speex_resampler_destroy(r);
    }
    cpu += spent;
    ++runs;
  }
  Report(state, cpu, runs, blocks);
}
BENCHMARK(BM_WebrtcReference)->ArgNames({"rate"})->Arg(16000)->Arg(48000)->Iterations(2)->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace audio
}  // namespace speech
