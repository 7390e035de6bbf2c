/*
 * Checks how BuildExecutionPlan turns a conversation delta into a plan: one carried in the delta
 * is taken over with bad or repeated block ids pruned and a FINISH put last, and without a usable
 * one a default plan is built. MakePlan writes a plan from plain numbers, and AddPlanEntry wraps
 * it in ClientExecutionParams and appends it to the delta. Results are compared as short text made
 * by Instructions and Blocks, so a failed check prints the two plans readably. The pruning table
 * also compares the captured log, line by line.
 */
#include "shared/proto/execution_plan_util.h"

#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "shared/proto/basic_block.pb.h"
#include "shared/proto/client_execution_params.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/execution_plan.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari {
namespace {

using api::execution::ExecInstruction;
using api::execution::ExecutionPlan;
using ::testing::ElementsAreArray;

// The entries these tests append to a delta all carry this key, so a skipped one is skipped for
// its type name, its bytes or its content, not for its key.
constexpr char kKey[] = "vcri.client.execution.params";

// A number without a name here is shown as it is, so an instruction whose opcode is unset reads
// "OP0" and still takes its place in the text.
std::string OpName(int opcode) {
  switch (opcode) {
    case ExecInstruction::START_BLOCKS:
      return "START";
    case ExecInstruction::JOIN_BLOCKS:
      return "JOIN";
    case ExecInstruction::FINISH:
      return "FINISH";
    default:
      return "OP" + std::to_string(opcode);
  }
}

// "START(1,2) JOIN(1) FINISH()".
std::string Instructions(const ExecutionPlan& plan) {
  std::string text;
  for (const ExecInstruction& instruction : plan.instructions()) {
    // The blank goes before each item but the first, which leaves no blank at the end and gives ""
    // for a plan without instructions.
    if (!text.empty()) text += " ";
    text += OpName(instruction.opcode()) + "(";
    for (int i = 0; i < instruction.block_ids_size(); ++i)
      text += (i ? "," : "") + std::to_string(instruction.block_ids(i));
    text += ")";
  }
  return text;
}

// "1:[1,9] 2:[]".
std::string Blocks(const ExecutionPlan& plan) {
  std::string text;
  for (const auto& block : plan.basic_blocks()) {
    if (!text.empty()) text += " ";
    text += std::to_string(block.block_id()) + ":[";
    for (int i = 0; i < block.interaction_ids_size(); ++i)
      text += (i ? "," : "") + std::to_string(block.interaction_ids(i));
    text += "]";
  }
  return text;
}

struct Instr {
  // A plain int, so that a row can hold bare numbers such as 0 and 3 beside the named constants.
  int opcode;
  std::vector<int> ids;
};

// Blocks get an id and no interactions, so Blocks() shows block 5 of such a plan as "5:[]".
ExecutionPlan MakePlan(const std::vector<int>& block_ids, const std::vector<Instr>& instrs) {
  ExecutionPlan plan;
  for (int id : block_ids) plan.add_basic_blocks()->set_block_id(id);
  for (const Instr& in : instrs) {
    ExecInstruction* instruction = plan.add_instructions();
    // For a closed enum the generated setter asserts in debug builds that the value is declared. A
    // number the enum lacks has to come in as raw bytes, as in UnknownOpcodeIsUnsetAndKept.
    instruction->set_opcode(static_cast<ExecInstruction::Opcode>(in.opcode));
    for (int id : in.ids) instruction->add_block_ids(id);
  }
  return plan;
}

// Calls add up: each appends one more entry, and their order in the delta is the order of the
// calls.
void AddPlanEntry(const ExecutionPlan& plan, api::ConversationDelta* delta) {
  api::params::ClientExecutionParams params;
  *params.mutable_execution_plan() = plan;
  AppendTypedValue(kKey, params, delta->mutable_conversation_params()->mutable_entries());
}

constexpr int S = ExecInstruction::START_BLOCKS;
constexpr int J = ExecInstruction::JOIN_BLOCKS;
constexpr int F = ExecInstruction::FINISH;

// The duplicate rule concerns START alone: START(1) followed by START(1,2) leaves START(2), while
// a JOIN(1) or FINISH(1) may name the started block again. A list that is not empty ends in
// exactly one FINISH, added when the sender left it out.
TEST(ExecutionPlanTest, PruningTable) {
  // "I:" and "W:" are the marks the loop below puts before each captured message, so a row checks
  // severity and text together.
  const std::string kFound = "I:Found ExecutionPlan in delta.";
  const std::string kInvalid = "W:Removing invalid blocks from instruction.";
  const std::string kDuplicate = "W:Removing duplicate block from START instruction.";
  const std::string kEmpty = "W:Removing empty instruction.";
  struct Case {
    const char* what;
    std::vector<int> blocks;
    std::vector<Instr> instructions;
    std::string expected;
    // Expected lines in order. A warning about ids comes once per instruction, but the one about
    // empty instructions once per plan: when START(3) and JOIN(3) both lose their only id, two
    // "invalid" lines are followed by a single "empty" line.
    std::vector<std::string> log;
  } cases[] = {
      {"unknown block dropped", {1}, {{S, {1, 7}}}, "START(1) FINISH()",
       {kFound, kInvalid}},
      {"block started again",
       {1, 2}, {{S, {1}}, {S, {1, 2}}, {J, {1}}}, "START(1) START(2) JOIN(1) FINISH()",
       {kFound, kDuplicate}},
      {"second start emptied and removed", {1}, {{S, {1}}, {S, {1}}}, "START(1) FINISH()",
       {kFound, kDuplicate, kEmpty}},
      {"id repeated inside one start", {1}, {{S, {1, 1}}}, "START(1) FINISH()",
       {kFound, kDuplicate}},
      {"no instructions stay none", {1}, {}, "", {kFound}},
      {"finish already last", {1, 2}, {{S, {1, 2}}, {F, {}}}, "START(1,2) FINISH()",
       {kFound}},
      {"invalid start and join emptied",
       {1, 2}, {{S, {1, 2}}, {J, {1}}, {S, {3}}, {J, {3}}},
       "START(1,2) JOIN(1) FINISH()", {kFound, kInvalid, kInvalid, kEmpty}},
      {"unknown opcodes stay even when empty", {1}, {{0, {}}, {3, {9}}, {S, {1}}},
       "OP0() OP3() START(1) FINISH()", {kFound, kInvalid}},
      {"ids in finish are pruned too", {1}, {{S, {1}}, {F, {1, 5}}}, "START(1) FINISH(1)",
       {kFound, kInvalid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api::ConversationDelta delta;
    AddPlanEntry(MakePlan(c.blocks, c.instructions), &delta);
    // Made after the delta is filled, so that the lines compared come from BuildExecutionPlan
    // alone.
    base::test::ScopedLogCapture log;
    ExecutionPlan plan;
    BuildExecutionPlan(delta, &plan);
    EXPECT_EQ(Instructions(plan), c.expected);
    std::vector<std::string> lines;
    for (const auto& line : log.lines())
      lines.push_back((line.severity == base::LOG_INFO ? "I:" : "W:") + line.message);
    // Order and number must both match, so an extra or repeated line fails the row.
    EXPECT_THAT(lines, ElementsAreArray(c.log));
  }
}

TEST(ExecutionPlanTest, DefaultPlanHoldsEveryInteraction) {
  api::ConversationDelta delta;
  delta.add_interactions()->set_interaction_id(9);
  delta.add_interactions();  // No id: counts as 0.
  delta.add_interactions()->set_interaction_id(1);
  base::test::ScopedLogCapture log;
  ExecutionPlan plan;
  plan.add_basic_blocks()->set_block_id(42);  // Whatever was there goes.
  BuildExecutionPlan(delta, &plan);
  // Block 1 takes the ids in the order of the delta; sorting them would give 0,1,9.
  EXPECT_EQ(Blocks(plan), "1:[9,0,1]");
  EXPECT_EQ(Instructions(plan), "START(1) FINISH()");
  EXPECT_EQ(log.MessagesAt(base::LOG_INFO),
            std::vector<std::string>{"Creating default ExecutionPlan"});
  EXPECT_TRUE(log.MessagesAt(base::LOG_WARNING).empty());
}

TEST(ExecutionPlanTest, UnusableEntriesArePassedOver) {
  // Each candidate plan has a block number of its own, so the number in the result tells which
  // entry was used: 5 is the wanted one, 7 and 8 are not.
  const ExecutionPlan wanted = MakePlan({5}, {{S, {5}}});
  api::params::ClientExecutionParams without_plan;
  without_plan.set_flag_1(true);

  api::ConversationDelta delta;
  auto* entries = delta.mutable_conversation_params()->mutable_entries();
  // Wrong type name.
  AppendTypedValue(kKey, MakePlan({7}, {{S, {7}}}), entries);
  // Right type name, bytes that do not parse.
  api::ProtobufMapEntry* bad = entries->Add();
  // The pointer is used again further down. Appending to a repeated message field does not move
  // the elements already in it, so it stays valid.
  bad->set_key(kKey);
  bad->mutable_value()->set_type_name("vocari.api.params.ClientExecutionParams");
  // Field 2 announces nine bytes but only one follows, which makes the parse fail.
  bad->mutable_value()->set_value("\x12\x09\x0a");
  // Parses, but holds no plan.
  AppendTypedValue(kKey, without_plan, entries);
  AddPlanEntry(wanted, &delta);
  AddPlanEntry(MakePlan({8}, {{S, {8}}}), &delta);  // Later ones are not looked at.

  ExecutionPlan plan;
  BuildExecutionPlan(delta, &plan);
  EXPECT_EQ(Blocks(plan), "5:[]");
  EXPECT_EQ(Instructions(plan), "START(5) FINISH()");

  // With nothing usable at all, the default plan.
  api::ConversationDelta unusable;
  *unusable.mutable_conversation_params()->add_entries() = *bad;
  unusable.add_interactions()->set_interaction_id(3);
  // The plan still holds block 5 from the first build, so the expected text also shows that a
  // second build replaces the old content.
  BuildExecutionPlan(unusable, &plan);
  EXPECT_EQ(Blocks(plan), "1:[3]");
}

TEST(ExecutionPlanTest, UnknownOpcodeIsUnsetAndKept) {
  // Instruction {opcode 5, block 1} after START(1), as the service would send it.
  api::ConversationDelta delta;
  ExecutionPlan sent = MakePlan({1}, {{S, {1}}});
  std::string bytes = sent.SerializeAsString();
  const std::string odd_instruction("\x08\x05\x10\x01", 4);
  // Field 2 of the plan, four bytes long, holding the instruction. Instructions are a repeated
  // field, so bytes put after a serialized plan add one more instruction behind START(1).
  bytes += std::string("\x12\x04", 2) + odd_instruction;
  ExecutionPlan parsed_plan;
  // An enum number the schema does not declare is no parse error: it goes to the unknown fields
  // and the opcode stays unset.
  ASSERT_TRUE(parsed_plan.ParseFromString(bytes));
  AddPlanEntry(parsed_plan, &delta);

  ExecutionPlan plan;
  BuildExecutionPlan(delta, &plan);
  // The two instructions sent and the FINISH that the build adds.
  ASSERT_EQ(plan.instructions_size(), 3);
  const ExecInstruction& odd = plan.instructions(1);
  EXPECT_FALSE(odd.has_opcode());
  EXPECT_EQ(odd.opcode(), ExecInstruction::OPCODE_0);
  EXPECT_EQ(Instructions(plan), "START(1) OP0(1) FINISH()");
  // The refused value travels on, after the known fields.
  EXPECT_EQ(odd.SerializeAsString(), std::string("\x10\x01\x08\x05", 4));
}

}  // namespace
}  // namespace vocari
