// Runs one named client action outside a conversation turn, for the activity
// manager's ExecuteAction entry point (for example "alarm.STOP_ALARM" when a media
// alarm stops). It never takes the foreground: Start creates the action through the
// action processor, starts and executes it, and the activity reports done once the
// action has reported its result.
//
// The caller's done callable runs exactly once: with the action's own result, or
// with {CANCELLED, ""} when the activity is aborted before it started or is destroyed
// before the action reported. Abort of a running action interrupts it, and the
// activity ends with whatever the action then reports (normally CANCELLED); Stop
// lets the action run to its end.
//
// Owned by the activity manager; lives on the activity thread. The action processor
// is borrowed and outlives the activity. The action may report from any thread: a
// report on the activity thread is handled in place (an action that finishes inside
// Execute ends the activity within Start), one from elsewhere is posted to the
// activity thread and dropped once the activity is gone.
#ifndef INTERNAL_VOCARI_ACTIVITY_EXECUTE_ACTION_ACTIVITY_H_
#define INTERNAL_VOCARI_ACTIVITY_EXECUTE_ACTION_ACTIVITY_H_

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/action/action_result.h"
#include "internal/vocari/activity/activity.h"

namespace vocari_client {

class Action;
class ActionContext;
class ActionProcessor;

class ExecuteActionActivity : public Activity {
 public:
  static constexpr char kName[] = "ExecuteAction";

  using DoneCallable = base::OnceCallback<void(const ActionResult&)>;

  // Created on the activity thread. |context| is moved into the action when Start
  // creates it.
  ExecuteActionActivity(ActionProcessor* action_processor, std::string action_name,
                        std::unique_ptr<ActionContext> context, DoneCallable done);
  ~ExecuteActionActivity() override;

  void Start() override;
  // The action runs to its end.
  void Stop(StopReason reason) override;
  void Abort() override;

 private:
  // Where the action's completion lands on the activity thread.
  void OnActionDone(const ActionResult& result);
  // Runs the done callable unless it already ran, then reports done.
  void Finish(const ActionResult& result);

  ActionProcessor* const action_processor_;
  const std::string action_name_;
  std::unique_ptr<ActionContext> context_;
  DoneCallable done_;
  // Set by the first result; later ones are ignored.
  bool answered_ = false;
  std::unique_ptr<Action> action_;
  // The runner of the thread the activity was created on: the activity thread.
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::WeakPtrFactory<ExecuteActionActivity> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_EXECUTE_ACTION_ACTIVITY_H_
