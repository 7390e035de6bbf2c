/*
 * Drives ActionQueue through whole responses and checks what it ran, in which order, and what it
 * reported. A test builds a delta, optionally attaches a plan, creates the queue, adds scripted
 * actions, starts it and then pumps a mock task runner. The actions write their calls into a
 * shared trace, and the completion callback stores the results and counts its own runs, so order
 * and exactly-once reporting are both visible. Since queue tasks run only while the runner is
 * pumped, a test can inspect the state between Start and the first execution, or between an
 * interrupt and its effect.
 */
#include "internal/vocari/action/action_queue.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/thread.h"
#include "shared/proto/client_execution_params.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace {

using vocari::api::ConversationDelta;
using vocari::api::execution::ExecInstruction;
using vocari::api::execution::ExecutionPlan;

// What a scripted action does when executed.
enum class Mode { kNow, kPosted, kHold, kTwice };

// Shared by the actions of a test, so events gives one total order across blocks. held is
// overwritten by each kHold action that executes and thus names the latest one.
struct Trace {
  std::vector<std::string> events;
  ActionDoneCallback held;
};

// Scripted action that logs its calls and reports according to its mode. The trace is borrowed
// through a raw pointer, so it must exist for as long as the queue can still call the action.
class FakeAction : public Action {
 public:
  FakeAction(std::string name, Mode mode, ActionResult result, Trace* trace)
      : name_(std::move(name)), mode_(mode), result_(std::move(result)), trace_(trace) {}

  void Start() override { trace_->events.push_back("start " + name_); }
  void Finish() override { trace_->events.push_back("finish " + name_); }
  // done_ is set only in kHold mode, so only a held action answers an interrupt, with CANCELLED.
  // Without that answer the queue would go on waiting for the running action. In the other modes
  // the call is just logged.
  void Interrupt() override {
    trace_->events.push_back("interrupt " + name_);
    if (done_)
      done_.Run(ActionResult{CANCELLED, ""});
  }
  void Execute(ActionDoneCallback done) override {
    trace_->events.push_back("execute " + name_);
    switch (mode_) {
      case Mode::kNow:
        done.Run(result_);
        break;
      // The second report differs in status and message, so a test can tell which of the two the
      // queue kept.
      case Mode::kTwice:
        done.Run(result_);
        done.Run(ActionResult{UNKNOWN_ERROR, "second"});
        break;
      case Mode::kPosted:
        // The report comes from a later task, which gives other blocks a turn in between. Callback
        // and result are bound as copies, so the task does not read the action's fields when it
        // runs.
        base::SequencedTaskRunner::GetCurrentDefault()->PostTask(
            FROM_HERE, base::BindOnce([](ActionDoneCallback done,
                                         ActionResult result) { done.Run(result); },
                                      done, result_));
        break;
      case Mode::kHold:
        // Two copies are kept: done_ lets Interrupt answer, and held lets the test report from
        // outside, even after the queue is gone.
        done_ = done;
        trace_->held = done;
        break;
    }
  }

 private:
  const std::string name_;
  const Mode mode_;
  const ActionResult result_;
  Trace* const trace_;
  ActionDoneCallback done_;
};

// A delta with interactions numbered |ids|, each carrying operation "op<id>".
ConversationDelta Delta(const std::vector<int32_t>& ids) {
  ConversationDelta delta;
  for (int32_t id : ids) {
    vocari::api::Interaction* interaction = delta.add_interactions();
    interaction->set_interaction_id(id);
    interaction->mutable_vocari_interaction()->mutable_client_op()->set_name(
        "op" + std::to_string(id));
  }
  return delta;
}

struct Block {
  int32_t id;
  std::vector<int32_t> interactions;
};
// The opcode is a plain int so that a plan can carry values besides the three constants below, as
// MalformedPlansAndIds does with 0 and 3.
struct Instruction {
  int opcode;
  std::vector<int32_t> blocks;
};

