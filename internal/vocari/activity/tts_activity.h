// Plays Opus-in-Ogg audio bytes that the caller already has as TTS: asks for the
// foreground, plays the bytes on a TTS stream and publishes the device-state events
// 9 (playback starts) and 10 (playback ended). The caller's done callback runs once:
// with the stream's outcome, or false when the activity is destroyed before playing.
//
// Owned by the activity manager; lives on the activity thread. The stream's
// completion comes from the audio output thread and is re-posted there, bound to the
// activity's weak pointer. The audio output manager and the runtime are borrowed.
#ifndef INTERNAL_VOCARI_ACTIVITY_TTS_ACTIVITY_H_
#define INTERNAL_VOCARI_ACTIVITY_TTS_ACTIVITY_H_

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "internal/vocari/activity/activity.h"

namespace vocari_client {

class AudioFocusHolder;
class AudioOutputManager;
class AudioOutputStreamOwner;
class LibvocariRuntime;

namespace monitoring {
class EventPublisher;
}  // namespace monitoring

class TtsActivity : public Activity {
 public:
  static constexpr char kName[] = "TtsActivity";
  static constexpr int32_t kPlaybackStartedEvent = 9;
  static constexpr int32_t kPlaybackEndedEvent = 10;

  TtsActivity(const std::string& audio, AudioOutputManager* audio_output_manager,
              LibvocariRuntime* runtime, base::OnceCallback<void(bool)> done);
  ~TtsActivity() override;

  // Activity:
  void Start() override;
  void Stop(StopReason reason) override;
  void Abort() override;
  void BecomeForeground(AnswerCallback done) override;
  // Cancels the playback, which ends the activity; |done| gets true.
  void Pause(AnswerCallback done) override;

  virtual void Play();
  // Cancels the stream (its completion reports false) and releases the focus.
  virtual void StopPlayback();

 private:
  void OnPlaybackDone(bool completed);

  const std::string audio_;
  AudioOutputManager* const audio_output_manager_;
  base::OnceCallback<void(bool)> done_;
  AnswerCallback pause_callback_;
  std::unique_ptr<AudioOutputStreamOwner> stream_owner_;
  std::unique_ptr<AudioFocusHolder> focus_holder_;
  std::unique_ptr<monitoring::EventPublisher> event_publisher_;
  base::WeakPtrFactory<TtsActivity> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_TTS_ACTIVITY_H_
