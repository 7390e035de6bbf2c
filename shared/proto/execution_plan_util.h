// The execution plan the action queue runs for one service response: the plan the
// response carries, or a default one, normalized so that every instruction names
// only existing blocks, no block is started twice and the plan ends with FINISH.
//
// A free function without state; any thread may call it.
#ifndef SHARED_PROTO_EXECUTION_PLAN_UTIL_H_
#define SHARED_PROTO_EXECUTION_PLAN_UTIL_H_

namespace vocari {
namespace api {
class ConversationDelta;
namespace execution {
class ExecutionPlan;
}  // namespace execution
}  // namespace api

// Fills |plan| (cleared first) for |delta|:
//  1. the first "vcri.client.execution.params" entry of type
//     `vocari.api.params.ClientExecutionParams` that parses and holds a plan (INFO
//     "Found ExecutionPlan in delta."); other entries are passed over;
//  2. else the default plan (INFO "Creating default ExecutionPlan"): block 1 holding
//     every interaction's id in delta order (0 for an interaction without one) and
//     the instruction START_BLOCKS(1);
//  3. FINISH is appended when the plan has instructions and the last is not FINISH;
//  4. ids of blocks the plan does not define are removed from every instruction
//     (WARNING "Removing invalid blocks from instruction." per instruction);
//  5. an id that an earlier START_BLOCKS, or the same one, already starts is removed
//     (WARNING "Removing duplicate block from START instruction." per instruction);
//  6. START_BLOCKS and JOIN_BLOCKS left without ids are removed (one WARNING
//     "Removing empty instruction."); other opcodes stay even when empty.
void BuildExecutionPlan(const api::ConversationDelta& delta,
                        api::execution::ExecutionPlan* plan);

}  // namespace vocari

#endif  // SHARED_PROTO_EXECUTION_PLAN_UTIL_H_