// Copies blocks and instructions into the plan unchecked, so tests can name blocks that do not
// exist, repeat ids or leave lists empty and see how Create copes.
void SetPlan(ConversationDelta* delta, const std::vector<Block>& blocks,
             const std::vector<Instruction>& instructions) {
  vocari::api::params::ClientExecutionParams params;
  ExecutionPlan* plan = params.mutable_execution_plan();
  for (const Block& block : blocks) {
    auto* basic = plan->add_basic_blocks();
    basic->set_block_id(block.id);
    for (int32_t id : block.interactions)
      basic->add_interaction_ids(id);
  }
  for (const Instruction& instruction : instructions) {
    auto* exec = plan->add_instructions();
    exec->set_opcode(static_cast<ExecInstruction::Opcode>(instruction.opcode));
    for (int32_t id : instruction.blocks)
      exec->add_block_ids(id);
  }
  // The plan travels as a typed entry in the conversation params; MalformedPlansAndIds fills the
  // same key by hand with bad content.
  vocari::AppendTypedValue("vcri.client.execution.params", params,
                           delta->mutable_conversation_params()->mutable_entries());
}

constexpr int kStart = ExecInstruction::START_BLOCKS;
constexpr int kJoin = ExecInstruction::JOIN_BLOCKS;
constexpr int kFinish = ExecInstruction::FINISH;

class ActionQueueTest : public testing::Test {
 protected:
  // Adds one action per id (named "a<id>") and starts the queue.
  void AddAll(const std::vector<int32_t>& ids, Mode mode = Mode::kPosted,
              ActionResult result = {OK, ""}) {
    // This only queues the actions. Each test calls StartQueue itself, so AddAll can run more than
    // once before the start, as in LateReportsAfterReleaseAreDropped.
    for (int32_t id : ids) {
      queue_->AddAction(id, "a" + std::to_string(id),
                        std::make_unique<FakeAction>("a" + std::to_string(id), mode, result,
                                                     &trace_),
                        RUN_TO_COMPLETION);
    }
  }
  // Counts completions rather than setting a flag, so a second completion would show up as 2. The
  // callback holds a raw pointer to the fixture.
  void StartQueue() {
    queue_->Start(base::BindOnce(
        [](ActionQueueTest* test, const std::vector<ActionResult>& results) {
          ++test->completions_;
          test->results_ = results;
        },
        this));
  }
  // Matching at position 0 makes rfind a prefix test, and 8 is the length of "execute " with its
  // space: "execute a3" yields "a3", while "start a3" is passed over.
  std::vector<std::string> Executed() const {
    std::vector<std::string> executed;
    for (const std::string& event : trace_.events) {
      if (event.rfind("execute ", 0) == 0)
        executed.push_back(event.substr(8));
    }
    return executed;
  }

  // Declared before context_, which is built from it. The context makes it the current default
  // runner, the one kPosted actions post to.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture log_{false};
  base::scoped_refptr<ActionQueue> queue_;
  Trace trace_;
  int completions_ = 0;
  std::vector<ActionResult> results_;
};

// Without a plan the ids 3, 1, 2 land in one block numbered 1 in delta order, not sorted, followed
// by a FINISH.
TEST_F(ActionQueueTest, DefaultPlanRunsInDeltaOrder) {
  queue_ = ActionQueue::Create(Delta({3, 1, 2}));
  AddAll({3, 1, 2});
  EXPECT_EQ(queue_->ToString(),
            "basic_blocks: { 1: [a3, a1, a2] }, instructions: [ START_BLOCKS(1), FINISH() ]");
  StartQueue();
  EXPECT_TRUE(Executed().empty());  // Start returns before any action executes.
  runner_->RunUntilIdle();
  EXPECT_EQ(Executed(), (std::vector<std::string>{"a3", "a1", "a2"}));
  EXPECT_EQ(completions_, 1);
  ASSERT_EQ(results_.size(), 3u);
  for (const ActionResult& result : results_)
    EXPECT_EQ(result.status, OK);
  // The first and last events bracket the run: Start reaches a3 before anything executes, and
  // Finish reaches a2 after the last report.
  EXPECT_EQ(trace_.events.front(), "start a3");
  EXPECT_EQ(trace_.events.back(), "finish a2");
}

