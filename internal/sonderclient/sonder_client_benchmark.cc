// The client's cost on the audio path, side by side with bare encoding: 10 s of
// espeak-ng speech (16 kHz mono, 16-bit) in 10 ms buffers through
// SonderClient::SendAudioBuffer with FLAC on, over a transport that only serializes
// each request, against FlacEncoder alone on the same buffers. Counter
// "per_audio_second" is wall time per second of audio; the ratio of the two rows is
// what the client adds around the encoder (header, packets, requests, serializing).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/logging.h"
#include "base/test/task_environment.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/sonder_client.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/flac_encoder.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari {
namespace {

using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;

constexpr int kRate = 16000;
constexpr int kSeconds = 10;
constexpr int kBufferFrames = kRate / 100;

// 10 s of speech, repeated from espeak-ng's output as needed; a tone when the tools
// are missing, so the benchmark still runs.
const std::vector<int16_t>& Speech() {
  static const std::vector<int16_t>* samples = [] {
    auto* out = new std::vector<int16_t>();
    speech::audio::test::ScopedTestDir dir;
    const std::string wav = dir.Append("speech.wav");
    const std::string raw = dir.Append("speech.raw");
    std::vector<uint8_t> bytes;
    if (speech::audio::test::RunTool(
            {"espeak-ng", "-w", wav,
             "Once upon a time a small fox read a very long story to the moon."}, 60)
                .exit_code == 0 &&
        speech::audio::test::RunTool({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e",
                                      "signed-integer", "-t", "raw", raw},
                                     60)
                .exit_code == 0 &&
        speech::audio::test::ReadFileBytes(raw, &bytes) && bytes.size() >= 2) {
      std::vector<int16_t> spoken(bytes.size() / 2);
      memcpy(spoken.data(), bytes.data(), spoken.size() * 2);
      for (size_t i = 0; out->size() < static_cast<size_t>(kRate) * kSeconds; ++i) {
        out->push_back(spoken[i % spoken.size()]);
      }
    } else {
      for (int i = 0; i < kRate * kSeconds; ++i) {
        out->push_back(static_cast<int16_t>((i * 97) % 8000 - 4000));
      }
    }
    return out;
  }();
  return *samples;
}

std::vector<std::unique_ptr<AudioBuffer>> Buffers() {
  const std::vector<int16_t>& samples = Speech();
  std::vector<std::unique_ptr<AudioBuffer>> buffers;
  for (size_t start = 0; start + kBufferFrames <= samples.size(); start += kBufferFrames) {
    const void* data = samples.data() + start;
    buffers.push_back(AudioBuffer::CreateFromChannelData(
        BufferFormat(SampleFormat::InterleavedInt16, 1, kRate), kBufferFrames, &data, 0));
  }
  return buffers;
}

// A transport that serializes every request, as a real one would, and sends nothing.
class SerializingTransport : public Transport {
 public:
  SerializingTransport(StreamHandler* handler, size_t* bytes) : Transport(handler), bytes_(bytes) {}

 private:
  void DoStart() override {}
  void DoSend(const speech::sonder::SonderRequest& request, bool, bool) override {
    request.SerializeToString(&scratch_);
    *bytes_ += scratch_.size();
  }
  std::string scratch_;
  size_t* const bytes_;
};

class SerializingFactory : public TransportFactory {
 public:
  std::unique_ptr<Transport> Create(Transport::StreamHandler* handler, const std::string&,
                                    const std::string&) override {
    return std::make_unique<SerializingTransport>(handler, &bytes_);
  }
  size_t bytes_ = 0;  // Serialized request bytes of every transport made.
};

class NullDelegate : public SonderClient::Delegate {
 public:
  void OnConnectionUp() override {}
  void OnConnectionRetry() override {}
  void OnSonderMessage(const speech::sonder::SonderResponse&) override {}
  void OnSpeechStart() override {}
  void OnSpeechEnd() override {}
  void OnDeviceSelectionDecision(const speech::sonder::DeviceSelectionDecision&) override {}
  void OnFinalRecognitionResult(const RecognitionResult&) override {}
  void OnIntermediateRecognitionResult(const RecognitionResult&) override {}
  void OnPartialTtsResult() override {}
  void OnCompleteTtsResult(const TtsResult&) override {}
  void OnVocariOutput(const speech::sonder::VocariOutput&) override {}
  void OnSonderDoneSuccess() override {}
  void OnSonderError(int) override {}
  void OnCommunicationError(const std::string&, const std::string&) override {}
  void OnConnectionClosed() override {}
  base::WeakPtr<SonderClient::Delegate> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

 private:
  base::WeakPtrFactory<NullDelegate> weak_factory_{this};
};

void SetPerAudioSecond(benchmark::State& state) {
  state.counters["per_audio_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeconds,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SonderClientFlacAudio(benchmark::State& state) {
  // The client's INFO lines per exchange are not what is measured.
  base::SetMinLogLevel(base::LOG_WARNING);
  base::test::TaskEnvironment env(base::test::TaskEnvironment::TimeSource::MOCK_TIME);
  SerializingFactory factory;
  NullDelegate delegate;
  SonderClientConfig config;
  config.is_valid = true;
  config.flac_encoding_enabled = true;
  config.access_tokens = {"token"};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<AudioBuffer>> buffers = Buffers();
    base::SimpleTestTickClock clock;
    state.ResumeTiming();
    SonderClient client(delegate.GetWeakPtr(), &factory, config, nullptr, &clock);
    for (auto& buffer : buffers) {
      clock.Advance(base::Milliseconds(10));
      client.SendAudioBuffer(std::move(buffer));
    }
    client.SetEndOfAudio();
    client.SendEndOfData();
    benchmark::DoNotOptimize(client.transport());
  }
  SetPerAudioSecond(state);
  state.counters["request_bytes"] =
      static_cast<double>(factory.bytes_) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SonderClientFlacAudio)->Unit(benchmark::kMillisecond);

void BM_BareFlacEncoder(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<AudioBuffer>> buffers = Buffers();
    // The output's room is made outside the measurement: growing a 200 KB vector
    // is not encoding.
    std::vector<uint8_t> out;
    out.reserve(1 << 19);
    state.ResumeTiming();
    speech::audio::FlacEncoder encoder;
    const speech::audio::FlacEncoder::WriteCallback write = [&out](const uint8_t* data,
                                                                   size_t size) {
      out.insert(out.end(), data, data + size);
      return true;
    };
    for (auto& buffer : buffers) encoder.Encode(std::move(buffer), write);
    encoder.Finish(write);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  SetPerAudioSecond(state);
  state.counters["flac_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareFlacEncoder)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vocari
