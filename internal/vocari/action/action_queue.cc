/*
 * Runs the actions of one conversation delta according to an execution plan built from it. The
 * plan's instructions start blocks, wait for blocks or wait for everything started; actions within
 * a block run one after another, while started blocks progress independently. Actions have to be
 * added before Start, which starts them all and handles the first instruction. From there each
 * step is a task posted to one sequenced runner, and action results are posted back to it, so
 * block state and the instruction index change there without locks. A separate helper extracts
 * microphone arguments from a delta.
 */
#include "internal/vocari/action/action_queue.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/execution_plan_util.h"
#include "shared/proto/typed_value.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {

namespace {

using vocari::api::execution::ExecInstruction;
using vocari::api::execution::ExecutionPlan;

const char* OpcodeName(int opcode) {
  switch (opcode) {
    case ExecInstruction::START_BLOCKS:
      return "START_BLOCKS";
    case ExecInstruction::JOIN_BLOCKS:
      return "JOIN_BLOCKS";
    case ExecInstruction::FINISH:
      return "FINISH";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

// static
base::scoped_refptr<ActionQueue> ActionQueue::Create(const vocari::api::ConversationDelta& delta) {
  ExecutionPlan plan;
  vocari::BuildExecutionPlan(delta, &plan);
  return base::WrapRefCounted(new ActionQueue(std::move(plan)));
}

// Captures the runner of the constructing sequence, so construction needs a current default task
// runner.
ActionQueue::ActionQueue(ExecutionPlan plan)
    : task_runner_(base::SequencedTaskRunner::GetCurrentDefault()), plan_(std::move(plan)) {
  // One state per distinct id; a later block with the same id replaces the earlier.
  for (const auto& block : plan_.basic_blocks())
    blocks_[block.block_id()] = std::make_unique<BlockState>();
}

ActionQueue::~ActionQueue() = default;

// Files the action under the first block that lists its interaction id and takes ownership. An id
// found in no block is logged and the action is destroyed on return, so it never starts and
// contributes no result.
void ActionQueue::AddAction(int32_t interaction_id,
                            const std::string& action_name,
                            std::unique_ptr<Action> action,
                            int32_t policy) {
  for (const auto& block : plan_.basic_blocks()) {
    for (int32_t id : block.interaction_ids()) {
      if (id != interaction_id)
        continue;
      QueuedAction queued;
      queued.interaction_id = interaction_id;
      queued.action_name = action_name;
      queued.action = std::move(action);
      queued.policy = policy;
      blocks_[block.block_id()]->actions.push_back(std::move(queued));
      return;
    }
  }
  LOG(ERROR) << "Interaction " << interaction_id << " has no BasicBlock.";
}

// Starts every action, even those in blocks the plan may never start. The callback is stored first
// because an empty plan reaches FinishAll inside this call, running it before Start returns.
void ActionQueue::Start(CompletionCallback done) {
  done_ = std::move(done);
  for (auto& [id, block] : blocks_) {
    for (QueuedAction& queued : block->actions) {
      queued.state = QueuedActionState::STARTED;
      queued.action->Start();
    }
  }
  HandleInstruction();
}

void ActionQueue::HandleInstruction() {
  if (finished_)
    return;
  // Running off the end of the plan is what completes the queue. FINISH only waits, then advances
  // like a join.
  if (instruction_index_ >= static_cast<size_t>(plan_.instructions_size())) {
    FinishAll();
    return;
  }
  const ExecInstruction& instruction = plan_.instructions(static_cast<int>(instruction_index_));
  switch (instruction.opcode()) {
    case ExecInstruction::START_BLOCKS:
      for (int32_t id : instruction.block_ids())
        StartBlock(id);
      break;
    case ExecInstruction::JOIN_BLOCKS: {
      // The set drops repeated ids. A join does not advance here; WaitFor takes over that duty.
      std::set<int32_t> listed(instruction.block_ids().begin(), instruction.block_ids().end());
      WaitFor(listed);
      return;
    }
    case ExecInstruction::FINISH: {
      std::set<int32_t> pending;
      for (const auto& [id, block] : blocks_) {
        if (!done_blocks_.count(id))
          pending.insert(id);
      }
      WaitFor(pending);
      return;
    }
    default:
      LOG(WARNING) << "Skipping unimplemented opcode: " << static_cast<int>(instruction.opcode());
      break;
  }
  Advance("HandleInstruction");
}

// The posted task holds a strong reference, so the queue stays alive between instructions even if
// its owner lets go. While waiting for a block no such task exists, and the action callbacks hold
// only weak pointers.
void ActionQueue::Advance(const char* from) {
  ++instruction_index_;
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(from),
                         base::BindOnce(&ActionQueue::HandleInstruction, base::WrapRefCounted(this)));
}

void ActionQueue::StartBlock(int32_t block_id) {
  BlockState* block = blocks_[block_id].get();
  block->started = true;
  ExecuteNext(block_id);
}

void ActionQueue::WaitFor(const std::set<int32_t>& blocks) {
  // The plan is service input: a wait on a block no instruction started so far would
  // never end, so such a block is left out of the wait.
  wait_blocks_.clear();
  for (int32_t id : blocks) {
    auto it = blocks_.find(id);
    if (it == blocks_.end() || !it->second->started) {
      LOG(WARNING) << "Not waiting for block " << id << ": it was never started.";
      continue;
    }
    wait_blocks_.insert(id);
  }
  // An empty set means "no wait in progress" to AdvanceInstructionIfReady, which would return
  // without moving on, so the plan has to be advanced directly here.
  if (wait_blocks_.empty()) {
    Advance("HandleInstruction");
    return;
  }
  AdvanceInstructionIfReady();
}

void ActionQueue::OnBlockDone(int32_t block_id) {
  done_blocks_.insert(block_id);
  AdvanceInstructionIfReady();
}

// Called when a wait begins and whenever a block completes. For a join on 1 and 2, block 1
// completing returns early because 2 is not done; block 2 completing then advances. Blocks that
// completed before the join count too, since done_blocks_ keeps them.
void ActionQueue::AdvanceInstructionIfReady() {
  if (wait_blocks_.empty())
    return;
  for (int32_t id : wait_blocks_) {
    if (!done_blocks_.count(id))
      return;
  }
  // Cleared before advancing so that a block completing later cannot advance the plan a second
  // time for the same wait.
  wait_blocks_.clear();
  Advance("AdvanceInstructionIfReady");
}

// Skipped actions are passed over with a CANCELLED result. Otherwise next_index stays on the
// executing action until its result arrives, which OnActionResult and Interrupt rely on. An empty
// or fully skipped block completes immediately.
void ActionQueue::ExecuteNext(int32_t block_id) {
  BlockState* block = blocks_[block_id].get();
  while (block->next_index < block->actions.size()) {
    QueuedAction& queued = block->actions[block->next_index];
    if (queued.state != QueuedActionState::SKIPPED) {
      queued.state = QueuedActionState::EXECUTING;
      task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("ExecuteNext"),
                             base::BindOnce(&ActionQueue::ExecuteAction, weak_factory_.GetWeakPtr(),
                                            block_id, block->next_index));
      return;
    }
    queued.result = ActionResult{CANCELLED, ""};
    ++block->next_index;
  }
  OnBlockDone(block_id);
}

void ActionQueue::ExecuteAction(int32_t block_id, size_t index) {
  QueuedAction& queued = blocks_[block_id]->actions[index];
  base::WeakPtr<ActionQueue> weak = weak_factory_.GetWeakPtr();
  base::scoped_refptr<base::SequencedTaskRunner> runner = task_runner_;
  // May run on any thread, any number of times; holds the queue only weakly.
  ActionDoneCallback done = base::BindRepeating(
      [](base::scoped_refptr<base::SequencedTaskRunner> runner, base::WeakPtr<ActionQueue> queue,
         int32_t block_id, size_t index, const ActionResult& result) {
        runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnActionExecuteDone"),
                         base::BindOnce(&ActionQueue::OnActionResult, queue, block_id, index,
                                        result));
      },
      runner, weak, block_id, index);
  queued.action->Execute(std::move(done));
}