TEST_F(ActionQueueTest, PrunedPlanRunsBlocksInterleaved) {
  ConversationDelta delta = Delta({1, 2, 3, 4});
  // Block 3 does not exist, so it is removed from the last instruction. That leaves the
  // instruction empty and it goes too, which accounts for one log line of each kind; the
  // normalized plan then ends in a FINISH.
  SetPlan(&delta, {{1, {1, 2}}, {2, {3, 4}}}, {{kStart, {1, 2}}, {kJoin, {1}}, {kStart, {3}}});
  queue_ = ActionQueue::Create(delta);
  AddAll({1, 2, 3, 4});
  StartQueue();
  runner_->RunUntilIdle();
  EXPECT_EQ(log_.CountContaining("Removing invalid blocks from instruction."), 1);
  EXPECT_EQ(log_.CountContaining("Removing empty instruction."), 1);
  EXPECT_EQ(queue_->ToString(),
            "basic_blocks: { 1: [a1, a2], 2: [a3, a4] }, instructions: [ START_BLOCKS(1, 2), "
            "JOIN_BLOCKS(1), FINISH() ]");
  // Both blocks start together and each waits for its own posted report, so they alternate: a1,
  // a3, then a2, a4. The join names block 1 only, yet all four results arrive because the final
  // FINISH waits for block 2 as well.
  EXPECT_EQ(Executed(), (std::vector<std::string>{"a1", "a3", "a2", "a4"}));
  EXPECT_EQ(completions_, 1);
  EXPECT_EQ(results_.size(), 4u);
}

TEST_F(ActionQueueTest, UnlistedInteractionIsDropped) {
  queue_ = ActionQueue::Create(Delta({1, 2}));
  AddAll({1, 7, 2});
  StartQueue();
  runner_->RunUntilIdle();
  EXPECT_TRUE(log_.Contains("Interaction 7 has no BasicBlock."));
  EXPECT_EQ(Executed(), (std::vector<std::string>{"a1", "a2"}));
  // The action for id 7 leaves no placeholder: three were added, two results come back.
  EXPECT_EQ(results_.size(), 2u);
}

// One block holds four actions, the first of them running and never reporting by itself. The
// interrupt therefore meets one running action and three pending ones with different policies.
TEST_F(ActionQueueTest, InterruptFollowsPolicies) {
  queue_ = ActionQueue::Create(Delta({1, 2, 3, 4}));
  queue_->AddAction(1, "tts.OUTPUT",
                    std::make_unique<FakeAction>("tts1", Mode::kHold, ActionResult{OK, ""}, &trace_),
                    INTERRUPT_OR_SKIP);
  queue_->AddAction(2, "tts.OUTPUT",
                    std::make_unique<FakeAction>("tts2", Mode::kNow, ActionResult{OK, ""}, &trace_),
                    INTERRUPT_OR_SKIP);
  queue_->AddAction(3, "call.CALL",
                    std::make_unique<FakeAction>("call", Mode::kNow, ActionResult{OK, ""}, &trace_),
                    INTERRUPT_IF_RUNNING);
  queue_->AddAction(4, "x.Y",
                    std::make_unique<FakeAction>("xy", Mode::kNow, ActionResult{OK, ""}, &trace_),
                    RUN_TO_COMPLETION);
  StartQueue();
  runner_->RunUntilIdle();
  // tts1 holds its report, so the block cannot move on to tts2 although the runner is idle.
  EXPECT_EQ(Executed(), std::vector<std::string>{"tts1"});
  queue_->Interrupt();
  runner_->RunUntilIdle();
  // The waiting call is not running, so it is neither skipped nor interrupted.
  EXPECT_EQ(Executed(), (std::vector<std::string>{"tts1", "call", "xy"}));
  EXPECT_NE(std::find(trace_.events.begin(), trace_.events.end(), "interrupt tts1"),
            trace_.events.end());
  EXPECT_EQ(std::count(trace_.events.begin(), trace_.events.end(), "interrupt call"), 0);
  ASSERT_EQ(results_.size(), 4u);
  // tts1 reports CANCELLED itself when interrupted, while tts2 is skipped without executing and
  // gets CANCELLED too. The other two run normally after the block resumes.
  EXPECT_EQ(results_[0].status, CANCELLED);
  EXPECT_EQ(results_[1].status, CANCELLED);
  EXPECT_EQ(results_[2].status, OK);
  EXPECT_EQ(results_[3].status, OK);
}

TEST_F(ActionQueueTest, NoInstructionsFinishesAtOnce) {
  ConversationDelta delta = Delta({1, 2});
  SetPlan(&delta, {{1, {1, 2}}}, {});
  queue_ = ActionQueue::Create(delta);
  AddAll({1, 2});
  StartQueue();
  // Checked before the runner is pumped: with no instruction to carry out, the completion fires
  // inside Start.
  EXPECT_EQ(completions_, 1);
  runner_->RunUntilIdle();
  EXPECT_TRUE(Executed().empty());
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[0].status, CANCELLED);
  // Unexecuted actions still get their Start and Finish calls, and their result stays at the
  // initial CANCELLED.
  EXPECT_EQ(trace_.events, (std::vector<std::string>{"start a1", "start a2", "finish a1",
                                                     "finish a2"}));
}

