/*
 * Queues activities by level and gives the foreground to one of them at a time. Additions,
 * notifications and answers change the state and then call
 * `UpdateForegroundAndBackgroundActivities`, which drops finished activities, starts new ones, and
 * pauses or promotes. Operations are posted to the activities, and their answers return through
 * `OnPauseAnswer` and `OnForegroundAnswer` on the activity thread, where the state is kept without
 * a lock. Shutdown aborts every activity and ends when the queues are empty or the grace period is
 * over.
 */
#include "internal/vocari/activity/activity_manager.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "internal/sonderclient/transport/transport.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/conversation_context.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/activity/activity_factory.h"
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"
#include "internal/vocari/activity/speech/sonder_session_factory.h"
#include "internal/vocari/utils/hotword_utils.h"
#include "shared/utils/bind_to_task_runner.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace {

constexpr int32_t kNoGroup = 1;
constexpr int32_t kSharedGroup = 0;
// Home-automation requests do not compete: all of them run at once, without a lock.
constexpr int32_t kUnlimitedLevel = 8;
constexpr int32_t kUserInitiatedLevel = 1;
constexpr int32_t kVoicelessLevel = 6;

// These levels share one slot: while a level 3 activity runs, a new one at level 1 or 6 stays NEW
// until it is done.
bool InSharedGroup(int32_t level) { return level == 1 || level == 3 || level == 6; }

}  // namespace

ActivityManager::ActivityManager(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                                 PowerManager* power_manager,
                                 base::TimeDelta shutdown_grace_period)
    : task_runner_(std::move(task_runner)),
      power_manager_(power_manager),
      shutdown_grace_period_(shutdown_grace_period) {
  CHECK(task_runner_);
}

ActivityManager::~ActivityManager() {
  if (task_runner_->RunsTasksInCurrentSequence()) {
    // Nothing can wait here: the activities answer on this very thread. Whatever has
    // not reported done is destroyed with the queues.
    ShutdownOnActivityThread();
  } else if (task_runner_->PostTask(
                 FROM_HERE_WITH_EXPLICIT_FUNCTION("ShutdownOnActivityThread"),
                 // Unretained: this destructor waits until the task has run and
                 // signalled, or returns at once when the post is refused.
                 base::BindOnce(&ActivityManager::ShutdownOnActivityThread,
                                base::Unretained(this)))) {
    // Signalled by `FinishShutdown`, after the last activity is done or the grace period has
    // ended.
    shutdown_event_.Wait();
  } else {
    LOG(ERROR) << "Activity thread has stopped; destroying activities without shutdown";
  }
}

void ActivityManager::RequestedForeground(Activity* activity) {
  // Only a started activity may ask. A repeated request, or one from an activity that is in front
  // or done, is dropped.
  if (activity->state_ != ActivityState::STARTED) return;
  // Each new wait gets its own delay report, also after a pause.
  activity->foreground_delay_reported_ = false;
  activity->state_ = ActivityState::WAITING_FOR_FOREGROUND;
  LOG(INFO) << "Activity requested foreground: " << activity->name_;
  UpdateForegroundAndBackgroundActivities();
}

void ActivityManager::BackgroundUiUnblocked(Activity* activity) {
  activity->blocking_background_ui_ = false;
  LOG(INFO) << "Background UI unblocked for: " << activity->name_;
  UpdateForegroundAndBackgroundActivities();
}

void ActivityManager::Done(Activity* activity) {
  if (activity->state_ == ActivityState::DONE) return;
  LOG(INFO) << "Activity done: " << activity->name_;
  // Only marked here; the update removes it once it is at the front of its queue. That may destroy
  // |activity|, so it must not be used after the update.
  activity->state_ = ActivityState::DONE;
  if (foreground_activity_ == activity) foreground_activity_ = nullptr;
  UpdateForegroundAndBackgroundActivities();
}

