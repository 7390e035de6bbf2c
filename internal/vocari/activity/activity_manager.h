// Owns every activity, queues them by priority level (0 wins, 9 loses), starts them,
// hands the foreground to the best waiting one and pauses or stops the others.
//
// Levels and what they hold:
//   0 speaker-id enrollment   1 speech turns, user-initiated voiceless requests
//   2 TTS playback            3 voiceless ring-info during a call
//   4 call                    5 action run
//   6 other voiceless         7 alarm and timer ringing
//   8 home automation         9 settings-UI and zero-state requests
// Levels 1, 3 and 6 share one slot (concurrency group 0): while the front activity
// of one of them runs, no other of them starts. Only the front activity of a level
// starts, except at level 8 where every queued activity starts at once. Every activity
// except those of level 8 holds a wake lock named after it while it exists.
//
// Threading: all state lives on the activity thread, whose runner is given to the
// constructor; every operation runs there and nothing is locked. Answers of
// `BecomeForeground` and `Pause` may arrive on any thread and are posted back.
//
// Destruction may happen on any thread. Every activity is aborted; the destructor on
// another thread waits until they have all reported done, or until the shutdown
// grace period has passed, after which the stragglers are logged and destroyed.
#ifndef INTERNAL_VOCARI_ACTIVITY_ACTIVITY_MANAGER_H_
#define INTERNAL_VOCARI_ACTIVITY_ACTIVITY_MANAGER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "internal/vocari/activity/activity.h"

namespace vocari_client {

class PowerManager;

class ActivityManager : public Activity::Delegate {
 public:
  static constexpr int32_t kLowestLevel = 9;
  // How long shutdown waits for aborted activities to report done.
  static constexpr base::TimeDelta kDefaultShutdownGracePeriod = base::TimeDelta::FromSeconds(5);

  // |task_runner| is the activity thread's. |power_manager| is borrowed and must
  // outlive the manager.
  ActivityManager(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                  PowerManager* power_manager,
                  base::TimeDelta shutdown_grace_period = kDefaultShutdownGracePeriod);
  ActivityManager(const ActivityManager&) = delete;
  ActivityManager& operator=(const ActivityManager&) = delete;
  ~ActivityManager() override;

  // Activity::Delegate, on the activity thread.
  void RequestedForeground(Activity* activity) override;
  void BackgroundUiUnblocked(Activity* activity) override;
  void Done(Activity* activity) override;

 private:
  friend class ActivityManagerTestPeer;

  using ActivityQueue = std::deque<std::unique_ptr<Activity>>;

  void AddActivity(int32_t level, std::unique_ptr<Activity> activity);
  void UpdateForegroundAndBackgroundActivities();
  std::set<int32_t> GetBusyConcurrencyGroups();
  Activity* FindActivityWaitingForForeground();
  void SendDelayedForegroundToActivities();
  void AbortActivity(Activity* activity);
  void StopActivityIfRunning(Activity* activity, StopReason reason);
  void StopAllActivitiesAtLevel(int32_t level, StopReason reason);
  void AddUserInitiatedActivity(std::unique_ptr<Activity> activity);
  void ActivityPaused(Activity* activity, bool ok);
  void ActivityBecameForeground(Activity* activity, bool ok);
  void ShutdownOnActivityThread();

  // Answers carry the activity's weak pointer: one for an activity already removed
  // is dropped without touching it.
  void OnPauseAnswer(base::WeakPtr<Activity> activity, bool ok);
  void OnForegroundAnswer(base::WeakPtr<Activity> activity, bool ok);
  // Ends a shutdown whose activities did not all report done in time.
  void OnShutdownGracePeriodEnded();
  void FinishShutdown();

  // Posts operation |name| of |activity| to the activity thread.
  void PostToActivity(Activity* activity, const char* name, base::OnceClosure task);
  ActivityQueue& QueueAt(int32_t level) { return activities_[level]; }

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  PowerManager* const power_manager_;
  const base::TimeDelta shutdown_grace_period_;
  Activity* foreground_activity_ = nullptr;
  std::map<int32_t, ActivityQueue> activities_;
  bool shutting_down_ = false;
  base::WaitableEvent shutdown_event_;
  base::WeakPtrFactory<ActivityManager> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_ACTIVITY_MANAGER_H_
