#include "internal/vocari/activity/execute_action_activity.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/config/action_context.h"

namespace vocari_client {
namespace {

// Hands an action's report to the activity on its own thread: in place when the
// report comes on that thread, posted otherwise. Either way a report that arrives
// after the activity is gone is dropped by the weak pointer, which is only ever
// dereferenced on the activity thread.
void DeliverActionResult(const base::scoped_refptr<base::SequencedTaskRunner>& task_runner,
                         base::OnceCallback<void(const ActionResult&)> deliver,
                         const ActionResult& result) {
  if (task_runner->RunsTasksInCurrentSequence()) {
    std::move(deliver).Run(result);
    return;
  }
  task_runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnActionDone"),
                        base::BindOnce(std::move(deliver), result));
}

}  // namespace

ExecuteActionActivity::ExecuteActionActivity(ActionProcessor* action_processor,
                                             std::string action_name,
                                             std::unique_ptr<ActionContext> context,
                                             DoneCallable done)
    : Activity(kName),
      action_processor_(action_processor),
      action_name_(std::move(action_name)),
      context_(std::move(context)),
      done_(std::move(done)),
      task_runner_(base::SequencedTaskRunnerHandle::Get()) {}

ExecuteActionActivity::~ExecuteActionActivity() {
  // Reports from the action, now or later, must find nobody.
  weak_factory_.InvalidateWeakPtrs();
  // Destroyed before the action reported (a shutdown that stopped waiting): the
  // caller still gets its one answer.
  if (!answered_ && done_) std::move(done_).Run(ActionResult{CANCELLED, ""});
  // The action goes without Finish or Interrupt.
  action_.reset();
}

void ExecuteActionActivity::Start() {
  action_ = action_processor_->CreateAction(action_name_, std::move(context_));
  action_->Start();
  action_->Execute(base::BindRepeating(
      [](const base::scoped_refptr<base::SequencedTaskRunner>& task_runner,
         const base::WeakPtr<ExecuteActionActivity>& activity, const ActionResult& result) {
        DeliverActionResult(task_runner,
                            base::BindOnce(&ExecuteActionActivity::OnActionDone, activity),
                            result);
      },
      task_runner_, weak_factory_.GetWeakPtr()));
}

void ExecuteActionActivity::Stop(StopReason /*reason*/) {}

void ExecuteActionActivity::Abort() {
  if (!action_) {
    Finish(ActionResult{CANCELLED, ""});
    return;
  }
  // A running action is asked to report; the activity ends with that report. One
  // that already reported has nothing left to stop.
  if (!answered_) action_->Interrupt();
}

void ExecuteActionActivity::OnActionDone(const ActionResult& result) { Finish(result); }

void ExecuteActionActivity::Finish(const ActionResult& result) {
  // A second report from the same action is ignored.
  if (answered_) return;
  answered_ = true;
  if (done_) std::move(done_).Run(result);
  ReportDone();
}

}  // namespace vocari_client
