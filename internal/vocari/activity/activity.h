// The contract between the activity manager and every activity: one unit of client
// work (a speech turn, a TTS playback, a ringing alarm, a call, ...) that competes for
// the device. The manager owns every activity, decides when it starts, which one holds
// the foreground and which one must pause or stop; the activity reports back through
// `Activity::Delegate`, which the manager implements.
//
// Threading: activities live on the activity thread. The manager never calls the
// virtual operations synchronously; it posts them to that thread bound to the
// activity's weak pointer, so a task that arrives after the activity is gone does
// nothing. The three notifications (`ReportDone`, `ReadyForForeground`,
// `UnblockBackgroundUI`) are likewise posted to the thread on which `SetDelegate` ran
// and bound to both the activity's and the delegate's weak pointers.
//
// Only the manager reads and writes the lifecycle fields (state, level, group and the
// five flags); concrete activities never touch them.
#ifndef INTERNAL_VOCARI_ACTIVITY_ACTIVITY_H_
#define INTERNAL_VOCARI_ACTIVITY_ACTIVITY_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"

namespace vocari_client {

class PowerLock;

// The lifecycle of an activity; only the activity manager changes it.
enum class ActivityState : int32_t {
  NEW = 0,                     // Queued, not yet started.
  STARTED = 1,                 // `Start` has been posted; runs in the background.
  WAITING_FOR_FOREGROUND = 2,  // Asked for the foreground and waits for it.
  FOREGROUND = 3,              // Holds the foreground (one activity at most).
  DONE = 4,                    // Finished; removed once it reaches its queue's front.
};

// Why an activity is asked to stop.
enum class StopReason : int32_t {
  BARGE_IN = 0,   // A new user-initiated turn takes over.
  PREEMPTED = 1,  // A new alarm or timer replaces a ringing one.
  OTHER = 2,      // Every other stop.
};

// Writes "BARGE_IN", "PREEMPTED" or "OTHER"; any other value writes nothing.
std::ostream& operator<<(std::ostream& out, StopReason reason);

class Activity {
 public:
  // Implemented by the activity manager; called on the activity thread only.
  class Delegate {
   public:
    virtual void RequestedForeground(Activity* activity) = 0;
    virtual void BackgroundUiUnblocked(Activity* activity) = 0;
    virtual void Done(Activity* activity) = 0;
    virtual ~Delegate() = default;
  };

  // The answer of `BecomeForeground` and `Pause`, run exactly once from any thread.
  using AnswerCallback = base::OnceCallback<void(bool)>;

  explicit Activity(std::string name);
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
  virtual ~Activity();

  // Begins the work. An activity that needs the foreground calls `ReadyForForeground`
  // from here or later.
  virtual void Start() = 0;
  // Finish as soon as possible; the activity must end with `ReportDone`.
  virtual void Stop(StopReason reason) = 0;
  // Sent to activities that must go away, started or not. Default: reports done.
  virtual void Abort();
  // Whether the activity may show or sound its UI while not foreground. Default:
  // nothing.
  virtual void SetBackgroundUiAllowed(bool allowed);
  // Another activity keeps the foreground for now. Default: nothing.
  virtual void OnForegroundDelayed();
  // The activity now holds the foreground; answers true when it took it. Default:
  // answers false at once.
  virtual void BecomeForeground(AnswerCallback done);
  // Give up the foreground to a higher-priority activity; answers true when it did,
  // false when it cannot pause now. Default: answers false at once.
  virtual void Pause(AnswerCallback done);

  std::string id() const { return id_; }
  const std::string& name() const { return name_; }

  // Stores |delegate| and the calling thread's runner, through which every
  // notification goes. Called once by the manager, on the activity thread.
  void SetDelegate(base::WeakPtr<Delegate> delegate);

  // Notifications to the delegate, posted (never called in place). Before
  // `SetDelegate` there is nobody to tell and they do nothing.
  void ReportDone();
  void ReadyForForeground();
  void UnblockBackgroundUI();

 private:
  friend class ActivityManager;
  friend class ActivityManagerTestPeer;

  enum class Notification { kDone, kRequestedForeground, kBackgroundUiUnblocked };
  void Notify(Notification notification);
  void PostNotification(const char* operation, Notification notification);

  // A random version-4 GUID; the key of the activity's TTS queue and its session.
  const std::string id_;
  ActivityState state_ = ActivityState::NEW;
  // The priority level 0-9 set by the manager; lower wins.
  int32_t priority_ = -1;
  // 0 for levels 1, 3 and 6 (one slot shared by all); 1 means no group.
  int32_t concurrency_group_ = 1;
  const std::string name_;
  bool pausing_ = false;
  bool stopping_ = false;
  bool background_ui_allowed_ = false;
  bool blocking_background_ui_ = true;
  bool foreground_delay_reported_ = false;
  base::WeakPtr<Delegate> delegate_;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  // Owned; released when the activity is destroyed. Null at level 8 and without a
  // power interface.
  std::unique_ptr<PowerLock> wake_lock_;
  base::WeakPtrFactory<Activity> weak_factory_{this};
};

// The base the manager talks to when a call ends.
class CallActivityBase : public Activity {
 public:
  explicit CallActivityBase(std::string name);
  ~CallActivityBase() override;

  // Ends the call (the activity reports done) and runs |done|.
  virtual void EndCall(base::OnceClosure done) = 0;

  base::WeakPtr<CallActivityBase> GetWeakPtr() { return call_weak_factory_.GetWeakPtr(); }

 private:
  base::WeakPtrFactory<CallActivityBase> call_weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_ACTIVITY_H_
