// Plays one complete Opus-in-Ogg speech item (a `TtsResult`) for the streaming TTS
// activity, publishing the speech events RESPONDING (or RESPONDING_WITH_ERROR) and
// FINISHED_RESPONDING and the TTS endpoint events around it, and one
// PLAYBACK_PROGRESS event for each new timepoint mark reached while playing.
//
// Owned by its activity; lives on the thread that created it ("ActivityThread"),
// where every method must be called. The audio output manager and the runtime
// registry (with its metrics manager) are borrowed and outlive the player. The
// stream's completion comes from the audio output thread and is re-posted here;
// completions and timepoint tasks go through a weak reference, so none arrives once
// the player is gone.
#ifndef INTERNAL_VOCARI_ACTION_TTS_TTS_PLAYER_H_
#define INTERNAL_VOCARI_ACTION_TTS_TTS_PLAYER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "internal/sonderclient/tts_result.h"

namespace base {
class SequencedTaskRunner;
}  // namespace base

namespace vocari_client {

class AudioOutputManager;
class AudioOutputStreamOwner;
class LibvocariRuntime;

namespace monitoring {
class EventPublisher;
class MetricsManager;
}  // namespace monitoring

class TtsPlayer {
 public:
  // Gets whether playback ran to its end.
  using DoneCallback = base::OnceCallback<void(bool completed)>;

  enum State : int32_t { kIdle = 0, kPlaying = 1, kFinished = 2 };

  TtsPlayer(AudioOutputManager* audio_output_manager, LibvocariRuntime* vocari_runtime);
  // The same, for owners that hold only the metrics manager.
  TtsPlayer(AudioOutputManager* audio_output_manager, monitoring::MetricsManager* metrics_manager);
  TtsPlayer(const TtsPlayer&) = delete;
  TtsPlayer& operator=(const TtsPlayer&) = delete;
  ~TtsPlayer();

  // Starts playing |tts_result|'s audio, replacing any stream still held; |done|
  // runs on this thread once the stream ends.
  void Play(const vocari::TtsResult& tts_result, DoneCallback done);
  // Destroys the stream, which stops it. The state is left to the completion the
  // stopped stream still reports (with false).
  void Stop();
  bool IsPlaying() const;
  // The next playback starts with RESPONDING_WITH_ERROR instead of RESPONDING.
  void SetErrorResponse();

 private:
  void OnTimepoint(const vocari::TtsResult::Timepoint& timepoint);
  void OnPlaybackDone(bool completed);

  AudioOutputManager* const audio_output_manager_;
  std::unique_ptr<AudioOutputStreamOwner> stream_owner_;
  std::unique_ptr<monitoring::EventPublisher> speech_publisher_;
  std::unique_ptr<monitoring::EventPublisher> endpoint_publisher_;
  bool error_response_ = false;
  int32_t state_ = kIdle;
  // The last mark published; kept across playbacks.
  std::string last_mark_;
  DoneCallback done_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::WeakPtrFactory<TtsPlayer> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_TTS_TTS_PLAYER_H_
