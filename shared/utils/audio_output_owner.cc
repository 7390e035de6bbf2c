/*
 * Relays the callbacks of a platform audio output to a delegate on one task runner. The owner
 * registers itself as the output's delegate, and each callback posts a task bound to a weak
 * pointer, so tasks still queued at destruction do nothing. A fill request keeps the platform's
 * callback here and gives the delegate a reply that posts the byte count back. The object deletes
 * itself, either in Stop when no delegate is set or once the posted OnStopped runs, so it must be
 * created with new.
 */
#include "shared/utils/audio_output_owner.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"

namespace vocari_client {
namespace {

// What the reply handed to the stream carries: the way back to the owner.
struct ReplyTarget {
  base::WeakPtr<AudioOutputOwner> owner;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner;
};

}  // namespace

AudioOutputOwner::AudioOutputOwner(std::unique_ptr<vocari::AudioOutput> output,
                                   base::scoped_refptr<base::SequencedTaskRunner> task_runner)
    : output_(std::move(output)), task_runner_(std::move(task_runner)) {
  // Checks the members, because the parameters have been moved from by now.
  CHECK(output_);
  CHECK(task_runner_);
  // Made once here, so the platform callbacks only copy a ready pointer and do not touch the
  // factory.
  weak_this_ = weak_factory_.GetWeakPtr();
}

AudioOutputOwner::~AudioOutputOwner() {
  weak_factory_.InvalidateWeakPtrs();
  kept_fill_callback_.Reset();
  // The platform output goes before the runner: its thread may still be posting
  // through the owner until it is joined.
  output_.reset();
  task_runner_ = nullptr;
}

void AudioOutputOwner::Start(vocari::AudioOutput::Delegate* delegate) {
  delegate_ = delegate;
  output_->Start(this);
}

void AudioOutputOwner::Stop() {
  if (!delegate_) {
    // Nothing may touch a member after this, hence the immediate return.
    delete this;
    return;
  }
  // Cleared before the output is stopped, so callbacks already queued no longer reach the
  // delegate.
  delegate_ = nullptr;
  kept_fill_callback_.Reset();
  output_->Stop();
}

void AudioOutputOwner::FillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                                  DoneCallback done) {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("FillBuffer"),
                         base::BindOnce(&AudioOutputOwner::DoFillBuffer, weak_this_,
                                        destination, capacity, timestamp, std::move(done)));
}

void AudioOutputOwner::OnEndOfStream() {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnEndOfStream"),
                         base::BindOnce(&AudioOutputOwner::DoEndOfStream, weak_this_));
}

void AudioOutputOwner::OnError(int32_t code) {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnError"),
                         base::BindOnce(&AudioOutputOwner::DoError, weak_this_, code));
}

void AudioOutputOwner::OnStopped() {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnStopped"),
                         base::BindOnce(&AudioOutputOwner::DoStopped, weak_this_));
}

void AudioOutputOwner::DoFillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                                    DoneCallback done) {
  // Replacing drops an earlier callback unrun: the platform moved on.
  kept_fill_callback_ = std::move(done);
  // The callback stays kept without an answer until it is replaced or the destructor resets it.
  if (!delegate_) return;
  delegate_->FillBuffer(destination, capacity, timestamp, MakeReply());
}

void AudioOutputOwner::DoEndOfStream() {
  if (delegate_) delegate_->OnEndOfStream();
}

void AudioOutputOwner::DoError(int32_t code) {
  if (delegate_) delegate_->OnError(code);
}

void AudioOutputOwner::DoStopped() { delete this; }

void AudioOutputOwner::OnFillAnswered(int32_t bytes) { kept_fill_callback_.RunOnce(bytes); }

AudioOutputOwner::DoneCallback AudioOutputOwner::MakeReply() {
  // Lives on the heap as the reply's data and is freed by the reply's second function. It carries
  // its own runner reference, so posting does not need the owner to be alive.
  auto* target = new ReplyTarget{weak_this_, task_runner_};
  return DoneCallback(
      target,
      [](void* data, int32_t bytes) {
        auto* t = static_cast<ReplyTarget*>(data);
        // Posting brings the answer back to the owner's runner, whichever thread the delegate
        // replies from.
        t->task_runner->PostTask(
            FROM_HERE_WITH_EXPLICIT_FUNCTION("OnFillAnswered"),
            base::BindOnce(&AudioOutputOwner::OnFillAnswered, t->owner, bytes));
      },
      [](void* data) { delete static_cast<ReplyTarget*>(data); });
}

}  // namespace vocari_client