void ActivityManager::AddActivity(int32_t level, std::unique_ptr<Activity> activity) {
  CHECK(activity);
  CHECK(level >= 0 && level <= kLowestLevel) << "bad activity level " << level;
  // The lock is taken when the activity is queued, not when it starts, and is held until the
  // activity is destroyed.
  if (level != kUnlimitedLevel && power_manager_) {
    activity->wake_lock_ = power_manager_->AcquireLock(activity->name_);
  }
  LOG(INFO) << "Activity added: " << activity->name_;
  // Records the current thread's runner for notifications, so adding has to happen on the activity
  // thread.
  activity->SetDelegate(weak_factory_.GetWeakPtr());
  activity->priority_ = level;
  if (InSharedGroup(level)) activity->concurrency_group_ = kSharedGroup;
  QueueAt(level).push_back(std::move(activity));
  UpdateForegroundAndBackgroundActivities();
}

// Looking at the fronts is enough, because in the levels that share a group only the front is ever
// started. A stopping activity still counts as busy until it reports done.
std::set<int32_t> ActivityManager::GetBusyConcurrencyGroups() {
  std::set<int32_t> busy;
  for (const auto& [level, queue] : activities_) {
    if (queue.empty()) continue;
    const Activity* front = queue.front().get();
    if (front->concurrency_group_ == kNoGroup) continue;
    if (front->state_ == ActivityState::STARTED ||
        front->state_ == ActivityState::WAITING_FOR_FOREGROUND ||
        front->state_ == ActivityState::FOREGROUND) {
      busy.insert(front->concurrency_group_);
    }
  }
  return busy;
}

// Goes from level 0 upwards, so the lowest number wins when several activities wait.
Activity* ActivityManager::FindActivityWaitingForForeground() {
  for (int32_t level = 0; level <= kLowestLevel; ++level) {
    ActivityQueue& queue = QueueAt(level);
    if (queue.empty()) continue;
    Activity* front = queue.front().get();
    if (front->state_ == ActivityState::WAITING_FOR_FOREGROUND && !front->stopping_) return front;
  }
  return nullptr;
}

// Brings every queue in line with the current state. It may run at any time, since each operation
// is posted only when a state or flag changes.
void ActivityManager::UpdateForegroundAndBackgroundActivities() {
  std::set<int32_t> busy = GetBusyConcurrencyGroups();
  Activity* candidate = FindActivityWaitingForForeground();
  // The foreground activity decides whether others may show UI; without one, the candidate does.
  // With neither, UI is allowed.
  bool allow = true;
  if (foreground_activity_) {
    allow = !foreground_activity_->blocking_background_ui_;
  } else if (candidate) {
    allow = !candidate->blocking_background_ui_;
  }

  bool seen = false;
  for (int32_t level = 0; level <= kLowestLevel; ++level) {
    ActivityQueue& queue = QueueAt(level);
    while (!queue.empty() && queue.front()->state_ == ActivityState::DONE) queue.pop_front();
    // With three activities queued, level 8 handles all three, any other level just the front one.
    const size_t examined = level == kUnlimitedLevel ? queue.size() : (queue.empty() ? 0 : 1);
    for (size_t i = 0; i < examined; ++i) {
      Activity* activity = queue[i].get();
      // Set before the stopping check, so an activity that was told to stop still holds shutdown
      // back until it is done.
      seen = true;
      if (activity->stopping_) continue;
      if (activity->state_ == ActivityState::NEW && !busy.count(activity->concurrency_group_)) {
        // Changed before the task runs, so another update in between cannot start the activity
        // twice.
        activity->state_ = ActivityState::STARTED;
        PostToActivity(activity, "Start", base::BindOnce(&Activity::Start,
                                                         activity->weak_factory_.GetWeakPtr()));
        // Takes the slot for the rest of this pass: with new activities at levels 1 and 6, level 1
        // starts and level 6 waits.
        if (activity->concurrency_group_ != kNoGroup) busy.insert(activity->concurrency_group_);
      }
      if (activity->background_ui_allowed_ != allow) {
        activity->background_ui_allowed_ = allow;
        PostToActivity(activity, "SetBackgroundUiAllowed",
                       base::BindOnce(&Activity::SetBackgroundUiAllowed,
                                      activity->weak_factory_.GetWeakPtr(), allow));
      }
    }
  }

  if (candidate) {
    if (foreground_activity_) {
      Activity* foreground = foreground_activity_;
      // Only a strictly lower number preempts: level 2 pauses level 5, but an equal level waits.
      // `pausing_` prevents a second request while the first is unanswered.
      if (candidate->priority_ < foreground->priority_ && !foreground->pausing_ &&
          !foreground->stopping_) {
        LOG(INFO) << "Pausing " << foreground->name_ << " due to " << candidate->name_;
        foreground->pausing_ = true;
        // The answer may come from any thread and is brought back to the activity thread. The weak
        // pointers drop it when the manager or the activity is gone.
        PostToActivity(
            foreground, "Pause",
            base::BindOnce(&Activity::Pause, foreground->weak_factory_.GetWeakPtr(),
                           BindToTaskRunner(task_runner_,
                                            base::BindOnce(&ActivityManager::OnPauseAnswer,
                                                           weak_factory_.GetWeakPtr(),
                                                           foreground->weak_factory_.GetWeakPtr()))));
      }
      SendDelayedForegroundToActivities();
    } else {
      LOG(INFO) << "Activity becoming foreground: " << candidate->name_;
      // The foreground is given before the activity answers, so nobody else can be promoted
      // meanwhile. `ActivityBecameForeground` takes it back on a refusal.
      candidate->state_ = ActivityState::FOREGROUND;
      foreground_activity_ = candidate;
      PostToActivity(
          candidate, "BecomeForeground",
          base::BindOnce(&Activity::BecomeForeground, candidate->weak_factory_.GetWeakPtr(),
                         BindToTaskRunner(task_runner_,
                                          base::BindOnce(&ActivityManager::OnForegroundAnswer,
                                                         weak_factory_.GetWeakPtr(),
                                                         candidate->weak_factory_.GetWeakPtr()))));
      // Deals with others still waiting, which are told of the delay or cause a pause. The
      // recursion ends because `foreground_activity_` is now set.
      UpdateForegroundAndBackgroundActivities();
    }
    return;
  }
  if (!seen && shutting_down_) FinishShutdown();
}

