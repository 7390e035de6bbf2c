// Driven fakes of the platform capture side for the tests of the audio input
// processor and of its users: an AudioInput whose blocks and errors the test
// delivers, an input provider, an output provider with a loopback input and a
// recorded emitting-state callback, and a PlatformApi bundle over them. Free of any
// test framework. Thread-safe: blocks may be delivered from any thread.
#ifndef INTERNAL_VOCARI_AUDIO_INPUT_TESTING_FAKE_AUDIO_INPUT_H_
#define INTERNAL_VOCARI_AUDIO_INPUT_TESTING_FAKE_AUDIO_INPUT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/platform_api.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {
namespace test {

class FakeAudioInput : public vocari::AudioInput {
 public:
  explicit FakeAudioInput(const vocari::PlatformAudioFormat& format);
  // Stops every observer still registered.
  ~FakeAudioInput() override;

  void GetFormat(vocari::PlatformAudioFormat* format) override;
  void AddObserver(Observer* observer) override;
  void RemoveObserver(Observer* observer) override;

  // Hands |buffer| (interleaved, in the stream's format) to every observer on the
  // calling thread, with |timestamp| as the platform would pass it.
  void Deliver(const speech::audio::AudioBuffer& buffer, int64_t timestamp);
  void DeliverError(int32_t code);
  int observer_count() const;

 private:
  const vocari::PlatformAudioFormat format_;
  mutable std::mutex mutex_;
  std::vector<Observer*> observers_;
};

class FakeAudioInputProvider : public vocari::AudioInputProvider {
 public:
  explicit FakeAudioInputProvider(vocari::AudioInput* input) : input_(input) {}
  vocari::AudioInput* GetAudioInput() override { return input_; }
  int64_t GetCurrentTimeUs() override { return 0; }

 private:
  vocari::AudioInput* input_;
};

class FakeLoopbackOutputProvider : public vocari::AudioOutputProvider {
 public:
  explicit FakeLoopbackOutputProvider(vocari::AudioInput* loopback) : loopback_(loopback) {}
  ~FakeLoopbackOutputProvider() override;

  std::unique_ptr<vocari::AudioOutput> CreateAudioOutput(
      vocari::OutputStreamType type, const vocari::OutputStreamFormat& format) override {
    return nullptr;
  }
  std::vector<vocari::OutputStreamEncoding> GetSupportedStreamFormats() override { return {}; }
  vocari::AudioInput* GetLoopbackInput() override { return loopback_; }
  bool ReservedQuery() override { return false; }
  vocari::VolumeControl* GetVolumeControl() override { return nullptr; }
  void RegisterAudioEmittingStateCallback(EmittingStateCallback callback) override;

  // Runs every registered emitting-state callback (any thread).
  void ReportEmitting(bool emitting);
  int registrations() const;

 private:
  vocari::AudioInput* loopback_;
  mutable std::mutex mutex_;
  std::vector<EmittingStateCallback> callbacks_;
};

class FakeCapturePlatformApi : public vocari::PlatformApi {
 public:
  FakeCapturePlatformApi(vocari::AudioInputProvider* input, vocari::AudioOutputProvider* output)
      : input_(input), output_(output) {}
  vocari::AudioInputProvider* GetAudioInputProvider() override { return input_; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return output_; }
  vocari::AuthProvider* GetAuthProvider() override { return nullptr; }
  vocari::FileProvider* GetFileProvider() override { return nullptr; }
  vocari::NetworkProvider* GetNetworkProvider() override { return nullptr; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  vocari::AudioInputProvider* input_;
  vocari::AudioOutputProvider* output_;
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_INPUT_TESTING_FAKE_AUDIO_INPUT_H_
