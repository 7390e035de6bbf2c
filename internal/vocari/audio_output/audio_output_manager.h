// The one process-wide entry to sound output. It owns "AudioOutputManagerThread",
// on which every playback stream runs; builds a stream for each request and hands it
// back wrapped in an AudioOutputStreamOwner; arbitrates the audio focus between
// stream types (TTS over ALARM over MEDIA, MEDIA holding one permanent count) and
// tells the platform volume control whenever the focused type changes; wraps the
// platform's volume and mute controls; and keeps a registry of live stream owners so
// that all streams of one type can be cancelled at once.
//
// Owned by the manager implementation; borrows the platform bundle, which outlives
// it, and must outlive every stream owner and focus holder it hands out.
//
// Threading: CreateStream, the registry calls and the volume calls run on the
// caller's thread (the registry under one lock). The focus counts are touched only on
// the manager thread; focus calls from elsewhere are re-posted there. The destructor
// first stops the thread, running what was posted before it.
#ifndef INTERNAL_VOCARI_AUDIO_OUTPUT_AUDIO_OUTPUT_MANAGER_H_
#define INTERNAL_VOCARI_AUDIO_OUTPUT_AUDIO_OUTPUT_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/thread.h"
#include "internal/vocari/audio_output/audio_output_stream_owner.h"
#include "internal/vocari/audio_output/output_stream_types.h"

namespace vocari {
class AudioOutputProvider;
class PlatformApi;
class VolumeControl;
}  // namespace vocari

namespace vocari_client {

class AudioOutputManager;

// Holds the focus for one stream type from RequestFocus until its destruction,
// which releases the focus and then runs the release closures in the order they were
// added, on the destroying thread. Owned by the caller; the manager outlives it.
class AudioFocusHolder {
 public:
  // Made by AudioOutputManager::RequestFocus, which has already taken the focus.
  AudioFocusHolder(AudioOutputManager* manager, OutputStreamType type);
  AudioFocusHolder(const AudioFocusHolder&) = delete;
  AudioFocusHolder& operator=(const AudioFocusHolder&) = delete;
  ~AudioFocusHolder();

  // A null closure is ignored.
  void AddReleaseClosure(base::OnceClosure closure);

 private:
  AudioOutputManager* const manager_;
  const OutputStreamType type_;
  std::vector<base::OnceClosure> release_closures_;
};

class AudioOutputManager {
 public:
  static constexpr char kThreadName[] = "AudioOutputManagerThread";

  // Takes the audio output provider, its volume control and the list of encodings
  // the platform plays itself, and starts the thread.
  explicit AudioOutputManager(vocari::PlatformApi* platform_api);
  AudioOutputManager(const AudioOutputManager&) = delete;
  AudioOutputManager& operator=(const AudioOutputManager&) = delete;
  ~AudioOutputManager();

  // Focus; any thread.
  std::unique_ptr<AudioFocusHolder> RequestFocus(OutputStreamType type);
  void RequestFocusForStream(OutputStreamType type);
  void ReleaseFocusForStream(OutputStreamType type);

  // A stream the platform plays undecoded when it lists the (non-PCM) encoding,
  // else one the manager decodes. An encoding that neither side plays is a fatal
  // check ("stream_"): every caller asks for Opus in Ogg.
  std::unique_ptr<AudioOutputStreamOwner> CreateStream(OutputStreamOptions options);
  // A stream that decodes the encoding here; none for an encoding the manager does
  // not decode.
  std::unique_ptr<AudioOutputStream> CreateDecodingStream(OutputStreamOptions options);

  // True while an owner of |type| is registered.
  bool HasActiveStream(OutputStreamType type);
  // Cancels every registered owner of |type| and unregisters it; the owners stay
  // with their callers.
  void CancelStreams(OutputStreamType type);
  // Called by the owner's constructor and destructor. Removing an owner that is not
  // registered does nothing.
  void AddStreamOwner(OutputStreamType type, AudioOutputStreamOwner* owner);
  void RemoveStreamOwner(OutputStreamType type, AudioOutputStreamOwner* owner);

  // Volume, straight through to the platform's volume control on the caller's thread.
  float GetSystemVolume();
  // |source| is 1 for volume commands and 0 for the media alarm; it reaches the
  // volume control as it is. |volume| above 1 becomes 1; not above 0 (NaN
  // included) becomes 0.
  void SetSystemVolume(int source, float volume);
  float GetAlarmVolume();
  bool IsSystemMuted();
  void SetSystemMuted(bool muted);

  // The manager thread's runner.
  const base::scoped_refptr<base::SingleThreadTaskRunner>& task_runner() const {
    return thread_.task_runner();
  }

 private:
  // On the manager thread. +1 to request, -1 to release.
  void ChangeFocus(OutputStreamType type, int delta);
  OutputStreamType FocusedType() const;

  vocari::AudioOutputProvider* const provider_;
  vocari::VolumeControl* const volume_control_;
  const std::vector<OutputStreamEncoding> platform_decoded_encodings_;
  base::Thread thread_;
  std::map<OutputStreamType, int32_t> focus_counts_;  // Manager thread only.
  std::mutex owners_lock_;
  std::multimap<OutputStreamType, AudioOutputStreamOwner*> owners_;  // Guarded.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_OUTPUT_AUDIO_OUTPUT_MANAGER_H_
