// What the speech processor offers the activities that run a conversation or ring an
// alarm: reopening the microphone for a follow-on turn, putting the audio pipeline
// back into hotword listening, and switching detection of the stop word.
//
// Implemented by the speech processor, which lives on the activity thread; callers
// hold it through a weak pointer and call it on that thread only. Operations that
// must reach the audio pipeline re-post themselves there.
#ifndef INTERNAL_VOCARI_SPEECH_SPEECH_INPUT_CONTROLLER_H_
#define INTERNAL_VOCARI_SPEECH_SPEECH_INPUT_CONTROLLER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/callback.h"

namespace vocari_client {

class AudioFocusHolder;
struct SpeechActivityRequest;
enum class MicReopenResolution : int32_t;

class SpeechInputController {
 public:
  // Answered once: true with the request of the new turn when speech is triggered in
  // time, false otherwise.
  using ReopenCallback = base::OnceCallback<void(bool, SpeechActivityRequest)>;

  virtual ~SpeechInputController() = default;

  // Opens the microphone for a follow-on turn of |user_id|. |focus| (may be null)
  // keeps the speech output's audio focus across the gap between turns.
  virtual void ScheduleReopenMicrophone(std::unique_ptr<AudioFocusHolder> focus,
                                        MicReopenResolution resolution,
                                        const std::string& user_id,
                                        ReopenCallback callback) = 0;
  // Puts the audio pipeline back into hotword listening.
  virtual void ReturnToHotwordingState() = 0;
  // Turns detection of the stop word on or off.
  virtual void SetStopwordState(bool enable) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SPEECH_SPEECH_INPUT_CONTROLLER_H_
