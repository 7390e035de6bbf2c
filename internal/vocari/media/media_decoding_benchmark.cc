// MP3 decode speed: MpegDecoder over an in-memory source that answers every read in a
// posted task, side by side with the library driven directly over the same bytes; and
// the CPU time the media stream spends per second of playback serving 10 ms fills.
#include <mpg123.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/logging.h"
#include "base/test/task_environment.h"
#include "benchmark/benchmark.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/media/media_stream_impl.h"
#include "internal/vocari/media/mpeg_decoder.h"
#include "internal/vocari/media/testing/memory_data_source.h"

namespace vocari_client {
namespace media {
namespace {

using Clock = std::chrono::steady_clock;

// Callers take an empty result as a missing fixture and skip the benchmark.
std::vector<uint8_t> Fixture(const std::string& name) {
  return test::ReadFile(std::string(VOCARI_MP3_FIXTURE_DIR) + "/" + name);
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Decodes |bytes| to the end through MpegDecoder; returns the PCM byte count.
size_t DecodeWithMpegDecoder(const std::vector<uint8_t>& bytes) {
  // Environment, decoder and source are created anew for each call, so their setup is part of the
  // measured time.
  base::test::TaskEnvironment env;
  MpegDecoder decoder;
  if (!decoder.Initialize()) return 0;
  bool started = false;
  decoder.Start(std::make_unique<test::MemoryDataSource>(bytes),
                base::BindOnce([](bool* s, const vocari::OutputStreamFormat&, int) { *s = true; },
                               &started),
                base::DoNothing());
  // The source answers in posted tasks, so nothing has been read when Start returns. Running them
  // lets the decoder read far enough to learn the output format and report its start.
  env.RunUntilIdle();
  // The 0 does not match the direct decoder's count, so the caller reports a disagreement instead
  // of timing a decode that never ran.
  if (!started) return 0;
  std::vector<uint8_t> buffer(8192);
  size_t total = 0;
  for (;;) {
    // Stays -1 if the callback does not run, which ends the loop just as an answer of 0 does, so a
    // stalled decoder cannot spin here.
    int answer = -1;
    decoder.Decode(buffer.data(), buffer.size(),
                   base::BindOnce([](int* out, int n) { *out = n; }, &answer));
    env.RunUntilIdle();
    if (answer <= 0) break;
    total += static_cast<size_t>(answer);
  }
  return total;
}

// The library alone: 512-byte feeds, 8192-byte output, nothing kept.
size_t DecodeDirect(const std::vector<uint8_t>& bytes) {
  mpg123_handle* h = mpg123_new(nullptr, nullptr);
  if (!h) return 0;
  // ADD_FLAGS adds to the handle's existing flags instead of replacing them.
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_SEEKBUFFER, 0.0);
  mpg123_open_feed(h);
  std::vector<unsigned char> out(8192);
  size_t pos = 0;
  size_t total = 0;
  for (;;) {
    size_t done = 0;
    const unsigned char* in = nullptr;
    size_t in_size = 0;
    // Called without input first, to drain PCM the library still holds from earlier feeds. Only
    // when it wants more and wrote nothing is the next piece of at most 512 bytes fed; once all
    // bytes are fed, that same condition ends the loop.
    int result = mpg123_decode(h, nullptr, 0, out.data(), out.size(), &done);
    total += done;
    if (result == MPG123_NEED_MORE && done == 0) {
      if (pos >= bytes.size()) break;
      in = bytes.data() + pos;
      in_size = std::min<size_t>(512, bytes.size() - pos);
      pos += in_size;
      result = mpg123_decode(h, in, in_size, out.data(), out.size(), &done);
      total += done;
    }
    // The library's status codes for "need more" and "new format" are negative like its errors, so
    // they are excluded by name. A new format is normal at the start of the stream, and the loop
    // goes on.
    if (result == MPG123_DONE || (result < 0 && result != MPG123_NEED_MORE &&
                                  result != MPG123_NEW_FORMAT)) {
      break;
    }
  }
  mpg123_delete(h);
  return total;
}

void BM_DecodeSideBySide(benchmark::State& state) {
  // Keeps lines below WARNING out of the output, and the cost of writing them out of the timing.
  base::SetMinLogLevel(base::LOG_WARNING);
  const std::vector<uint8_t> bytes = Fixture("cbr60.mp3");
  if (bytes.empty() || !Mpg123Handle::Get()->IsLoaded()) {
    state.SkipWithError("fixture or libmpg123 missing");
    return;
  }
  double ours = 0;
  double direct = 0;
  double audio = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const size_t pcm = DecodeWithMpegDecoder(bytes);
    ours += Seconds(start);
    start = Clock::now();
    const size_t direct_pcm = DecodeDirect(bytes);
    direct += Seconds(start);
    // The speeds are comparable only if both sides produced the same amount of PCM, so a differing
    // byte count ends the benchmark with an error.
    if (pcm != direct_pcm) {
      state.SkipWithError("decoders disagree");
      return;
    }
    // PCM bytes to seconds, for 44.1 kHz stereo with two bytes per sample: 176400 bytes per
    // second, so 60 s is 10584000 bytes.
    audio += static_cast<double>(pcm) / (44100.0 * 4);
  }
  // Seconds of audio per second of work: 60 s decoded in 0.5 s gives 120. The time ratio below is
  // above 1 when MpegDecoder is the slower side.
  state.counters["mpeg_decoder_x_realtime"] = ours > 0 ? audio / ours : 0;
  state.counters["direct_x_realtime"] = direct > 0 ? audio / direct : 0;
  state.counters["time_ratio"] = direct > 0 ? ours / direct : 0;
}
BENCHMARK(BM_DecodeSideBySide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One 60 s playback through the stream on the scripted platform, filled in 10 ms
// pieces; the time spent in the fills and the decoding they cause, per second played.
void BM_StreamFillCpu(benchmark::State& state) {
  base::SetMinLogLevel(base::LOG_WARNING);
  const std::vector<uint8_t> bytes = Fixture("cbr60.mp3");
  if (bytes.empty() || !Mpg123Handle::Get()->IsLoaded()) {
    state.SkipWithError("fixture or libmpg123 missing");
    return;
  }
  double busy = 0;
  double played = 0;
  for (auto _ : state) {
    base::test::TaskEnvironment env;
    vocari_client::test::FakeAudioOutputProvider provider;
    net::test::ScriptedHttpConnectionFactory http;
    // The two NULs are appended as characters because a string literal passed as a C string would
    // end at the first one.
    auto response = net::test::ScriptedHttpResponse::Complete(
        200, std::string(bytes.begin(), bytes.end()), std::string("HTTP/1.1 200 OK") + '\0' + '\0');
    response.partial_piece_size = 16384;
    http.set_default_response(response);
    BufferSizeEstimator estimator;
    // Offers one URL and answers before GetUrls returns; the scripted factory gives its default
    // response for it.
    class Source : public MediaSource {
     public:
      void GetUrls(UrlsCallback done) override { std::move(done).Run({"https://media.test/a"}); }
      StreamInfo GetInfo() override { return StreamInfo(); }
    };
    bool done = false;
    // Taken before the stream is built, so opening the source and reaching the first output count
    // as busy time, while creating the environment does not.
    auto start = Clock::now();
    MediaStreamImpl stream(&provider, &estimator, &http);
    stream.Start(std::make_unique<Source>(), base::DoNothing(),
                 base::BindOnce([](bool* d, int) { *d = true; }, &done));
    env.RunUntilIdle();
    auto record = provider.last();
    const int32_t fill = 441 * 4;  // 10 ms of 44.1 kHz stereo.
    // Ends when the stream reports its finish or its output is gone. Tasks run after each fill, so
    // the decoding it causes is timed with it. Fills follow each other without waiting for real
    // time; 60 s takes about 6000 of them.
    while (!done && record && record->output()) {
      record->output()->Fill(fill);
      env.RunUntilIdle();
    }
    busy += Seconds(start);
    if (record) {
      // Sums the bytes actually supplied, not those requested, so an empty or short answer does
      // not count as played time.
      for (int32_t answer : record->answers()) played += answer / (44100.0 * 4);
    }
    env.RunUntilIdle();
  }
  // Busy time in ms per second played: 0.3 s of work for 60 s of audio gives 5, and 200 for the
  // counter below. Both stay 0 when their divisor is 0.
  state.counters["cpu_ms_per_s_played"] = played > 0 ? busy * 1000.0 / played : 0;
  state.counters["x_realtime"] = busy > 0 ? played / busy : 0;
}
BENCHMARK(BM_StreamFillCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace media
}  // namespace vocari_client
