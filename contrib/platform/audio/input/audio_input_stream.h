// The reference capture stream: reads 16 kHz stereo 32-bit samples from an ALSA
// device on its own thread ("AudioInputStreamThread"), in 10 ms blocks, and hands each
// block to every observer.
//
// Owned by AudioInputProviderImpl. AddObserver and RemoveObserver may be called from
// any thread; OnAudioData and OnError arrive on the capture thread with the stream's
// lock held, so an observer must not add or remove observers of this stream from
// inside them. OnStopped arrives without the lock, on the thread that removes the
// observer or destroys the stream. The block handed to OnAudioData is reused for the
// next read; observers copy what they need.
//
// A device that cannot be opened is one ERROR line ("Input device could not be
// opened: " + name); no thread runs and every observer gets OnError (0) when added.
// A failed read is OnError (0) to every observer, then a pause of one block before
// the next attempt; destruction ends the pause at once.
#ifndef CONTRIB_PLATFORM_AUDIO_INPUT_AUDIO_INPUT_STREAM_H_
#define CONTRIB_PLATFORM_AUDIO_INPUT_AUDIO_INPUT_STREAM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "contrib/core/mutex.h"
#include "contrib/core/thread.h"
#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/audio/handle/alsa_platform_handle.h"
#include "contrib/platform/audio/input/pcm_audio_buffer.h"

namespace vocari {

class ConfigAccessor;

class AlsaAudioInput : public AudioInput {
 public:
  static constexpr int32_t kSampleRate = 16000;
  static constexpr int32_t kEncoding = 1;  // STREAM_PCM_S32.
  static constexpr int32_t kNumChannels = 2;
  // One block: the pause after a failed read.
  static constexpr int64_t kFailedReadPauseUs = 10000;

  // Opens the "device_name" of |config| (default "default") and starts capturing.
  // |config| must not be null; it is read only during construction.
  explicit AlsaAudioInput(const ConfigAccessor* config);
  // Test seam: |handle| stands in for the ALSA device; |failed_read_pause_us|
  // replaces the pause after a failed read, and |on_pause|, when set, runs on the
  // capture thread as each such pause begins.
  AlsaAudioInput(const ConfigAccessor* config, std::unique_ptr<AlsaPlatformHandle> handle,
                 int64_t failed_read_pause_us, std::function<void()> on_pause);
  AlsaAudioInput(const AlsaAudioInput&) = delete;
  AlsaAudioInput& operator=(const AlsaAudioInput&) = delete;
  // Stops capturing, closes the device and calls OnStopped on every observer still
  // added, in order of addition.
  ~AlsaAudioInput() override;

  // Always {16000, 1, 2}, whether or not the device opened.
  void GetFormat(PlatformAudioFormat* format) override;
  void AddObserver(Observer* observer) override;
  void RemoveObserver(Observer* observer) override;

 private:
  bool ReadStep();
  void PauseAfterFailedRead();

  core::Thread thread_;
  std::unique_ptr<AlsaPlatformHandle> handle_;
  PcmAudioBuffer block_;  // Written by the capture thread only.
  const int64_t failed_read_pause_us_;
  const std::function<void()> on_pause_;

  core::Mutex mutex_;
  core::CondVar stop_signal_{&mutex_};
  std::vector<Observer*> observers_;  // Guarded by mutex_. Duplicates allowed.
  bool stop_ = false;                 // Guarded by mutex_.
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_INPUT_AUDIO_INPUT_STREAM_H_
