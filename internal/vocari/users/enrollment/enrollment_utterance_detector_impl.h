// The enrollment utterance detector over the hotword and recognition audio of the
// speech pipeline. While listening, the newest hotword buffer is the utterance's
// preamble, and the recognition audio after it is collected until it lasts at least
// 200 ms; then the utterance goes to the delegate and listening stops. No utterance
// within 60 s of Start reports an error. It analyses no audio itself: the hotword
// library decides where an utterance starts.
//
// Everything runs on the task runner given at construction (the activity's
// thread); the timer fires there. Delegate calls are posted, never made inline,
// and are dropped when the delegate is gone.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_UTTERANCE_DETECTOR_IMPL_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_UTTERANCE_DETECTOR_IMPL_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/users/enrollment/enrollment_utterance_detector.h"

namespace base {
class OneShotTimer;
}  // namespace base

namespace vocari_client {

class EnrollmentUtteranceDetectorImpl : public EnrollmentUtteranceDetector {
 public:
  // |timer| may be null: a default one-shot timer is made.
  EnrollmentUtteranceDetectorImpl(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                                  std::unique_ptr<base::OneShotTimer> timer = nullptr);

  // EnrollmentUtteranceDetector:
  void Start(base::WeakPtr<Delegate> delegate) override;
  void Stop() override;

  // The audio of a detected hotword. False when the detector took it (the caller
  // does nothing more with the event); true when the caller goes on with its own
  // handling (the buffer was not taken).
  bool OnAudioBuffer(std::unique_ptr<speech::audio::AudioBuffer>* buffer);
  // Recognition audio after the hotword; same answer. The call that completes an
  // utterance takes its buffer and answers true.
  bool HandleAsrAudioData(std::unique_ptr<speech::audio::AudioBuffer>* buffer);

 private:
  ~EnrollmentUtteranceDetectorImpl() override;

  void OnTimedOut();

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::WeakPtr<Delegate> delegate_;
  std::unique_ptr<base::OneShotTimer> timer_;
  std::unique_ptr<speech::audio::AudioBuffer> preamble_;
  std::vector<std::unique_ptr<speech::audio::AudioBuffer>> audio_;
  int32_t audio_duration_ms_ = 0;
  bool listening_ = false;
  base::WeakPtrFactory<EnrollmentUtteranceDetectorImpl> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_UTTERANCE_DETECTOR_IMPL_H_
