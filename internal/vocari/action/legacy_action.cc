/*
 * Bridges an action to a module whose report may come early, late or from another thread. Start
 * passes two relay callables into HandleAction, and RelayDone brings the result to OnDone on
 * task_runner_. Whichever of OnDone and Execute comes second delivers the result: state_ and
 * result_ hold an early report, done_ holds an early Execute.
 */
#include "internal/vocari/action/legacy_action.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/config/action_context.h"

namespace vocari_client {

LegacyAction::LegacyAction(ActionModule* module,
                           std::string action_name,
                           std::unique_ptr<ActionContext> context,
                           bool has_tts)
    : task_runner_(base::SequencedTaskRunner::GetCurrentDefault()),
      module_(module),
      action_name_(std::move(action_name)),
      context_(std::move(context)),
      has_tts_(has_tts) {}

LegacyAction::~LegacyAction() {
  // Reports from here on are dropped; the module's deferred work goes before the
  // context it may still read.
  weak_factory_.InvalidateWeakPtrs();
  handle_.reset();
}

// static
void LegacyAction::RelayReadyForTts(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                                    base::WeakPtr<LegacyAction> action) {
  if (!task_runner->RunsTasksInCurrentSequence()) {
    // The weak pointer is only carried here, not tested; it may be dereferenced on the action's
    // sequence alone, and a task bound to a dead one does nothing.
    task_runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnReadyForTts"),
                          base::BindOnce(&LegacyAction::OnReadyForTts, std::move(action)));
    return;
  }
  if (action)
    action->OnReadyForTts();
}

// static
void LegacyAction::RelayDone(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                             base::WeakPtr<LegacyAction> action,
                             const ActionResult& result) {
  if (!task_runner->RunsTasksInCurrentSequence()) {
    // The task owns a copy of |result|, since the module's reference need not outlive this call.
    task_runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnDone"),
                          base::BindOnce(&LegacyAction::OnDone, std::move(action), result));
    return;
  }
  if (action)
    action->OnDone(result);
}

void LegacyAction::Start() {
  // The module may report inside this call, before handle_ is assigned; NotificationModule does so
  // and returns null.
  handle_ = module_->HandleAction(
      action_name_, *context_, has_tts_,
      base::BindRepeating(&LegacyAction::RelayReadyForTts, task_runner_,
                          weak_factory_.GetWeakPtr()),
      base::BindRepeating(&LegacyAction::RelayDone, task_runner_, weak_factory_.GetWeakPtr()));
}

void LegacyAction::OnReadyForTts() {
  // Nothing waits for it here: the TTS queue itself tells when playback may start.
}

void LegacyAction::OnDone(const ActionResult& result) {
  state_ = State::kDone;
  if (done_) {
    done_.Run(result);
    return;
  }
  result_ = result;
}

void LegacyAction::Execute(ActionDoneCallback done) {
  if (state_ == State::kDone) {
    done.Run(result_);
    return;
  }
  // Stored before Run, which may report at once; OnDone must then find done_ set.
  done_ = std::move(done);
  if (handle_)
    handle_->Run();
}

void LegacyAction::Interrupt() {
  // Only passed on: state_ and done_ stay, so a later report is still delivered.
  if (handle_)
    handle_->Interrupt();
}

}  // namespace vocari_client
