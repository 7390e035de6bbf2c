/*
 * Turns one conversation delta into a plan ready to run: it takes the plan carried in the delta's
 * parameters, or builds a single block from all interactions, and then normalizes the result in
 * place. The passes depend on their order. Undefined ids go before repeated starts are looked for,
 * and empty instructions are dropped last because both passes can create them. FINISH is added
 * before any removal, so a plan that loses all its block instructions still ends with FINISH.
 */
#include "shared/proto/execution_plan_util.h"

#include <set>

#include "base/logging.h"
#include "shared/proto/basic_block.pb.h"
#include "shared/proto/client_execution_params.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/execution_plan.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari {

namespace {

using api::execution::ExecInstruction;
using api::execution::ExecutionPlan;

constexpr char kClientExecutionParamsKey[] = "vcri.client.execution.params";

bool FindPlan(const api::ConversationDelta& delta, ExecutionPlan* plan) {
  api::params::ClientExecutionParams params;
  const bool found = ReadTypedValue(
      delta.conversation_params().entries(), kClientExecutionParamsKey,
      {TypedValueReadOptions::Entries::kAll, TypedValueReadOptions::Use::kFirstAccepted},
      &params, [](const google::protobuf::MessageLite& parsed) {
        return static_cast<const api::params::ClientExecutionParams&>(parsed)
            .has_execution_plan();
      });
  if (!found) return false;
  // The parsed parameters are local and about to be discarded, so swapping hands over the plan
  // without a deep copy.
  plan->Swap(params.mutable_execution_plan());
  return true;
}

void BuildDefaultPlan(const api::ConversationDelta& delta, ExecutionPlan* plan) {
  api::execution::BasicBlock* block = plan->add_basic_blocks();
  block->set_block_id(1);
  for (const api::Interaction& interaction : delta.interactions())
    block->add_interaction_ids(interaction.interaction_id());
  ExecInstruction* start = plan->add_instructions();
  start->set_opcode(ExecInstruction::START_BLOCKS);
  start->add_block_ids(1);
}

// Keeps the ids of |instruction| for which |keep| answers true, in order. Returns
// whether any was removed.
template <typename Keep>
bool FilterBlockIds(ExecInstruction* instruction, Keep keep) {
  // Compacts in place: kept never exceeds i, so no unread id is overwritten. With ids 1, 9, 2 and
  // 9 refused, the list becomes 1, 2, 2 and is cut to two. Keep is called once per id in order,
  // which the stateful duplicate check relies on.
  auto* ids = instruction->mutable_block_ids();
  int kept = 0;
  for (int i = 0; i < ids->size(); ++i) {
    const int id = ids->Get(i);
    if (keep(id)) ids->Set(kept++, id);
  }
  const bool removed = kept < ids->size();
  ids->Truncate(kept);
  return removed;
}

}  // namespace

void BuildExecutionPlan(const api::ConversationDelta& delta, ExecutionPlan* plan) {
  plan->Clear();
  if (FindPlan(delta, plan)) {
    LOG(INFO) << "Found ExecutionPlan in delta.";
  } else {
    LOG(INFO) << "Creating default ExecutionPlan";
    BuildDefaultPlan(delta, plan);
  }

  const int count = plan->instructions_size();
  // The count check also protects the access to the last instruction; a plan without instructions
  // stays empty.
  if (count > 0 && plan->instructions(count - 1).opcode() != ExecInstruction::FINISH)
    plan->add_instructions()->set_opcode(ExecInstruction::FINISH);

  std::set<int> defined;
  for (const api::execution::BasicBlock& block : plan->basic_blocks())
    defined.insert(block.block_id());
  for (ExecInstruction& instruction : *plan->mutable_instructions()) {
    if (FilterBlockIds(&instruction, [&](int id) { return defined.count(id) > 0; }))
      LOG(WARNING) << "Removing invalid blocks from instruction.";
  }

  // A block started twice would run its current action twice, so a repeat inside
  // one instruction goes as well.
  std::set<int> started;
  // The set spans all instructions: START(1, 2) followed by START(2, 3) leaves START(1, 2) and
  // START(3).
  for (ExecInstruction& instruction : *plan->mutable_instructions()) {
    if (instruction.opcode() != ExecInstruction::START_BLOCKS) continue;
    if (FilterBlockIds(&instruction, [&](int id) { return started.insert(id).second; }))
      LOG(WARNING) << "Removing duplicate block from START instruction.";
  }

  auto* instructions = plan->mutable_instructions();
  int kept = 0;
  for (int i = 0; i < instructions->size(); ++i) {
    const ExecInstruction& instruction = instructions->Get(i);
    const bool empty_block_op =
        (instruction.opcode() == ExecInstruction::START_BLOCKS ||
         instruction.opcode() == ExecInstruction::JOIN_BLOCKS) &&
        instruction.block_ids_size() == 0;
    if (empty_block_op) continue;
    // Swapping keeps the retained instructions in order and moves the empty ones to the tail,
    // where one call deletes them.
    if (kept != i) instructions->SwapElements(kept, i);
    ++kept;
  }
  if (kept < instructions->size()) {
    LOG(WARNING) << "Removing empty instruction.";
    instructions->DeleteSubrange(kept, instructions->size() - kept);
  }
}

}  // namespace vocari