void ActionQueue::OnActionResult(int32_t block_id, size_t index, const ActionResult& result) {
  if (finished_)
    return;
  BlockState* block = blocks_[block_id].get();
  QueuedAction& queued = block->actions[index];
  // An accepted result moves next_index on, so a repeat no longer matches: if action 0 reports
  // twice, the second report finds next_index at 1 or more and is dropped.
  if (index != block->next_index) {
    LOG(WARNING) << "Action " << queued.action_name << " called on_done more than once.";
    return;
  }
  // A failure is only logged and recorded; the block still goes on to its next action. The message
  // text is logged only when PII logging is enabled.
  if (result.status != OK && result.status != IGNORE) {
    LOG(ERROR) << "Failed to execute " << queued.action_name
               << " with status: " << ActionStatusToString(result.status);
    if (!result.message.empty() && vocari::IsPiiLoggingEnabled())
      LOG(ERROR) << "Error message: " << result.message;
  }
  queued.result = result;
  queued.state = QueuedActionState::DONE;
  ++block->next_index;
  ExecuteNext(block_id);
}

// Waiting actions with INTERRUPT_OR_SKIP are marked here and passed over once ExecuteNext reaches
// them. Waiting actions with INTERRUPT_IF_RUNNING are left to run later.
void ActionQueue::Interrupt() {
  for (auto& [id, block] : blocks_) {
    for (QueuedAction& queued : block->actions) {
      if (queued.policy == INTERRUPT_OR_SKIP && queued.state == QueuedActionState::STARTED)
        queued.state = QueuedActionState::SKIPPED;
    }
    if (block->next_index >= block->actions.size())
      continue;
    const QueuedAction& current = block->actions[block->next_index];
    if (current.state == QueuedActionState::EXECUTING &&
        (current.policy == INTERRUPT_IF_RUNNING || current.policy == INTERRUPT_OR_SKIP)) {
      // Posted because EXECUTING is set before Execute is called; on the same runner, the
      // interrupt lands after the pending ExecuteAction. The index is bound now, so if the block
      // moves on meanwhile, its next action is not hit.
      task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("Interrupt"),
                             base::BindOnce(&ActionQueue::InterruptAction,
                                            weak_factory_.GetWeakPtr(), id, block->next_index));
    }
  }
}

