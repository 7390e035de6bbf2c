// The detector over 60 s of 16 kHz audio with a tone model sized like a real one (40
// channels, a 400 → 128 → 128 → 4 network), plain, with the coarse gate and with the
// speaker step; the same audio through the frontend, network and scorer called
// directly, whose ratio to the detector is its overhead; the multi-channel strategies
// per chunk; the cleaner per 1024-sample hop (both kinds, both builds) beside
// speexdsp's canceller on the same echo scene, each with its ERLE ("erle_db").
// "x_realtime" is seconds of audio per second of processing.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "speech/micro/echo_canceller_legacy/original_eraser.h"
#include "speech/micro/micro_hotword.h"
#include "speech/micro/micro_multichannel.h"
#include "speech/micro/testing/tone_hotword_data.h"

namespace speech {
namespace micro {
namespace {

// Also the numerator of "x_realtime" for the benchmarks that process the whole signal per
// iteration.
constexpr int kSeconds = 60;

// Variant 0 is the fine network alone, 1 adds the coarse gate and 2 the speaker step. The labels
// in BM_Detector are indexed by the same numbers, so both must change together.
test::ToneHotwordOptions RealSized(int variant) {
  test::ToneHotwordOptions o;
  o.tone_hz = {1000, 2000};
  o.hidden_units = 128;
  o.middle_units = 128;
  o.outputs = 4;
  o.coarse = variant == 1;
  o.speaker_id = variant == 2;
  return o;
}

// Built once on first use and then shared by reference, so generating the noise is not repeated
// for each benchmark. Tones of 0.6 s start at 5, 15, 25, 35, 45 and 55 s, which gives the detector
// six chances per pass.
const std::vector<int16_t>& Audio() {
  static const std::vector<int16_t> audio = [] {
    std::vector<int16_t> a = test::WhiteNoise(100, kSeconds * 16000, 1);
    for (int s = 5; s < kSeconds; s += 10) test::AddTone(&a, 1000, 8000, s * 16000, 9600);
    return a;
  }();
  return audio;
}

// One iteration is a full pass over the 60 s, fed in chunks of the size the data asks for.
// Building the model and creating the state happen before the timed loop.
void BM_Detector(benchmark::State& bench) {
  const std::vector<uint8_t> bytes = test::BuildToneHotwordData(RealSized(static_cast<int>(bench.range(0))));
  OrvaneHotwordData* data =
      MicroHotwordDataCreate(bytes.data(), static_cast<uint32_t>(bytes.size()), 16000, nullptr, nullptr);
  OrvaneHotwordState* state = MicroHotwordStateCreate(data, 2);
  const std::vector<int16_t>& audio = Audio();
  const uint32_t chunk = static_cast<uint32_t>(MicroHotwordDataGetChunkSamples(data));
  int64_t detections = 0;
  for (auto _ : bench) {
    // Every pass starts from the same state, so iterations are comparable; the reset itself is
    // inside the timed part.
    MicroHotwordStateReset(state);
    for (size_t at = 0; at + chunk <= audio.size();) {
      uint32_t consumed = 0;
      MicroHotwordResult result;
      MicroHotwordStateProcess(state, audio.data() + at, chunk, &consumed, &result);
      detections += result.detected;
      at += consumed;
    }
  }
  // This counter kind multiplies the value by the iterations and divides by the elapsed time. A
  // pass that takes 0.03 s gives 60 / 0.03 = 2000.
  bench.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  // The total over all passes divided by their number, so the figure does not grow with the
  // iteration count.
  bench.counters["detections"] = static_cast<double>(detections) / bench.iterations();
  const char* labels[] = {"fine only", "coarse gate", "speaker step"};
  bench.SetLabel(labels[bench.range(0)]);
  MicroHotwordStateFree(state);
  MicroHotwordDataFree(data);
}
BENCHMARK(BM_Detector)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Frontend, network and scorer called directly, without the detector around them.
void BM_BareSteps(benchmark::State& bench) {
  const std::vector<uint8_t> bytes = test::BuildToneHotwordData(RealSized(0));
  OrvaneHotwordData* data =
      MicroHotwordDataCreate(bytes.data(), static_cast<uint32_t>(bytes.size()), 16000, nullptr, nullptr);
  OrvaneHotwordState* state = MicroHotwordStateCreate(data, 0);
  // Reaches through the public handles to the inner data and state, so that the steps below use
  // the same buffers as the detector but skip its own logic.
  const HotwordDetectorData* d = data->detector_data;
  HotwordDetectorState* s = state->detector_state;
  const std::vector<int16_t>& audio = Audio();
  for (auto _ : bench) {
    MicroHotwordStateReset(state);
    size_t at = 0;
    while (at < audio.size()) {
      const int32_t added = FrontendAddSamples(audio.data() + at, static_cast<int32_t>(audio.size() - at),
                                               d->frontend, s->frontend);
      at += static_cast<size_t>(added);
      // Drains each feature frame that is ready before more samples go in. The network and scorer
      // run on the current frame first, and FrontendAdvance then moves past it. The scorer's
      // results are not looked at, as this loop is here for its time.
      while (FrontendComputeFeatures(d->frontend, s->frontend)) {
        int32_t count;
        HotwordPhraseResult* results;
        int32_t* lengths;
        HotwordDetect(s->frontend->frame_counter, d->frontend, d->net, d->scorer, d->stacker, 0, 0,
                      s->frontend, s->net_state, s->scorer_state, s->net_input, &count, &results,
                      &lengths);
        FrontendAdvance(d->frontend, s->frontend);
      }
      // If the frontend takes nothing, even after the frames were drained, the position cannot
      // move and the loop would not end.
      if (added == 0) break;
    }
  }
  bench.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  MicroHotwordStateFree(state);
  MicroHotwordDataFree(data);
}
BENCHMARK(BM_BareSteps)->Unit(benchmark::kMillisecond);

// One chunk per iteration, so the reported time is directly the cost of a chunk. Both channels get
// the same audio.
void BM_MultiChannelChunk(benchmark::State& bench) {
  const std::vector<uint8_t> bytes = test::BuildToneHotwordData(RealSized(0));
  MicroMultiChannelOptions options;
  MicroMultiChannelOptionsInit(&options);
  options.strategy = static_cast<int32_t>(bench.range(0));
  OrvaneMultiChannelHotwordData* data = MicroMultiChannelHotwordDataCreate(
      bytes.data(), static_cast<uint32_t>(bytes.size()), 16000, 2, &options);
  OrvaneMultiChannelHotwordState* state = MicroMultiChannelHotwordStateCreate(data, 0);
  const std::vector<int16_t>& audio = Audio();
  const uint32_t chunk = static_cast<uint32_t>(MicroMultiChannelHotwordDataGetChunkSamples(data));
  size_t at = 0;
  for (auto _ : bench) {
    // Wraps to the start when a whole chunk no longer fits. The state is not reset, so it sees a
    // jump in the signal there.
    if (at + chunk > audio.size()) at = 0;
    const int16_t* arrays[] = {audio.data() + at, audio.data() + at};
    uint32_t consumed = 0;
    MicroMultiChannelHotwordResults results;
    MicroMultiChannelHotwordProcess(state, arrays, chunk, &consumed, &results);
    at += chunk;
  }
  // Two labels are enough because 0 and 2 are the registered arguments; a further Arg needs its
  // own label.
  bench.SetLabel(bench.range(0) == 0 ? "strategy 0" : "strategy 2");
  MicroMultiChannelHotwordStateFree(state);
  MicroMultiChannelHotwordDataFree(data);
}
BENCHMARK(BM_MultiChannelChunk)->Arg(0)->Arg(2);

// An echo scene: noise played by the device (the reference) comes back through a short
// room response and a delay, over a quiet near-end talker.
struct EchoScene {
  // All four have the same length and are aligned by index. mixed is echo plus near, clipped to 16
  // bits, while near and echo are kept apart for Erle.
  std::vector<int16_t> reference, echo, near, mixed;
};

// Built once and shared, so the cleaner and speexdsp are measured on identical samples.
const EchoScene& Scene() {
  static const EchoScene scene = [] {
    constexpr size_t kLength = 20 * 16000;
    // Together with kDelay, echo[i] is 0.6 of reference[i - 41], minus 0.3 of [i - 42], plus 0.15
    // of [i - 43] and 0.08 of [i - 44]. The first tap is zero.
    const float fir[] = {0.0f, 0.6f, -0.3f, 0.15f, 0.08f};
    constexpr size_t kDelay = 40;
    EchoScene e;
    const std::vector<int16_t> noise = test::WhiteNoise(3000, kLength, 3);
    e.near = test::WhiteNoise(60, kLength, 17);
    e.reference.resize(kLength);
    e.echo.resize(kLength);
    e.mixed.resize(kLength);
    for (size_t i = 0; i < kLength; ++i) {
      // Low-passed, and without energy at the Nyquist bin, which the cleaner never passes.
      e.reference[i] = static_cast<int16_t>(
          i > 0 && i + 1 < kLength ? (noise[i - 1] + 2 * noise[i] + noise[i + 1]) / 4 : 0);
    }
    for (size_t i = 0; i < kLength; ++i) {
      float v = 0.0f;
      for (size_t k = 0; k < 5; ++k) {
        // Skips taps that would reach before the start of the reference, so the first samples of
        // the echo are built from fewer taps or none.
        if (i >= kDelay + k) v += fir[k] * e.reference[i - kDelay - k];
      }
      e.echo[i] = static_cast<int16_t>(v);
      // The sum is formed as int and clipped before the cast, so a loud sample saturates instead
      // of wrapping round.
      e.mixed[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, e.echo[i] + e.near[i])));
    }
    return e;
  }();
  return scene;
}

// Echo power over residual echo power, over the second half of the scene.
double Erle(const std::vector<int16_t>& out) {
  const EchoScene& e = Scene();
  double echo = 0.0, residual = 0.0;
  // The first half is left out to give a canceller time to adapt. The loop also stops at the end
  // of out, which may be shorter than the scene.
  for (size_t i = e.echo.size() / 2; i < out.size() && i < e.echo.size(); ++i) {
    echo += double(e.echo[i]) * e.echo[i];
    // The near-end talker is subtracted, so keeping the talker is not counted as residual echo.
    // This needs out aligned with the scene sample for sample.
    const double r = double(out[i]) - e.near[i];
    residual += r * r;
  }
  // With echo power 100 times the residual the result is 20 dB. A residual of zero, which includes
  // an output that ends before the second half, gives 0 rather than a division by zero.
  return residual > 0.0 ? 10.0 * std::log10(echo / residual) : 0.0;
}

// Owns one canceller. The config and state are made from the arena, which must be initialised
// first, and releasing it in the destructor is their whole cleanup.
struct Cleaner {
  explicit Cleaner(int32_t kind, int32_t data_type) {
    MemoryArena::InitGrowable(&arena);
    EraserOptions o;
    EraserOptionsInit(&o);
    o.eraser_type = kind;
    o.eraser_data_type = data_type;
    config = EraserConfigInit(16000, &o, nullptr, &arena);
    state = EraserStateAlloc(config, nullptr, &arena);
  }
  ~Cleaner() { MemoryArena::Release(&arena); }