TEST_F(ActionQueueTest, DoubleReportKeepsTheFirst) {
  queue_ = ActionQueue::Create(Delta({1}));
  AddAll({1}, Mode::kTwice);
  StartQueue();
  runner_->RunUntilIdle();
  // The second report is logged and dropped; had it replaced the first, the status below would be
  // UNKNOWN_ERROR.
  EXPECT_EQ(log_.CountContaining("Action a1 called on_done more than once."), 1);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].status, OK);
}

TEST_F(ActionQueueTest, FailureLines) {
  const struct {
    int32_t status;
    // Status 5 has no name in ActionStatus, so the log line is expected to show the bare number.
    const char* name;
  } kCases[] = {{CANCELLED, "CANCELLED"}, {UNKNOWN_ERROR, "UNKNOWN_ERROR"},
                {INVALID_ARGUMENT, "INVALID_ARGUMENT"}, {UNIMPLEMENTED, "UNIMPLEMENTED"},
                {INTERNAL_ERROR, "INTERNAL_ERROR"}, {5, "5"}};
  for (bool pii : {false, true}) {
    vocari::SetPiiLoggingEnabled(pii);
    for (const auto& c : kCases) {
      log_.Clear();
      queue_ = ActionQueue::Create(Delta({1}));
      AddAll({1}, Mode::kNow, ActionResult{c.status, "secret detail"});
      StartQueue();
      runner_->RunUntilIdle();
      EXPECT_TRUE(log_.Contains(std::string("Failed to execute a1 with status: ") + c.name));
      // The status is logged in either setting, but the free-text message may appear only while
      // PII logging is on.
      EXPECT_EQ(log_.Contains("Error message: secret detail"), pii) << c.name;
    }
  }
  // The setting lives outside the fixture, so it is put back for the tests that follow.
  vocari::SetPiiLoggingEnabled(false);
  log_.Clear();
  queue_ = ActionQueue::Create(Delta({1}));
  // IGNORE is not OK, yet it must not produce a failure line.
  AddAll({1}, Mode::kNow, ActionResult{IGNORE, ""});
  StartQueue();
  runner_->RunUntilIdle();
  EXPECT_FALSE(log_.Contains("Failed to execute"));
}

TEST_F(ActionQueueTest, OffThreadReportsArriveOnTheQueueRunner) {
  queue_ = ActionQueue::Create(Delta({1}));
  AddAll({1}, Mode::kHold);
  StartQueue();
  runner_->RunUntilIdle();
  ASSERT_TRUE(trace_.held);

  base::Thread other("reporter");
  ASSERT_TRUE(other.Start());
  base::WaitableEvent reported;
  ActionDoneCallback done = trace_.held;
  // The event only tells that Run has returned on the other thread. The queue's own handling must
  // still be waiting on runner_, so completions_ is 0 until the next pump.
  other.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                               [](ActionDoneCallback done, base::WaitableEvent* e) {
                                                 done.Run(ActionResult{OK, ""});
                                                 e->Signal();
                                               },
                                               done, &reported));
  ASSERT_TRUE(reported.TimedWait(base::TimeDelta::FromSeconds(10)));
  EXPECT_EQ(completions_, 0);  // Nothing touched the queue off its runner.
  runner_->RunUntilIdle();
  EXPECT_EQ(completions_, 1);
  other.Stop();
}

