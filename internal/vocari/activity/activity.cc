/*
 * Gives activities their default answers and carries their notifications to the delegate.
 * `SetDelegate` has to run first: it records the delegate and the runner that `PostNotification`
 * posts `Notify` to, and `Notify` then makes the matching delegate call.
 */
#include "internal/vocari/activity/activity.h"

#include <utility>

#include "base/bind.h"
#include "base/guid.h"
#include "base/location.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {

std::ostream& operator<<(std::ostream& out, StopReason reason) {
  switch (reason) {
    case StopReason::BARGE_IN:
      return out << "BARGE_IN";
    case StopReason::PREEMPTED:
      return out << "PREEMPTED";
    case StopReason::OTHER:
      return out << "OTHER";
  }
  return out;
}

Activity::Activity(std::string name) : id_(base::GenerateGUID()), name_(std::move(name)) {}

Activity::~Activity() = default;

void Activity::Abort() { ReportDone(); }

void Activity::SetBackgroundUiAllowed(bool /*allowed*/) {}

void Activity::OnForegroundDelayed() {}

// An activity that keeps this default never holds the foreground for long: the manager puts it
// back to STARTED on the false answer.
void Activity::BecomeForeground(AnswerCallback done) { std::move(done).Run(false); }

void Activity::Pause(AnswerCallback done) { std::move(done).Run(false); }

void Activity::SetDelegate(base::WeakPtr<Delegate> delegate) {
  delegate_ = std::move(delegate);
  task_runner_ = base::SequencedTaskRunnerHandle::Get();
}

// A second report changes nothing, because the manager ignores an activity that is already DONE.
void Activity::ReportDone() { PostNotification("Done", Notification::kDone); }

void Activity::ReadyForForeground() {
  PostNotification("RequestedForeground", Notification::kRequestedForeground);
}

void Activity::UnblockBackgroundUI() {
  PostNotification("BackgroundUiUnblocked", Notification::kBackgroundUiUnblocked);
}

// |operation| only labels the posted task; |notification| selects the delegate call.
void Activity::PostNotification(const char* operation, Notification notification) {
  if (!task_runner_) return;
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION(operation),
      base::BindOnce(&Activity::Notify, weak_factory_.GetWeakPtr(), notification));
}

void Activity::Notify(Notification notification) {
  // The delegate may have gone between the post and now.
  if (!delegate_) return;
  switch (notification) {
    case Notification::kDone:
      // The manager may destroy this activity inside the call, so nothing after it may touch a
      // member.
      delegate_->Done(this);
      break;
    case Notification::kRequestedForeground:
      delegate_->RequestedForeground(this);
      break;
    case Notification::kBackgroundUiUnblocked:
      delegate_->BackgroundUiUnblocked(this);
      break;
  }
}

CallActivityBase::CallActivityBase(std::string name) : Activity(std::move(name)) {}

CallActivityBase::~CallActivityBase() = default;

}  // namespace vocari_client
