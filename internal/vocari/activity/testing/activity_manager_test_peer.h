// Test access to the activity manager's private operations and to the activities'
// lifecycle fields, so tests drive the real scheduling core directly. Use on the
// activity thread only, like the manager itself.
#ifndef INTERNAL_VOCARI_ACTIVITY_TESTING_ACTIVITY_MANAGER_TEST_PEER_H_
#define INTERNAL_VOCARI_ACTIVITY_TESTING_ACTIVITY_MANAGER_TEST_PEER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "internal/vocari/activity/activity.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/utils/hotword_utils.h"

namespace vocari_client {

class ActivityManagerTestPeer {
 public:
  explicit ActivityManagerTestPeer(ActivityManager* manager) : manager_(manager) {}
  void Add(int32_t level, std::unique_ptr<Activity> a) { manager_->AddActivity(level, std::move(a)); }
  void AddUserInitiated(std::unique_ptr<Activity> a) {
    manager_->AddUserInitiatedActivity(std::move(a));
  }
  void Pass() { manager_->UpdateForegroundAndBackgroundActivities(); }
  void Stop(Activity* a, StopReason r) { manager_->StopActivityIfRunning(a, r); }
  void Abort(Activity* a) { manager_->AbortActivity(a); }
  void StopLevel(int32_t level, StopReason r) { manager_->StopAllActivitiesAtLevel(level, r); }
  void Shutdown() { manager_->ShutdownOnActivityThread(); }
  void Paused(Activity* a, bool ok) { manager_->ActivityPaused(a, ok); }
  void BecameForeground(Activity* a, bool ok) { manager_->ActivityBecameForeground(a, ok); }
  bool ShutdownSignalled() { return manager_->shutdown_event_.IsSignaled(); }
  size_t QueueSize(int32_t level) { return manager_->activities_[level].size(); }
  Activity* foreground() { return manager_->foreground_activity_; }
  static ActivityState State(const Activity* a) { return a->state_; }
  // Replaces the hotword-model reader before the first `Reconfigure` runs.
  void SetHotwordUtils(std::unique_ptr<vocari::HotwordUtils> utils) {
    manager_->hotword_utils_ = std::move(utils);
  }
  static void ResetDroppedAudioCounter() { ActivityManager::dropped_audio_log_counter_ = 0; }

 private:
  ActivityManager* manager_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_TESTING_ACTIVITY_MANAGER_TEST_PEER_H_