// A wait for a block that no instruction has started yet would never end. The queue is expected to
// log one warning, skip that wait and carry on with the plan; a FINISH met early does not cut off
// later starts.
TEST_F(ActionQueueTest, NeverStartedBlocksAreNotWaitedFor) {
  const struct {
    const char* what;
    std::vector<Block> blocks;
    std::vector<Instruction> instructions;
    std::vector<std::string> executed;
    int warnings;
  } kCases[] = {
      {"finish before start", {{1, {1}}}, {{kFinish, {}}, {kStart, {1}}}, {"a1"}, 1},
      {"block 2 never started", {{1, {1}}, {2, {2}}}, {{kStart, {1}}}, {"a1"}, 1},
      {"join before start", {{1, {1}}, {2, {2}}}, {{kJoin, {2}}, {kStart, {1, 2}}},
       {"a1", "a2"}, 1},
      {"finish between starts", {{1, {1}}, {2, {2}}},
       {{kStart, {1}}, {kFinish, {}}, {kStart, {2}}}, {"a1", "a2"}, 1},
  };
  for (const auto& c : kCases) {
    log_.Clear();
    trace_ = Trace();
    completions_ = 0;
    ConversationDelta delta = Delta({1, 2});
    SetPlan(&delta, c.blocks, c.instructions);
    queue_ = ActionQueue::Create(delta);
    AddAll({1, 2});
    StartQueue();
    runner_->RunUntilIdle();
    EXPECT_EQ(completions_, 1) << c.what;
    EXPECT_EQ(Executed(), c.executed) << c.what;
    EXPECT_EQ(log_.CountContaining("it was never started"), c.warnings) << c.what;
    // Results past the executed ones must be CANCELLED. With block 2 never started, one action ran
    // and two results exist, so index 1 is checked. In the first case interaction 2 is in no
    // block, so there is nothing left to check.
    for (size_t i = c.executed.size(); i < results_.size(); ++i)
      EXPECT_EQ(results_[i].status, CANCELLED) << c.what;
  }
}

TEST_F(ActionQueueTest, LateReportsAfterReleaseAreDropped) {
  queue_ = ActionQueue::Create(Delta({1, 2}));
  AddAll({1}, Mode::kHold);
  AddAll({2}, Mode::kHold);
  StartQueue();
  runner_->RunUntilIdle();
  // Only the first action has executed, since it blocks the second, so this is a1's callback. The
  // copy stays callable after the queue has released its actions.
  ActionDoneCallback done = trace_.held;
  ASSERT_TRUE(done);
  queue_ = nullptr;  // The last reference goes while the action still holds its done.
  runner_->RunUntilIdle();

  // Reports once on the queue's own thread and once from another. The later pump runs whatever was
  // posted, so a completion that slipped through would be counted.
  done.Run(ActionResult{OK, ""});
  base::Thread other("late");
  ASSERT_TRUE(other.Start());
  base::WaitableEvent ran;
  other.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                               [](ActionDoneCallback done, base::WaitableEvent* e) {
                                                 done.Run(ActionResult{OK, ""});
                                                 e->Signal();
                                               },
                                               done, &ran));
  ASSERT_TRUE(ran.TimedWait(base::TimeDelta::FromSeconds(10)));
  other.Stop();
  runner_->RunUntilIdle();
  EXPECT_EQ(completions_, 0);
}