// Leaves state and next_index alone: the block moves on only when the action reports through its
// done callback.
void ActionQueue::InterruptAction(int32_t block_id, size_t index) {
  blocks_[block_id]->actions[index].action->Interrupt();
}

void ActionQueue::FinishAll() {
  // From here on, late action results and any further HandleInstruction call return without
  // effect.
  finished_ = true;
  std::vector<ActionResult> results;
  for (auto& [id, block] : blocks_) {
    for (QueuedAction& queued : block->actions) {
      // Finish also reaches actions that were skipped or never executed, and each one adds an
      // entry to the results. Entries are grouped by block, not ordered by completion.
      queued.action->Finish();
      queued.state = QueuedActionState::FINISHED;
      results.push_back(queued.result);
    }
  }
  if (done_)
    std::move(done_).Run(results);
}

// Gives, for example, "basic_blocks: { 1: [a, b] }, instructions: [ START_BLOCKS(1), FINISH() ]".
std::string ActionQueue::ToString() const {
  std::string text = "basic_blocks: { ";
  bool first_block = true;
  for (const auto& [id, block] : blocks_) {
    if (!first_block)
      text += ", ";
    first_block = false;
    text += std::to_string(id) + ": [";
    for (size_t i = 0; i < block->actions.size(); ++i) {
      if (i > 0)
        text += ", ";
      text += block->actions[i].action_name;
    }
    text += "]";
  }
  text += " }, instructions: [ ";
  for (int i = 0; i < plan_.instructions_size(); ++i) {
    const ExecInstruction& instruction = plan_.instructions(i);
    if (i > 0)
      text += ", ";
    text += std::string(OpcodeName(instruction.opcode())) + "(";
    for (int j = 0; j < instruction.block_ids_size(); ++j) {
      if (j > 0)
        text += ", ";
      text += std::to_string(instruction.block_ids(j));
    }
    text += ")";
  }
  text += " ]";
  return text;
}

// Returns the first mic.UPDATE arguments that can be read, or null. The search ends at the first
// interaction without a client op, so only the leading run of client ops is considered. A
// mic.UPDATE whose arguments cannot be read does not end it.
std::unique_ptr<vocari::api::client_op::MicBehaviorArgs> GetMicBehaviorArgs(
    const vocari::api::ConversationDelta& delta) {
  for (const auto& interaction : delta.interactions()) {
    if (!interaction.has_vocari_interaction() ||
        !interaction.vocari_interaction().has_client_op()) {
      break;
    }
    const auto& client_op = interaction.vocari_interaction().client_op();
    if (client_op.name() != "mic.UPDATE")
      continue;
    auto args = std::make_unique<vocari::api::client_op::MicBehaviorArgs>();
    if (vocari::GetProtobufMapValue(client_op.args(), "mic_behavior_args", args.get()))
      return args;
  }
  return nullptr;
}

}  // namespace vocari_client