void ActivityManager::SendDelayedForegroundToActivities() {
  for (int32_t level = 0; level <= kLowestLevel; ++level) {
    ActivityQueue& queue = QueueAt(level);
    if (queue.empty()) continue;
    Activity* front = queue.front().get();
    if (front->state_ != ActivityState::WAITING_FOR_FOREGROUND || front->foreground_delay_reported_) {
      continue;
    }
    front->foreground_delay_reported_ = true;
    PostToActivity(front, "OnForegroundDelayed",
                   base::BindOnce(&Activity::OnForegroundDelayed, front->weak_factory_.GetWeakPtr()));
  }
}

void ActivityManager::AbortActivity(Activity* activity) {
  if (activity->state_ == ActivityState::DONE || activity->stopping_) return;
  PostToActivity(activity, "Abort",
                 base::BindOnce(&Activity::Abort, activity->weak_factory_.GetWeakPtr()));
  // Keeps the update from starting an activity that is still NEW. It stays queued until it reports
  // done.
  activity->stopping_ = true;
}

// Leaves a NEW activity alone, unlike `AbortActivity`, so it keeps its place in the queue and can
// start later.
void ActivityManager::StopActivityIfRunning(Activity* activity, StopReason reason) {
  if (activity->state_ == ActivityState::NEW || activity->state_ == ActivityState::DONE ||
      activity->stopping_) {
    return;
  }
  PostToActivity(activity, "Stop",
                 base::BindOnce(&Activity::Stop, activity->weak_factory_.GetWeakPtr(), reason));
  activity->stopping_ = true;
}

void ActivityManager::StopAllActivitiesAtLevel(int32_t level, StopReason reason) {
  for (const auto& activity : QueueAt(level)) {
    if (activity->state_ == ActivityState::NEW) {
      AbortActivity(activity.get());
    } else {
      StopActivityIfRunning(activity.get(), reason);
    }
  }
}

// The old turns are stopped before the new one is queued, or it would be aborted with them. It
// starts only when the shared slot is free, that is, after the stopped activity has reported done.
// A voiceless activity that has not started is kept for later.
void ActivityManager::AddUserInitiatedActivity(std::unique_ptr<Activity> activity) {
  StopAllActivitiesAtLevel(kUserInitiatedLevel, StopReason::BARGE_IN);
  ActivityQueue& voiceless = QueueAt(kVoicelessLevel);
  if (!voiceless.empty()) StopActivityIfRunning(voiceless.front().get(), StopReason::BARGE_IN);
  AddActivity(kUserInitiatedLevel, std::move(activity));
}

