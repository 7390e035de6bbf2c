// Adapts a module's asynchronous HandleAction to the Action interface. Start hands
// the operation to the module; the module reports once, from any thread, through
// the done callable, and the report reaches the action on the thread that created
// it. Execute before the report waits for it; Execute after it answers at once.
//
// Made only by the action processor and owned by the action queue. Lives on the
// thread that created it. The callables given to the module refer to it weakly: a
// report that arrives after the action is gone is dropped.
#ifndef INTERNAL_VOCARI_ACTION_LEGACY_ACTION_H_
#define INTERNAL_VOCARI_ACTION_LEGACY_ACTION_H_

#include <memory>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "internal/vocari/action/action.h"

namespace base {
class SequencedTaskRunner;
}  // namespace base

namespace vocari_client {

class LegacyAction : public Action {
 public:
  // |module| must outlive the action.
  LegacyAction(ActionModule* module,
               std::string action_name,
               std::unique_ptr<ActionContext> context,
               bool has_tts);
  ~LegacyAction() override;

  void Execute(ActionDoneCallback done) override;
  void Start() override;
  void Interrupt() override;

 private:
  enum class State { kWaiting, kDone };

  // The callables handed to the module: they run the member at once on the
  // action's sequence (when it still exists) and post it there otherwise.
  static void RelayReadyForTts(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                               base::WeakPtr<LegacyAction> action);
  static void RelayDone(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                        base::WeakPtr<LegacyAction> action,
                        const ActionResult& result);

  void OnReadyForTts();
  void OnDone(const ActionResult& result);

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  State state_ = State::kWaiting;
  ActionDoneCallback done_;
  ActionResult result_;
  ActionModule* const module_;
  const std::string action_name_;
  std::unique_ptr<ActionContext> context_;
  const bool has_tts_;
  std::unique_ptr<LegacyActionHandle> handle_;
  base::WeakPtrFactory<LegacyAction> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_LEGACY_ACTION_H_
