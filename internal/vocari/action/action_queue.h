// Executes the actions of one service response in the order and with the
// parallelism its execution plan prescribes: basic blocks run their actions one
// after the other, instructions start blocks, wait for them and finish. Without a
// plan every action runs in delta order. Interrupts stop the running action and skip
// pending ones according to each action's InterruptPolicy.
//
// Reference-counted. Lives on the thread that created it ("ActivityThread"); every
// call but the actions' reports happens there, and reports from any thread are
// re-posted. Instruction steps keep the queue alive while pending; action execution,
// reports and interrupts hold it only weakly, so a report that arrives after the
// queue was released is dropped and an action that never reports keeps nothing
// alive.
#ifndef INTERNAL_VOCARI_ACTION_ACTION_QUEUE_H_
#define INTERNAL_VOCARI_ACTION_ACTION_QUEUE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "internal/vocari/action/action.h"
#include "shared/proto/execution_plan.pb.h"
#include "shared/proto/mic_args.pb.h"

namespace base {
class SequencedTaskRunner;
}  // namespace base

namespace vocari {
namespace api {
class ConversationDelta;
}  // namespace api
}  // namespace vocari

namespace vocari_client {

enum InterruptPolicy : int32_t {
  RUN_TO_COMPLETION = 0,
  INTERRUPT_IF_RUNNING = 1,
  INTERRUPT_OR_SKIP = 2,
};

enum class QueuedActionState {
  NEW = 0,
  STARTED = 1,
  EXECUTING = 2,
  DONE = 3,
  SKIPPED = 4,
  FINISHED = 5,
};

struct QueuedAction {
  int32_t interaction_id = 0;
  std::string action_name;
  std::unique_ptr<Action> action;
  int32_t policy = RUN_TO_COMPLETION;
  QueuedActionState state = QueuedActionState::NEW;
  ActionResult result{CANCELLED, ""};
};

struct BlockState {
  std::vector<QueuedAction> actions;
  // Index of the action being executed or to execute next.
  size_t next_index = 0;
  // Set when an instruction started the block.
  bool started = false;
};

class ActionQueue : public base::RefCountedThreadSafe<ActionQueue> {
 public:
  // Gets every action's result, in block order.
  using CompletionCallback = base::OnceCallback<void(const std::vector<ActionResult>&)>;

  // The plan of |delta| (or the default plan), normalized.
  static base::scoped_refptr<ActionQueue> Create(const vocari::api::ConversationDelta& delta);

  ActionQueue(const ActionQueue&) = delete;
  ActionQueue& operator=(const ActionQueue&) = delete;

  // Queues |action| in the first block listing |interaction_id|; without one logs
  // "Interaction <id> has no BasicBlock." and drops it.
  virtual void AddAction(int32_t interaction_id,
                         const std::string& action_name,
                         std::unique_ptr<Action> action,
                         int32_t policy);
  // Starts every action, then runs the plan; |done| gets every result at the end.
  // Returns before any action executes.
  virtual void Start(CompletionCallback done);
  virtual void Interrupt();
  virtual std::string ToString() const;

 protected:
  friend class base::RefCountedThreadSafe<ActionQueue>;
  explicit ActionQueue(vocari::api::execution::ExecutionPlan plan);
  virtual ~ActionQueue();

 private:
  void HandleInstruction();
  void Advance(const char* from);
  void StartBlock(int32_t block_id);
  void WaitFor(const std::set<int32_t>& blocks);
  void OnBlockDone(int32_t block_id);
  void AdvanceInstructionIfReady();
  void ExecuteNext(int32_t block_id);
  void ExecuteAction(int32_t block_id, size_t index);
  void OnActionResult(int32_t block_id, size_t index, const ActionResult& result);
  void InterruptAction(int32_t block_id, size_t index);
  void FinishAll();

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  CompletionCallback done_;
  bool finished_ = false;
  size_t instruction_index_ = 0;
  const vocari::api::execution::ExecutionPlan plan_;
  std::map<int32_t, std::unique_ptr<BlockState>> blocks_;
  std::set<int32_t> done_blocks_;
  std::set<int32_t> wait_blocks_;
  base::WeakPtrFactory<ActionQueue> weak_factory_{this};
};

// The mic behaviour of the first "mic.UPDATE" operation whose arguments read, walking
// the delta's interactions while each carries a client operation; null otherwise.
std::unique_ptr<vocari::api::client_op::MicBehaviorArgs> GetMicBehaviorArgs(
    const vocari::api::ConversationDelta& delta);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_ACTION_QUEUE_H_
