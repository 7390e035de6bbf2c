// FLAC encoding of the same PCM two ways: FlacEncoder fed 10 ms buffers, and the
// flac command-line encoder at level 5 on the same samples as a raw file (16-bit, or
// 24-bit packed). The argument is the length of the audio in seconds. Counters:
// "realtime" is seconds of audio encoded per second of wall time; "bytes" is the size
// of the FLAC output.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/flac_encoder.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace speech {
namespace audio {
namespace {

struct Pcm {
  int rate;
  int channels;
  bool wide;                     // 32-bit samples encoded as 24-bit.
  std::vector<int16_t> narrow;   // Interleaved, when !wide.
  std::vector<int32_t> samples;  // Interleaved, when wide.
};

// A tone plus noise, deterministic, at about half of full scale.
Pcm MakePcm(int seconds, int rate, int channels, bool wide) {
  Pcm pcm{rate, channels, wide, {}, {}};
  const size_t count = static_cast<size_t>(seconds) * rate * channels;
  uint32_t noise = 12345;
  const double kTwoPi = 6.283185307179586;
  if (wide) {
    pcm.samples.resize(count);
  } else {
    pcm.narrow.resize(count);
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t frame = i / channels;
    // Unsigned arithmetic wraps, so the sequence is well defined and identical on each call; both
    // benchmarks therefore encode the same samples.
    noise = noise * 1664525u + 1013904223u;
    // Reads the noise bits as signed and scales them to at most 0.1 either way. With the 0.4 tone
    // the sum stays within 0.5, so the integer casts below cannot overflow.
    const double noise_value = (static_cast<int32_t>(noise) / 2147483648.0) * 0.1;
    // Channel 0 gets 440 Hz and channel 1 gets 660 Hz. Time comes from the frame index, so stereo
    // samples 0 and 1 both belong to frame 0.
    const double tone = 0.4 * std::sin(kTwoPi * (440.0 + 220.0 * (i % channels)) *
                                       static_cast<double>(frame) / rate);
    const double value = tone + noise_value;
    if (wide) {
      pcm.samples[i] = static_cast<int32_t>(value * 2147483647.0);
    } else {
      pcm.narrow[i] = static_cast<int16_t>(value * 32767.0);
    }
  }
  return pcm;
}

SampleFormat FormatOf(const Pcm& pcm) {
  return pcm.wide ? SampleFormat::InterleavedInt32 : SampleFormat::InterleavedInt16;
}

// Times encoder construction, every Encode call and Finish. The PCM is made once before the loop,
// but Encode takes ownership of its buffers, so each iteration builds a new set with the clock
// paused.
void FlacEncoderTenMs(benchmark::State& state, int rate, int channels, bool wide) {
  const int seconds = static_cast<int>(state.range(0));
  const Pcm pcm = MakePcm(seconds, rate, channels, wide);
  const BufferFormat format(FormatOf(pcm), channels, rate);
  // Gives 160 frames at 16000 Hz and 480 at 48000 Hz. The rate must divide evenly by 100 for the
  // buffers to cover the whole signal.
  const int frames_per_buffer = rate / 100;
  const int buffer_count = seconds * 100;
  size_t output_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<AudioBuffer>> buffers;
    buffers.reserve(buffer_count);
    for (int b = 0; b < buffer_count; ++b) {
      const size_t offset = static_cast<size_t>(b) * frames_per_buffer * channels;
      const void* data[] = {wide ? static_cast<const void*>(pcm.samples.data() + offset)
                                 : static_cast<const void*>(pcm.narrow.data() + offset)};
      buffers.push_back(AudioBuffer::CreateFromChannelData(format, frames_per_buffer, data, 0));
    }
    output_bytes = 0;
    const FlacEncoder::WriteCallback count = [&output_bytes](const uint8_t*, size_t size) {
      output_bytes += size;
      return true;
    };
    state.ResumeTiming();
    FlacEncoder encoder;
    for (auto& buffer : buffers) {
      if (!encoder.Encode(std::move(buffer), count)) {
        state.SkipWithError("encode failed");
        break;
      }
    }
    encoder.Finish(count);
  }
  // The rate counter multiplies by the iteration count and divides by elapsed time: 60 seconds of
  // audio encoded in 0.5 seconds per iteration reads 120.
  state.counters["realtime"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(output_bytes);
}

// Prepares the raw input once, then times whole runs of the tool, so process start and file access
// are part of the result.
void FlacCli(benchmark::State& state, int rate, int channels, bool wide) {
  const int seconds = static_cast<int>(state.range(0));
  if (!test::HaveTool("flac")) {
    state.SkipWithError("flac tool not installed");
    return;
  }
  const Pcm pcm = MakePcm(seconds, rate, channels, wide);
  test::ScopedTestDir dir;
  const std::string raw = dir.Append("input.raw");
  const std::string out = dir.Append("output.flac");
  std::vector<uint8_t> bytes;
  if (wide) {
    // 24-bit packed little-endian: the upper 24 bits of each 32-bit sample, as the
    // encoder keeps them.
    bytes.resize(pcm.samples.size() * 3);
    uint8_t* out = bytes.data();
    for (int32_t sample : pcm.samples) {
      // Taking bytes from an unsigned value, lowest first, gives the packed order: 0x12345678
      // becomes 0x123456 and is stored as 56 34 12.
      const uint32_t v = static_cast<uint32_t>(sample >> 8);
      *out++ = static_cast<uint8_t>(v);
      *out++ = static_cast<uint8_t>(v >> 8);
      *out++ = static_cast<uint8_t>(v >> 16);
    }
  } else {
    bytes.resize(pcm.narrow.size() * 2);
    // Copies samples in host byte order, which must be little-endian to match the flag given to
    // the tool.
    std::memcpy(bytes.data(), pcm.narrow.data(), bytes.size());
  }
  if (dir.path().empty() || !test::WriteFileBytes(raw, bytes.data(), bytes.size())) {
    state.SkipWithError("cannot write the raw input");
    return;
  }
  // A raw file has no header, so the flags must describe its layout exactly. The -f flag lets each
  // iteration overwrite the same output file.
  const std::vector<std::string> argv = {
      "flac", "-5", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
      "--channels=" + std::to_string(channels), "--bps=" + std::to_string(wide ? 24 : 16),
      "--sample-rate=" + std::to_string(rate), "-o", out, raw};
  size_t output_bytes = 0;
  for (auto _ : state) {
    const test::ToolResult result = test::RunTool(argv, 300);
    if (result.exit_code != 0) {
      state.SkipWithError(("flac failed: " + result.errors).c_str());
      break;
    }
  }
  std::error_code error;
  // Read once after the loop, from the last run's file. The error_code overload reports a missing
  // file without throwing, and the size then counts as 0.
  output_bytes = static_cast<size_t>(std::filesystem::file_size(out, error));
  if (error) output_bytes = 0;
  state.counters["realtime"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(output_bytes);
}

// Each encoder case is paired with a tool case on the same arguments, for 60 seconds of audio.
// Real time is used because the tool's work happens outside this process's CPU time.
BENCHMARK_CAPTURE(FlacEncoderTenMs, mono16k_16bit, 16000, 1, false)
    ->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(FlacCli, mono16k_16bit, 16000, 1, false)
    ->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(FlacEncoderTenMs, stereo48k_24bit, 48000, 2, true)
    ->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(FlacCli, stereo48k_24bit, 48000, 2, true)
    ->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace audio
}  // namespace speech
