/*
 * Connects a pull source to a platform output that asks for bytes when it needs them. Play opens
 * the output, FillBuffer turns each request into a read, and OnReadComplete passes the byte count
 * back through the kept fill callback. Once Play has been called, cancel, failure, end of data and
 * destruction all end in Complete, which releases the source and the output and reports the
 * result.
 */
#include "internal/vocari/audio_output/passthrough_audio_output_stream.h"

#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "shared/utils/audio_output_owner.h"
#include "shared/utils/bind_to_task_runner.h"

namespace vocari_client {

std::ostream& operator<<(std::ostream& out, PassthroughAudioOutputStream::State state) {
  switch (state) {
    case PassthroughAudioOutputStream::State::NEW:
      return out << "NEW";
    case PassthroughAudioOutputStream::State::CANCELED:
      return out << "CANCELED";
    case PassthroughAudioOutputStream::State::RUNNING:
      return out << "RUNNING";
    case PassthroughAudioOutputStream::State::DONE:
      return out << "DONE";
  }
  return out;
}

PassthroughAudioOutputStream::PassthroughAudioOutputStream(OutputStreamOptions options,
                                                           vocari::AudioOutputProvider* provider)
    : options_(std::move(options)), provider_(provider) {}

PassthroughAudioOutputStream::~PassthroughAudioOutputStream() {
  // Does nothing visible when the stream has already completed, since the source, output and done
  // callback are gone by then.
  Complete(false);
  kept_fill_callback_.Reset();
}

void PassthroughAudioOutputStream::Cancel() {
  switch (state_) {
    case State::NEW:
      // There is no done callback to run yet, so the cancel is only remembered; Play sees this
      // state and fails at once.
      state_ = State::CANCELED;
      return;
    case State::RUNNING:
      LOG(INFO) << "Canceling active stream";
      Complete(false);
      return;
    case State::CANCELED:
    case State::DONE:
      VLOG(2) << "No action required for Cancel() in state " << state_;
      return;
  }
}

void PassthroughAudioOutputStream::Play(base::scoped_refptr<AudioDataSource> source,
                                        AudioOutputStream::DoneCallback done) {
  // Taken over before the state check, so that the canceled path can close the source and run
  // |done| too.
  source_ = std::move(source);
  done_ = std::move(done);
  if (state_ == State::CANCELED) {
    LOG(INFO) << "Stream has already been canceled. Failing immediately.";
    Complete(false);
    return;
  }
  state_ = State::RUNNING;
  std::unique_ptr<vocari::AudioOutput> output =
      provider_->CreateAudioOutput(options_.type, options_.format);
  if (!output) {
    // A platform fault: nothing can play, so the stream fails instead of crashing.
    LOG(ERROR) << "Platform returned no AudioOutput for type=" << options_.type
               << " encoding=" << options_.format.encoding;
    Complete(false);
    return;
  }
  output_ = new AudioOutputOwner(std::move(output), base::SequencedTaskRunnerHandle::Get());
  LOG(INFO) << "Starting AudioOutput for type=" << options_.type
            << " encoding=" << options_.format.encoding;
  // From here the platform drives the stream through the delegate methods below.
  output_->Start(this);
}

void PassthroughAudioOutputStream::FillBuffer(uint8_t* destination, int32_t capacity,
                                              int64_t timestamp,
                                              vocari::AudioOutput::Delegate::DoneCallback done) {
  kept_fill_callback_ = std::move(done);
  // After Complete the source is gone, so a late fill is kept without an answer.
  if (!source_) return;
  // The weak pointer cuts off answers that arrive after Complete or destruction; by then the
  // platform's buffer may no longer be wanted.
  source_->Read(capacity, destination,
                BindToCurrentTaskRunner(base::BindRepeating(
                    &PassthroughAudioOutputStream::OnReadComplete, weak_factory_.GetWeakPtr())));
}

void PassthroughAudioOutputStream::OnReadComplete(int bytes) {
  if (kept_fill_callback_.is_null()) return;
  // A count of 0 is passed on like any other; the stream completes only when the platform reports
  // OnEndOfStream.
  kept_fill_callback_.RunOnce(bytes);
}

void PassthroughAudioOutputStream::OnEndOfStream() {
  LOG(INFO) << "End of stream encountered. Stopping AudioOutput";
  Complete(true);
}

void PassthroughAudioOutputStream::OnError(int32_t code) {
  LOG(ERROR) << "AudioOutput encountered error " << code;
  Complete(false);
}

void PassthroughAudioOutputStream::OnStopped() {}

// The single way out. It may run again, as on a cancel followed by destruction, because each
// resource is cleared as it is released.
void PassthroughAudioOutputStream::Complete(bool completed) {
  state_ = State::DONE;
  if (source_) {
    source_->Close();
    source_ = nullptr;
  }
  weak_factory_.InvalidateWeakPtrs();
  if (output_) {
    AudioOutputOwner* output = output_;
    // Cleared before Stop, so that a nested call to Complete would find no output to stop a second
    // time.
    output_ = nullptr;
    output->Stop();
  }
  // Runs last, when the source and the output are already let go and the state reads DONE.
  if (done_) std::move(done_).Run(completed);
}

}  // namespace vocari_client
