// The detector over 60 s of 16 kHz audio with a tone model sized like a real one (40
// channels, a 400 → 128 → 128 → 4 network), plain, with the coarse gate and with the
// speaker step; the same audio through the frontend, network and scorer called
// directly, whose ratio to the detector is its overhead; the multi-channel strategies
// per chunk; the cleaner per 1024-sample hop. "x_realtime" is seconds of audio per
// second of processing.
#include <benchmark/benchmark.h>

#include <vector>

#include "speech/micro/echo_canceller_legacy/original_eraser.h"
#include "speech/micro/micro_hotword.h"
#include "speech/micro/micro_multichannel.h"
#include "speech/micro/testing/tone_hotword_data.h"

namespace speech {
namespace micro {
namespace {

constexpr int kSeconds = 60;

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

const std::vector<int16_t>& Audio() {
  static const std::vector<int16_t> audio = [] {
    std::vector<int16_t> a = test::WhiteNoise(100, kSeconds * 16000, 1);
    for (int s = 5; s < kSeconds; s += 10) test::AddTone(&a, 1000, 8000, s * 16000, 9600);
    return a;
  }();
  return audio;
}

void BM_Detector(benchmark::State& bench) {
  const std::vector<uint8_t> bytes = test::BuildToneHotwordData(RealSized(static_cast<int>(bench.range(0))));
  OrvaneHotwordData* data =
      MicroHotwordDataCreate(bytes.data(), static_cast<uint32_t>(bytes.size()), 16000, nullptr, nullptr);
  OrvaneHotwordState* state = MicroHotwordStateCreate(data, 2);
  const std::vector<int16_t>& audio = Audio();
  const uint32_t chunk = static_cast<uint32_t>(MicroHotwordDataGetChunkSamples(data));
  int64_t detections = 0;
  for (auto _ : bench) {
    MicroHotwordStateReset(state);
    for (size_t at = 0; at + chunk <= audio.size();) {
      uint32_t consumed = 0;
      MicroHotwordResult result;
      MicroHotwordStateProcess(state, audio.data() + at, chunk, &consumed, &result);
      detections += result.detected;
      at += consumed;
    }
  }
  bench.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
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
      while (FrontendComputeFeatures(d->frontend, s->frontend)) {
        int32_t count;
        HotwordPhraseResult* results;
        int32_t* lengths;
        HotwordDetect(s->frontend->frame_counter, d->frontend, d->net, d->scorer, d->stacker, 0, 0,
                      s->frontend, s->net_state, s->scorer_state, s->net_input, &count, &results,
                      &lengths);
        FrontendAdvance(d->frontend, s->frontend);
      }
      if (added == 0) break;
    }
  }
  bench.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  MicroHotwordStateFree(state);
  MicroHotwordDataFree(data);
}
BENCHMARK(BM_BareSteps)->Unit(benchmark::kMillisecond);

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
    if (at + chunk > audio.size()) at = 0;
    const int16_t* arrays[] = {audio.data() + at, audio.data() + at};
    uint32_t consumed = 0;
    MicroMultiChannelHotwordResults results;
    MicroMultiChannelHotwordProcess(state, arrays, chunk, &consumed, &results);
    at += chunk;
  }
  bench.SetLabel(bench.range(0) == 0 ? "strategy 0" : "strategy 2");
  MicroMultiChannelHotwordStateFree(state);
  MicroMultiChannelHotwordDataFree(data);
}
BENCHMARK(BM_MultiChannelChunk)->Arg(0)->Arg(2);

void BM_CleanerHop(benchmark::State& bench) {
  MemoryArena arena;
  MemoryArena::InitGrowable(&arena);
  EraserOptions o;
  EraserOptionsInit(&o);
  o.eraser_type = static_cast<int32_t>(bench.range(0));
  EraserConfig* config = EraserConfigInit(16000, &o, nullptr, &arena);
  EraserState* state = EraserStateAlloc(config, nullptr, &arena);
  const std::vector<int16_t>& audio = Audio();
  std::vector<int16_t> out(1024);
  size_t at = 0;
  for (auto _ : bench) {
    // One hop in, one hop out.
    if (at + 2048 > audio.size()) at = 0;
    int32_t taken = 0;
    int32_t produced = 0;
    for (int guard = 0; guard < 8 && produced < 1024; ++guard) {
      produced += EraserProcessSamples(audio.data() + at, audio.data() + at, 1024, config, state,
                                       out.data(), 1024 - produced, &taken);
      at += static_cast<size_t>(taken);
    }
  }
  bench.SetLabel(bench.range(0) == 0 ? "kind 0, float" : "kind 1, float");
  MemoryArena::Release(&arena);
}
BENCHMARK(BM_CleanerHop)->Arg(0)->Arg(1);

}  // namespace
}  // namespace micro
}  // namespace speech
