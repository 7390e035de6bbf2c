// Decode speed of the Opus-in-Ogg path (parser, decoder and fill service through the
// output stream on a scripted platform), side by side with a plain libogg + libopus
// loop over the same file and with opusdec run as a process.
#include <ogg/ogg.h>
#include <opus/opus_multistream.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/test/task_environment.h"
#include "benchmark/benchmark.h"
#include "internal/vocari/audio_output/opus_in_ogg_audio_output_stream.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/audio_output/testing/opus_test_support.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

// The benchmark argument indexes this table, so Arg(0) is the speech file and Arg(1) the music
// file. BM_Opusdec credits 60 seconds of audio per run without measuring it, so an entry of
// another length would falsify its rate.
const char* const kInputs[] = {"speech60.opus", "music60.opus"};

// One playback's result. The field seconds is audio handed to the platform, fill_seconds is
// elapsed time, and peak_queue counts buffers, not frames.
struct Decoded {
  double seconds = 0;
  size_t peak_queue = 0;
  int fills = 0;
  double fill_seconds = 0;
};

// One playback through the stream: decoded as far ahead as it goes, then 10 ms fills.
Decoded PlayThroughStream(const std::string& bytes) {
  base::SetMinLogLevel(base::LOG_WARNING);  // One INFO line per playback otherwise.
  // Mock time drives the posted tasks; the fill loop is timed with std::chrono::steady_clock,
  // which keeps running in real time.
  base::test::TaskEnvironment env(base::test::TaskEnvironment::TimeSource::MOCK_TIME);
  test::FakeAudioOutputProvider provider;
  // The platform's buffers take the output, as opusdec's file takes its; a second
  // copy into the fake's record would be measured as decoding.
  provider.set_keep_bytes(false);
  bool done = false;
  Decoded result;
  OpusInOggAudioOutputStream stream(
      OutputStreamOptions(OutputStreamType::TTS, vocari::STREAM_OPUS_IN_OGG), &provider);
  stream.Play(base::MakeRefCounted<test::MemorySource>(bytes),
              base::BindOnce([](bool* d, bool) { *d = true; }, &done));
  // Nothing consumes audio yet, so parsing goes on until the decoded-ahead limit pauses it or the
  // input ends. The queue is therefore measured before the first fill shortens it.
  env.RunUntilIdle();
  if (stream.decoder()) result.peak_queue = stream.decoder()->decoded_buffers.size();
  auto record = provider.last();
  const int channels = record->format().num_channels;
  // 480 frames are 10 ms at 48 kHz with 2 bytes per sample: stereo asks for 480 * 2 * 2 = 1920
  // bytes.
  const int fill_bytes = 480 * channels * 2;
  int64_t frames = 0;
  const auto start = std::chrono::steady_clock::now();
  // Running the tasks after a fill lets a resumed parser decode more, so that decoding is part of
  // the measured time. The decode-ahead before the loop is not.
  while (!done && record->output()) {
    record->output()->Fill(fill_bytes, 0);
    env.RunUntilIdle();
    ++result.fills;
  }
  result.fill_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Answers are byte counts: 1920 bytes of stereo are 1920 / 4 = 480 frames. The final answer of 0
  // adds nothing.
  for (int32_t answer : record->answers()) frames += answer / (channels * 2);
  result.seconds = frames / 48000.0;
  return result;
}

void BM_StreamDecode(benchmark::State& state) {
  const std::string bytes = test::ReadOpusFixture(kInputs[state.range(0)]);
  if (bytes.empty()) {
    state.SkipWithError("fixture missing: build opus_bench_fixtures");
    return;
  }
  state.SetLabel(kInputs[state.range(0)]);
  double audio = 0;
  double fill_seconds = 0;
  int fills = 0;
  size_t peak = 0;
  for (auto _ : state) {
    const Decoded d = PlayThroughStream(bytes);
    audio += d.seconds;
    fill_seconds += d.fill_seconds;
    fills += d.fills;
    peak = std::max(peak, d.peak_queue);
  }
  // kIsRate divides the summed audio by the elapsed time: ten iterations of 60 s done in 2 s
  // report 300.
  state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
  state.counters["us_per_10ms_fill"] = fills ? fill_seconds * 1e6 / fills : 0;
  state.counters["peak_queue_buffers"] = static_cast<double>(peak);
}
BENCHMARK(BM_StreamDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// libogg + libopus, nothing else: the floor.
double PlainLoop(const std::string& bytes) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  // The whole file goes in at once, so the page loop needs no refill and ends at the first result
  // other than 1.
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_stream_state stream;
  bool stream_ready = false;
  OpusMSDecoder* decoder = nullptr;
  int channels = 0;
  int64_t packets = 0;
  int64_t frames = 0;
  // 5760 frames are 120 ms at 48 kHz, the longest Opus packet, with room for eight channels.
  std::vector<float> pcm(5760 * 8);
  ogg_page page;
  while (ogg_sync_pageout(&sync, &page) == 1) {
    if (!stream_ready) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      stream_ready = true;
    }
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    while (ogg_stream_packetout(&stream, &packet) == 1) {
      // The first packet is the identification header: byte 9 is the channel count, 18 the mapping
      // family, 19 the stream count, 20 the coupled count, and the map starts at 21.
      if (packets++ == 0) {
        channels = packet.packet[9];
        const unsigned char mapping[2] = {0, 1};
        int error = 0;
        // Family 0 carries no map, so one stream is assumed, coupled when there are two channels.
        if (packet.packet[18] == 0) {
          decoder = opus_multistream_decoder_create(48000, channels, 1, channels > 1 ? 1 : 0,
                                                    mapping, &error);
        } else {
          decoder = opus_multistream_decoder_create(48000, channels, packet.packet[19],
                                                    packet.packet[20], packet.packet + 21, &error);
        }
        continue;
      }
      // The counter has already moved on, so 2 means the comment header, which holds no audio.
      if (packets == 2 || !decoder) continue;
      const int n =
          opus_multistream_decode_float(decoder, packet.packet, packet.bytes, pcm.data(), 5760, 0);
      // The decoder returns frames per channel, or a negative error that must not reduce the
      // total. Pre-skip frames are counted too.
      if (n > 0) frames += n;
    }
  }
  if (decoder) opus_multistream_decoder_destroy(decoder);
  if (stream_ready) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return frames / 48000.0;
}

void BM_PlainLoop(benchmark::State& state) {
  const std::string bytes = test::ReadOpusFixture(kInputs[state.range(0)]);
  if (bytes.empty()) {
    state.SkipWithError("fixture missing: build opus_bench_fixtures");
    return;
  }
  state.SetLabel(kInputs[state.range(0)]);
  double audio = 0;
  for (auto _ : state) audio += PlainLoop(bytes);
  state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Process start and writing the output file are part of this time. Wall time is needed because the
// decoding happens in a child process, whose CPU time is not this one's.
void BM_Opusdec(benchmark::State& state) {
  const std::string path = test::OpusFixturePath(kInputs[state.range(0)]);
  if (test::ReadOpusFixture(kInputs[state.range(0)]).empty()) {
    state.SkipWithError("fixture missing: build opus_bench_fixtures");
    return;
  }
  state.SetLabel(kInputs[state.range(0)]);
  speech::audio::test::ScopedTestDir dir;
  const std::string out = dir.Append("out.raw");
  for (auto _ : state) {
    const auto result = speech::audio::test::RunTool(
        {"opusdec", "--quiet", "--rate", "48000", path, out}, 120);
    if (result.exit_code != 0) {
      state.SkipWithError("opusdec failed");
      return;
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Opusdec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vocari_client
