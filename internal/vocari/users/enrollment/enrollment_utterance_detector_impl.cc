/*
 * Gathers one utterance as a small state machine: Start opens it, OnAudioBuffer supplies the
 * preamble, HandleAsrAudioData adds audio until there is enough, and Stop returns it to idle.
 * Completion and timeout both end through Stop, so one Start leads to at most one report.
 */
#include "internal/vocari/users/enrollment/enrollment_utterance_detector_impl.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/timer/timer.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

namespace {

constexpr base::TimeDelta kTimeout = base::Seconds(60);
constexpr int32_t kMinUtteranceAudioMs = 200;

// Rounds down: 1600 frames at 16000 Hz give 100 ms, 100 frames give 6. The 64-bit product keeps
// long buffers from overflowing, and the guard prevents a division by zero.
int32_t DurationMs(const speech::audio::AudioBuffer& buffer) {
  if (buffer.sample_rate() <= 0 || buffer.frame_count() <= 0) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(buffer.frame_count()) * 1000 /
                              buffer.sample_rate());
}

}  // namespace

EnrollmentUtteranceDetectorImpl::EnrollmentUtteranceDetectorImpl(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner, std::unique_ptr<base::OneShotTimer> timer)
    : task_runner_(std::move(task_runner)),
      timer_(timer ? std::move(timer) : std::make_unique<base::OneShotTimer>()) {
  timer_->SetTaskRunner(task_runner_);
}

EnrollmentUtteranceDetectorImpl::~EnrollmentUtteranceDetectorImpl() = default;

void EnrollmentUtteranceDetectorImpl::Start(base::WeakPtr<Delegate> delegate) {
  delegate_ = std::move(delegate);
  listening_ = true;
  audio_duration_ms_ = 0;
  // Bound weakly, so a timer firing late cannot reach a destroyed detector.
  timer_->Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("Start"), kTimeout,
                base::BindOnce(&EnrollmentUtteranceDetectorImpl::OnTimedOut,
                               weak_factory_.GetWeakPtr()));
}

void EnrollmentUtteranceDetectorImpl::Stop() {
  delegate_ = nullptr;
  listening_ = false;
  audio_duration_ms_ = 0;
  preamble_.reset();
  audio_.clear();
  timer_->Stop();
}

bool EnrollmentUtteranceDetectorImpl::OnAudioBuffer(
    std::unique_ptr<speech::audio::AudioBuffer>* buffer) {
  if (!listening_) return true;
  // A later hotword replaces only the preamble; the audio collected so far stays.
  preamble_ = std::move(*buffer);
  return false;
}

bool EnrollmentUtteranceDetectorImpl::HandleAsrAudioData(
    std::unique_ptr<speech::audio::AudioBuffer>* buffer) {
  // Audio that arrives before a hotword is left with the caller.
  if (!listening_ || !preamble_) return true;
  if (*buffer) {
    audio_duration_ms_ += DurationMs(**buffer);
    audio_.push_back(std::move(*buffer));
  }
  // A null buffer adds nothing, and the call still answers false while the utterance is too short.
  if (audio_duration_ms_ < kMinUtteranceAudioMs) return false;
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("HandleAsrAudioData"),
      base::BindOnce(&Delegate::OnEnrollmentUtteranceDetected, delegate_, std::move(preamble_),
                     std::move(audio_)));
  // Must follow the post: Stop clears the delegate and the buffers that the task takes, and it
  // also cancels the timeout.
  Stop();
  return true;
}

void EnrollmentUtteranceDetectorImpl::OnTimedOut() {
  LOG(INFO) << "Utterance detector timed out.";
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnTimedout"),
                         base::BindOnce(&Delegate::OnEnrollmentUtteranceError, delegate_));
  Stop();
}

}  // namespace vocari_client
