// A scripted platform for the playback streams' tests: an AudioOutputProvider whose
// outputs ask their delegate for bytes only when the test says so, and record every
// answer; a VolumeControl that records every call; a PlatformApi around a provider.
//
// FakeAudioOutput::Fill calls the delegate's FillBuffer from the calling thread
// (FillFromThread from a thread of its own, joined before it returns) with a fresh
// buffer of the chosen size and playout timestamp. The done callback it hands over
// may run on any thread; it records the count and the answered bytes. After a 0-byte
// answer the output reports OnEndOfStream (from the thread that ran done), and Stop
// reports OnStopped, as the reference output does. A done callback freed without
// being run is counted.
//
// What an output did stays readable after the output is gone: the provider keeps
// one FakeOutputRecord per CreateAudioOutput. All of it is thread-safe.
#ifndef INTERNAL_VOCARI_AUDIO_OUTPUT_TESTING_FAKE_AUDIO_OUTPUT_H_
#define INTERNAL_VOCARI_AUDIO_OUTPUT_TESTING_FAKE_AUDIO_OUTPUT_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/audio/volume_control.h"
#include "contrib/platform/platform_api.h"

namespace vocari_client {
namespace test {

class FakeAudioOutput;

// What one output saw and answered.
class FakeOutputRecord {
 public:
  // |keep_bytes| false records counts and events only: a benchmark's long playback
  // is not copied a second time.
  FakeOutputRecord(vocari::OutputStreamType type, const vocari::OutputStreamFormat& format,
                   bool keep_bytes = true);

  vocari::OutputStreamType type() const { return type_; }
  const vocari::OutputStreamFormat& format() const { return format_; }

  // "start", "fill:<capacity>", "answer:<count>", "end_of_stream", "error:<code>",
  // "stop", "destroyed", in order.
  std::vector<std::string> events() const;
  // The counts of every answered fill, in order.
  std::vector<int32_t> answers() const;
  // The answered bytes of every fill, concatenated (none when not kept).
  std::vector<uint8_t> bytes() const;
  // Done callbacks freed without being run.
  int freed_unrun() const;
  bool destroyed() const;
  // The live output; null once destroyed.
  FakeAudioOutput* output() const;

 private:
  friend class FakeAudioOutput;

  void AddEvent(const std::string& event);

  const vocari::OutputStreamType type_;
  const vocari::OutputStreamFormat format_;
  const bool keep_bytes_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<int32_t> answers_;
  std::vector<uint8_t> bytes_;
  int freed_unrun_ = 0;
  bool destroyed_ = false;
  FakeAudioOutput* output_ = nullptr;
  // Every buffer handed out lives as long as the record: a stream may still write
  // into a buffer whose fill it never answers.
  std::deque<std::vector<uint8_t>> buffers_;
};

class FakeAudioOutput : public vocari::AudioOutput {
 public:
  explicit FakeAudioOutput(std::shared_ptr<FakeOutputRecord> record);
  ~FakeAudioOutput() override;

  vocari::OutputStreamType GetType() override;
  void Start(Delegate* delegate) override;
  void Stop() override;

  // Asks the delegate for |capacity| bytes heard at |timestamp| (µs, 0 for none).
  // Does nothing before Start or after Stop.
  void Fill(int32_t capacity, int64_t timestamp = 0);
  void FillFromThread(int32_t capacity, int64_t timestamp = 0);
  void ReportError(int32_t code);

  Delegate* delegate() const;

 private:
  struct FillContext;

  static void RunDone(void* data, int32_t count);
  static void FreeDone(void* data);

  std::shared_ptr<FakeOutputRecord> record_;
  // Set by Start, cleared by Stop; guarded by the record's mutex.
  Delegate* delegate_ = nullptr;
};

// Records every call; volumes are plain stored values (system 0.6, alarm 0.7).
class RecordingVolumeControl : public vocari::VolumeControl {
 public:
  void SetAudioFocus(vocari::OutputStreamType type) override;
  float GetSystemVolume() override;
  void SetSystemVolume(float volume, int32_t from_volume_command) override;
  float GetAlarmVolume() override;
  void SetAlarmVolume(float volume, int32_t from_volume_command) override;
  bool IsSystemMuted() override;
  void SetSystemMuted(bool muted) override;

  // "focus:<TYPE>", "system:<volume>:<flag>", "alarm:<volume>:<flag>",
  // "muted:<0|1>", and whatever Note added, in order.
  std::vector<std::string> calls() const;
  void Note(const std::string& line);
  void ClearCalls();
  // The volumes passed to SetSystemVolume, with their flags.
  std::vector<std::pair<float, int32_t>> system_volumes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::pair<float, int32_t>> system_volumes_;
  float system_volume_ = 0.6f;
  float alarm_volume_ = 0.7f;
  bool muted_ = false;
};

class FakeAudioOutputProvider : public vocari::AudioOutputProvider {
 public:
  // |supported| is what GetSupportedStreamFormats answers.
  explicit FakeAudioOutputProvider(std::vector<vocari::OutputStreamEncoding> supported = {
                                       vocari::STREAM_PCM_S32, vocari::STREAM_PCM_S16,
                                       vocari::STREAM_PCM_F32});
  ~FakeAudioOutputProvider() override;

  std::unique_ptr<vocari::AudioOutput> CreateAudioOutput(
      vocari::OutputStreamType type, const vocari::OutputStreamFormat& format) override;
  std::vector<vocari::OutputStreamEncoding> GetSupportedStreamFormats() override;
  vocari::AudioInput* GetLoopbackInput() override { return nullptr; }
  bool ReservedQuery() override { return false; }
  vocari::VolumeControl* GetVolumeControl() override { return &volume_control_; }
  void RegisterAudioEmittingStateCallback(EmittingStateCallback callback) override {}

  // One record per CreateAudioOutput, in order.
  std::vector<std::shared_ptr<FakeOutputRecord>> records() const;
  size_t output_count() const;
  // The record of the latest output; null when none was made.
  std::shared_ptr<FakeOutputRecord> last() const;
  // When false, CreateAudioOutput answers null (a platform fault).
  void set_create_outputs(bool create);
  // When false, the records of outputs made from now on keep no answered bytes.
  void set_keep_bytes(bool keep);
  RecordingVolumeControl* volume_control() { return &volume_control_; }

 private:
  const std::vector<vocari::OutputStreamEncoding> supported_;
  RecordingVolumeControl volume_control_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeOutputRecord>> records_;
  bool create_outputs_ = true;
  bool keep_bytes_ = true;
};

// A bundle whose only provider is |output_provider| (borrowed).
class FakePlatformApi : public vocari::PlatformApi {
 public:
  explicit FakePlatformApi(vocari::AudioOutputProvider* output_provider)
      : output_provider_(output_provider) {}

  vocari::AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return output_provider_; }
  vocari::AuthProvider* GetAuthProvider() override { return nullptr; }
  vocari::FileProvider* GetFileProvider() override { return nullptr; }
  vocari::NetworkProvider* GetNetworkProvider() override { return nullptr; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  vocari::AudioOutputProvider* const output_provider_;
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_OUTPUT_TESTING_FAKE_AUDIO_OUTPUT_H_
