// Collects enrollment utterances out of the audio the speech pipeline already
// produces, for a speaker-id enrollment. Shared by reference counting between the
// speaker-id enrollment activity (which feeds it audio) and the enrollment manager
// (its delegate, which starts and stops it). Start and Stop run on the sequence
// that created the detector; delegate calls are posted there too.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_UTTERANCE_DETECTOR_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_UTTERANCE_DETECTOR_H_

#include <memory>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"

namespace speech {
namespace audio {
class AudioBuffer;
}  // namespace audio
}  // namespace speech

namespace vocari_client {

class EnrollmentUtteranceDetector
    : public base::RefCountedThreadSafe<EnrollmentUtteranceDetector> {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // One utterance: the hotword audio and the audio that followed it, in order.
    virtual void OnEnrollmentUtteranceDetected(
        std::unique_ptr<speech::audio::AudioBuffer> preamble,
        std::vector<std::unique_ptr<speech::audio::AudioBuffer>> audio) = 0;
    // Recording failed (no utterance in time).
    virtual void OnEnrollmentUtteranceError() = 0;
  };

  // Listens until one utterance or the timeout is reported, or Stop. The delegate
  // is held weakly.
  virtual void Start(base::WeakPtr<Delegate> delegate) = 0;
  // Stops listening and drops what was collected.
  virtual void Stop() = 0;

 protected:
  friend class base::RefCountedThreadSafe<EnrollmentUtteranceDetector>;
  virtual ~EnrollmentUtteranceDetector() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_UTTERANCE_DETECTOR_H_