  MemoryArena arena;
  EraserConfig* config = nullptr;
  EraserState* state = nullptr;
};

// Measures quality and speed separately: one untimed run over the scene yields the ERLE, then a
// fresh cleaner is timed hop by hop.
void BM_CleanerHop(benchmark::State& bench) {
  const int32_t kind = static_cast<int32_t>(bench.range(0));
  const int32_t data_type = static_cast<int32_t>(bench.range(1));
  const EchoScene& e = Scene();
  double erle = 0.0;
  {
    // The whole scene once, outside the timing, for the ERLE.
    Cleaner cleaner(kind, data_type);
    std::vector<int16_t> out, chunk(1024);
    size_t at = 0;
    // Normally ends when a call neither takes nor produces samples; the bound of 1048576 calls
    // keeps a canceller that never settles from hanging the benchmark.
    for (int guard = 0; guard < 1 << 20; ++guard) {
      int32_t taken = 0;
      const int32_t produced = EraserProcessSamples(
          e.reference.data() + at, e.mixed.data() + at, static_cast<int32_t>(e.mixed.size() - at),
          cleaner.config, cleaner.state, chunk.data(), 1024, &taken);
      // A call may produce fewer than 1024 samples, so just that part of chunk is appended.
      out.insert(out.end(), chunk.begin(), chunk.begin() + produced);
      at += static_cast<size_t>(taken);
      if (produced == 0 && taken == 0) break;
    }
    erle = Erle(out);
  }
  Cleaner cleaner(kind, data_type);
  std::vector<int16_t> out(1024);
  size_t at = 0;
  for (auto _ : bench) {
    // One hop in, one hop out.
    if (at + 2048 > e.mixed.size()) at = 0;
    int32_t taken = 0;
    int32_t produced = 0;
    // A call may take input without yet filling the hop, so up to 8 calls are made until 1024
    // samples have come out. Each one writes from the start of out again, as the samples
    // themselves are not used here.
    for (int guard = 0; guard < 8 && produced < 1024; ++guard) {
      produced += EraserProcessSamples(e.reference.data() + at, e.mixed.data() + at, 1024,
                                       cleaner.config, cleaner.state, out.data(), 1024 - produced,
                                       &taken);
      at += static_cast<size_t>(taken);
    }
  }
  // One hop is 1024 / 16000 = 0.064 s of audio.
  bench.counters["x_realtime"] =
      benchmark::Counter(1024.0 / 16000.0, benchmark::Counter::kIsIterationInvariantRate);
  bench.counters["erle_db"] = erle;
  bench.SetLabel(std::string(kind == 0 ? "kind 0, " : "kind 1, ") +
                 (data_type == 0 ? "float" : "16-bit"));
}
// Each pair is the kind and then the data type: both kinds in float, then both in 16-bit.
BENCHMARK(BM_CleanerHop)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

// speexdsp's canceller on the same scene, 10 ms frames and a 2048-tap filter: one
// frame per iteration.
void BM_SpeexEchoFrame(benchmark::State& bench) {
  constexpr int kFrame = 160;
  const EchoScene& e = Scene();
  // Used for the ERLE run and again for the timed run, so both start unadapted with the same
  // settings.
  auto make = [] {
    SpeexEchoState* echo = speex_echo_state_init(kFrame, 2048);
    int rate = 16000;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    return echo;
  };
  double erle = 0.0;
  {
    SpeexEchoState* echo = make();
    std::vector<int16_t> out(e.mixed.size(), 0);
    for (size_t at = 0; at + kFrame <= e.mixed.size(); at += kFrame) {
      // speexdsp takes the microphone signal first and the played signal second, the reverse of
      // the order in the EraserProcessSamples calls above.
      speex_echo_cancellation(echo, e.mixed.data() + at, e.reference.data() + at, out.data() + at);
    }
    speex_echo_state_destroy(echo);
    erle = Erle(out);
  }
  SpeexEchoState* echo = make();
  std::vector<int16_t> out(kFrame);
  size_t at = 0;
  for (auto _ : bench) {
    // The scene holds exactly 2000 frames of 160 samples, so the wrap leaves no tail out.
    if (at + kFrame > e.mixed.size()) at = 0;
    speex_echo_cancellation(echo, e.mixed.data() + at, e.reference.data() + at, out.data());
    at += kFrame;
  }
  speex_echo_state_destroy(echo);
  bench.counters["x_realtime"] =
      benchmark::Counter(double(kFrame) / 16000.0, benchmark::Counter::kIsIterationInvariantRate);
  bench.counters["erle_db"] = erle;
}
BENCHMARK(BM_SpeexEchoFrame);

}  // namespace
}  // namespace micro
}  // namespace speech