TEST_F(ActionQueueTest, MalformedPlansAndIds) {
  // Plan bytes that do not parse, and a plan under the wrong type name: default plan.
  for (const char* type : {"vocari.api.params.ClientExecutionParams", "vocari.api.Other"}) {
    log_.Clear();
    ConversationDelta delta = Delta({1});
    auto* entry = delta.mutable_conversation_params()->add_entries();
    entry->set_key("vcri.client.execution.params");
    entry->mutable_value()->set_type_name(type);
    entry->mutable_value()->set_value("\xff\xff");
    queue_ = ActionQueue::Create(delta);
    EXPECT_TRUE(log_.Contains("Creating default ExecutionPlan")) << type;
  }

  // Opcodes 0 and 3 are skipped; negative ids work; repeated block ids share a state.
  log_.Clear();
  ConversationDelta delta = Delta({1, 2});
  // Both entries carry id -4 and share one block state, so a single START_BLOCKS runs a1 and then
  // a2.
  SetPlan(&delta, {{-4, {1}}, {-4, {2}}},
          {{0, {}}, {3, {-4}}, {kStart, {-4}}, {kFinish, {}}});
  queue_ = ActionQueue::Create(delta);
  AddAll({1, 2});
  StartQueue();
  runner_->RunUntilIdle();
  EXPECT_EQ(log_.CountContaining("Skipping unimplemented opcode: "), 2);
  EXPECT_EQ(Executed(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(completions_, 1);
}

TEST_F(ActionQueueTest, RandomPlansAlwaysReportOnce) {
  // The fixed seed makes each run produce the same plans, so the round number printed on failure
  // is enough to reproduce it.
  std::mt19937 random(1216);
  for (int round = 0; round < 2000; ++round) {
    trace_ = Trace();
    completions_ = 0;
    results_.clear();
    const int interactions = static_cast<int>(random() % 5);
    std::vector<int32_t> ids;
    // Ids range from -1 to 4 and may repeat, and the blocks below draw from the same range. Some
    // interactions are therefore listed twice and others not at all.
    for (int i = 0; i < interactions; ++i)
      ids.push_back(static_cast<int32_t>(random() % 6) - 1);
    ConversationDelta delta = Delta(ids);
    // About one round in four keeps the default plan. The others get up to three blocks and four
    // instructions, with opcodes 0 to 4 and block ids -1 to 3, so unknown opcodes and missing
    // blocks occur.
    if (random() % 4 != 0) {
      std::vector<Block> blocks;
      for (int b = static_cast<int>(random() % 4); b > 0; --b) {
        Block block{static_cast<int32_t>(random() % 5) - 1, {}};
        for (int k = static_cast<int>(random() % 3); k > 0; --k)
          block.interactions.push_back(static_cast<int32_t>(random() % 6) - 1);
        blocks.push_back(block);
      }
      std::vector<Instruction> instructions;
      for (int n = static_cast<int>(random() % 5); n > 0; --n) {
        Instruction instruction{static_cast<int>(random() % 5), {}};
        for (int k = static_cast<int>(random() % 3); k > 0; --k)
          instruction.blocks.push_back(static_cast<int32_t>(random() % 5) - 1);
        instructions.push_back(instruction);
      }
      SetPlan(&delta, blocks, instructions);
    }
    queue_ = ActionQueue::Create(delta);
    int added = 0;
    for (int32_t id : ids) {
      // Named by a running counter instead of the id: repeated ids would otherwise share a name
      // and look like one action executed twice.
      const std::string name = "a" + std::to_string(added++);
      queue_->AddAction(id, name,
                        std::make_unique<FakeAction>(name, random() % 2 ? Mode::kNow : Mode::kPosted,
                                                     ActionResult{OK, ""}, &trace_),
                        RUN_TO_COMPLETION);
    }
    StartQueue();
    runner_->RunUntilIdle();
    ASSERT_EQ(completions_, 1) << round;
    std::vector<std::string> executed = Executed();
    std::sort(executed.begin(), executed.end());
    // After sorting, equal names are neighbours, so finding no adjacent pair proves that no action
    // executed twice.
    EXPECT_EQ(std::adjacent_find(executed.begin(), executed.end()), executed.end()) << round;
    size_t finished = 0;
    for (const std::string& event : trace_.events)
      finished += event.rfind("finish ", 0) == 0;
    // Dropped actions get neither Finish nor a result, and every queued one gets both, so the two
    // counts must agree whatever the plan was.
    EXPECT_EQ(results_.size(), finished) << round;
  }
  queue_ = nullptr;
}

TEST(MicBehaviorArgsTest, WalksTheClientOperations) {
  vocari::api::client_op::MicBehaviorArgs valid;
  valid.set_mic_behavior(vocari::api::client_op::MicBehaviorArgs::REOPEN_MIC);

  ConversationDelta delta;
  auto add_op = [&delta](const std::string& name) {
    return delta.add_interactions()->mutable_vocari_interaction()->mutable_client_op();
  };
  // The first operation has the right name and type but a value that does not parse. The walk must
  // pass over it and return the arguments of the second.
  auto* bad = add_op("mic.UPDATE");
  bad->set_name("mic.UPDATE");
  auto* entry = bad->mutable_args()->add_entries();
  entry->set_key("mic_behavior_args");
  entry->mutable_value()->set_type_name(valid.GetTypeName());
  entry->mutable_value()->set_value("\xff");
  auto* good = add_op("mic.UPDATE");
  good->set_name("mic.UPDATE");
  vocari::AppendTypedValue("mic_behavior_args", valid, good->mutable_args()->mutable_entries());

  std::unique_ptr<vocari::api::client_op::MicBehaviorArgs> args = GetMicBehaviorArgs(delta);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->mic_behavior(), vocari::api::client_op::MicBehaviorArgs::REOPEN_MIC);

  // The walk stops at the first interaction without a client operation.
  ConversationDelta stopped;
  // The empty interaction comes first and a valid mic.UPDATE second, so a null result shows that
  // the walk stopped rather than found nothing to read.
  stopped.add_interactions();
  *stopped.add_interactions() = delta.interactions(1);
  EXPECT_FALSE(GetMicBehaviorArgs(stopped));
}

}  // namespace
}  // namespace vocari_client