void ActivityManager::ActivityPaused(Activity* activity, bool ok) {
  // A late answer must not revive a finished activity.
  if (activity->state_ == ActivityState::DONE) return;
  if (!ok) {
    LOG(WARNING) << "Failed to pause activity: " << activity->name_;
    return;
  }
  if (activity->stopping_) {
    LOG(INFO) << "Ignoring activity pause callback since it's shutting down: " << activity->name_;
    return;
  }
  // Back to running in the background; it has to request the foreground again to return.
  activity->state_ = ActivityState::STARTED;
  activity->pausing_ = false;
  // UI permission is withdrawn at once. The update below may grant it again, depending on who is
  // in front next.
  if (activity->background_ui_allowed_) {
    activity->background_ui_allowed_ = false;
    PostToActivity(activity, "SetBackgroundUiAllowed",
                   base::BindOnce(&Activity::SetBackgroundUiAllowed,
                                  activity->weak_factory_.GetWeakPtr(), false));
  }
  if (foreground_activity_ == activity) foreground_activity_ = nullptr;
  LOG(INFO) << "Activity now paused: " << activity->name_;
  UpdateForegroundAndBackgroundActivities();
}

// Success needs no change, because the state was already set when the request was posted.
void ActivityManager::ActivityBecameForeground(Activity* activity, bool ok) {
  if (ok) {
    LOG(INFO) << "Activity now foreground: " << activity->name_;
    return;
  }
  LOG(WARNING) << "Failed to become foreground: " << activity->name_;
  // A late refusal must neither revive a finished activity nor take the foreground
  // from another one.
  if (activity->state_ == ActivityState::DONE) return;
  activity->state_ = ActivityState::STARTED;
  if (foreground_activity_ == activity) foreground_activity_ = nullptr;
  UpdateForegroundAndBackgroundActivities();
}

void ActivityManager::OnPauseAnswer(base::WeakPtr<Activity> activity, bool ok) {
  if (activity) ActivityPaused(activity.get(), ok);
}

void ActivityManager::OnForegroundAnswer(base::WeakPtr<Activity> activity, bool ok) {
  if (activity) ActivityBecameForeground(activity.get(), ok);
}

void ActivityManager::ShutdownOnActivityThread() {
  // Set before the update at the end, which finishes shutdown only when it sees this flag and no
  // activity left.
  shutting_down_ = true;
  for (auto& [level, queue] : activities_) {
    for (auto& activity : queue) AbortActivity(activity.get());
  }
  // An activity that never reports done would otherwise hold shutdown forever.
  task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("OnShutdownGracePeriodEnded"),
      base::BindOnce(&ActivityManager::OnShutdownGracePeriodEnded, weak_factory_.GetWeakPtr()),
      shutdown_grace_period_);
  // Must stay last. With empty queues it signals at once, and a destructor waiting on another
  // thread may then free this object.
  UpdateForegroundAndBackgroundActivities();
}

void ActivityManager::OnShutdownGracePeriodEnded() {
  for (auto& [level, queue] : activities_) {
    for (auto& activity : queue) {
      if (activity->state_ != ActivityState::DONE) {
        LOG(ERROR) << "Activity did not finish before shutdown: " << activity->name_;
      }
    }
  }
  // Cleared before the queues, so it never points to a destroyed activity.
  foreground_activity_ = nullptr;
  for (auto& [level, queue] : activities_) queue.clear();
  FinishShutdown();
}

void ActivityManager::FinishShutdown() {
  // Re-posted operations and late answers are dropped from here on.
  weak_factory_.InvalidateWeakPtrs();
  // The last step, because the waiting destructor can go on as soon as the event is signalled.
  shutdown_event_.Signal();
}

// Posting instead of calling keeps an activity from re-entering the manager and changing a queue
// while a loop walks it.
void ActivityManager::PostToActivity(Activity* /*activity*/, const char* name,
                                     base::OnceClosure task) {
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(name), std::move(task));
}

}  // namespace vocari_client
