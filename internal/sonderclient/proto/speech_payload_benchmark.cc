// The per-packet cost of the speech-service payloads: building an audio request and
// reading a synthesis chunk, each beside the same bytes in an ordinary field of a
// plain message, so the extension machinery's share shows.
#include <string>

#include <benchmark/benchmark.h>

#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/proto/testing/reference_payload.pb.h"

namespace vocari {
namespace {

namespace sonder = speech::sonder;

// 100 ms of 16 kHz 16-bit mono audio.
constexpr size_t kAudioPacketBytes = 3200;
// Counts only the audio inside the chunk. The message that is parsed is a little longer, because
// the extension tag, the lengths and the inner field's tag come on top.
constexpr size_t kTtsChunkBytes = 4096;

void BM_AudioPacketExtension(benchmark::State& state) {
  // Built before the timed loop, so filling the string is not measured; the copy that
  // set_audio_bytes makes inside the loop is.
  const std::string audio(kAudioPacketBytes, '\x5a');
  sonder::SonderRequest request;
  std::string out;
  for (auto _ : state) {
    // Clear keeps the message object and its buffers, so after the first pass the loop measures
    // copying and encoding rather than fresh allocation.
    request.Clear();
    request.MutableExtension(sonder::sonder_audio_data)->set_audio_bytes(audio);
    request.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate is taken over audio bytes, not wire bytes, so it can be set beside the reference run
  // although the two messages carry different framing.
  state.SetBytesProcessed(state.iterations() * kAudioPacketBytes);
}
BENCHMARK(BM_AudioPacketExtension);

void BM_AudioPacketReference(benchmark::State& state) {
  const std::string audio(kAudioPacketBytes, '\x5a');
  sonder::testing::ReferencePayload reference;
  std::string out;
  for (auto _ : state) {
    reference.Clear();
    reference.set_audio_bytes(audio);
    reference.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kAudioPacketBytes);
}
BENCHMARK(BM_AudioPacketReference);

void BM_TtsChunkExtension(benchmark::State& state) {
  sonder::SonderResponse source;
  source.MutableExtension(sonder::tts_service_event)
      ->set_audio_data(std::string(kTtsChunkBytes, '\x4f'));
  const std::string bytes = source.SerializeAsString();
  sonder::SonderResponse response;
  for (auto _ : state) {
    // ParseFromString clears the message first, so one response object serves all iterations.
    if (!response.ParseFromString(bytes)) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("parse failed");
      break;
    }
    // The presence check and the read are two lookups by extension number, and both belong to the
    // measured cost. The reference reads a plain member instead.
    if (response.HasExtension(sonder::tts_service_event)) {
      const std::string& audio = response.GetExtension(sonder::tts_service_event).audio_data();
      benchmark::DoNotOptimize(audio.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * kTtsChunkBytes);
}
BENCHMARK(BM_TtsChunkExtension);

void BM_TtsChunkReference(benchmark::State& state) {
  sonder::testing::ReferencePayload source;
  source.set_audio_bytes(std::string(kTtsChunkBytes, '\x4f'));
  const std::string bytes = source.SerializeAsString();
  sonder::testing::ReferencePayload reference;
  for (auto _ : state) {
    if (!reference.ParseFromString(bytes)) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(reference.audio_bytes().data());
  }
  state.SetBytesProcessed(state.iterations() * kTtsChunkBytes);
}
BENCHMARK(BM_TtsChunkReference);

}  // namespace
}  // namespace vocari
