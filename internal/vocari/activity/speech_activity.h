// The faces of the activities that take recognition audio from the activity manager:
// a speech turn, which also sends screen-context requests, and a speaker-id
// enrollment, which takes every hotword while it lives. Both live on the activity
// thread; the manager holds them only through their weak pointers.
#ifndef INTERNAL_VOCARI_ACTIVITY_SPEECH_ACTIVITY_H_
#define INTERNAL_VOCARI_ACTIVITY_SPEECH_ACTIVITY_H_

#include <memory>
#include <string>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "internal/vocari/activity/activity.h"

namespace speech {
namespace audio {
class AudioBuffer;
}  // namespace audio
}  // namespace speech

namespace vocari_client {

struct SpeechActivityRequest;

class SpeechActivity : public Activity {
 public:
  explicit SpeechActivity(std::string name) : Activity(std::move(name)) {}
  ~SpeechActivity() override = default;

  virtual void OnAsrAudioData(std::unique_ptr<speech::audio::AudioBuffer> buffer) = 0;
  // |requests| are serialized Sonder requests.
  virtual void SendScreenContextRequests(const std::vector<std::string>& requests) = 0;

  base::WeakPtr<SpeechActivity> GetSpeechWeakPtr() { return speech_weak_factory_.GetWeakPtr(); }

 private:
  base::WeakPtrFactory<SpeechActivity> speech_weak_factory_{this};
};

class SpeakerIdEnrollmentActivityBase : public Activity {
 public:
  explicit SpeakerIdEnrollmentActivityBase(std::string name) : Activity(std::move(name)) {}
  ~SpeakerIdEnrollmentActivityBase() override = default;

  virtual base::WeakPtr<SpeakerIdEnrollmentActivityBase> GetWeakPtr() = 0;
  virtual void HandleDetectedHotword(SpeechActivityRequest request) = 0;
  virtual void HandleAsrAudioData(std::unique_ptr<speech::audio::AudioBuffer> buffer) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SPEECH_ACTIVITY_H_
