/*
 * Tests NoopModule alone, through its descriptors and the actions it creates, and then together
 * with a real action processor and queue. The last test sends a client operation through
 * ProcessInteractions and the queue on a mock-time runner, and checks the result list and the
 * absence of error logs.
 */
#include "internal/vocari/action/noop_module.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/action_queue.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "shared/proto/conversation.pb.h"

namespace vocari_client {
namespace {

// The callback writes to a local through a raw pointer, which works only for actions that report
// inside Execute. The -1 result survives when nothing was reported.
ActionResult ExecuteNow(Action* action) {
  ActionResult out{-1, "not reported"};
  action->Execute(
      base::BindRepeating([](ActionResult* out, const ActionResult& r) { *out = r; }, &out));
  return out;
}

TEST(NoopModuleTest, DescriptorsAndName) {
  NoopModule module({"mic.UPDATE", "x.OTHER"});
  EXPECT_EQ(module.GetName(), "NoopModule");
  EXPECT_TRUE(module.GetModuleContexts().empty());
  std::vector<ActionDescriptor> descriptors = module.GetSupportedActions();
  ASSERT_EQ(descriptors.size(), 2u);
  // Order matters: the descriptors must follow the constructor's list.
  for (size_t i = 0; i < descriptors.size(); ++i) {
    EXPECT_EQ(descriptors[i].action_name, i == 0 ? "mic.UPDATE" : "x.OTHER");
    EXPECT_EQ(descriptors[i].version, 1);
    EXPECT_EQ(descriptors[i].param_type_name, "");
    EXPECT_EQ(descriptors[i].param_value, "");
    EXPECT_FALSE(descriptors[i].supported_execution);
  }
}

TEST(NoopModuleTest, CreateActionAnswersByName) {
  struct Case {
    std::string name;
    int32_t status;
    std::string message;
    int warnings;
  };
  // The second name differs from the claimed one only in case and must be refused.
  const std::vector<Case> cases = {
      {"mic.UPDATE", IGNORE, "", 0},
      {"mic.update", UNIMPLEMENTED, "Unknown action: mic.update", 1},
      {"tts.OUTPUT", UNIMPLEMENTED, "Unknown action: tts.OUTPUT", 1},
  };
  NoopModule module({"mic.UPDATE"});
  std::unique_ptr<ActionContext> context = ActionContext::Builder().Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case starts the warning count at zero.
    base::test::ScopedLogCapture log(false);
    std::unique_ptr<Action> action = module.CreateAction(c.name, *context);
    ASSERT_TRUE(action);
    // Starting and interrupting first must not change what Execute reports.
    action->Start();
    action->Interrupt();
    ActionResult result = ExecuteNow(action.get());
    action->Finish();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(log.CountContaining("Unable to handle action: " + c.name), c.warnings);
  }
}

TEST(NoopModuleTest, MicUpdateResponseEndsQuietly) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // Makes the mock runner the current default before the processor and queue are created, so tasks
  // posted to it wait for RunUntilIdle.
  base::TestMockTimeTaskRunner::ScopedContext scoped(runner);
  base::test::ScopedLogCapture log(false);
  monitoring::MetricsManager metrics;
  std::unique_ptr<ActionProcessor> processor = ActionProcessor::Create(&metrics);
  NoopModule module({"mic.UPDATE"});
  processor->RegisterModule(&module);

  vocari::api::ConversationDelta delta;
  vocari::api::Interaction* interaction = delta.add_interactions();
  interaction->set_interaction_id(1);
  interaction->mutable_vocari_interaction()->mutable_client_op()->set_name("mic.UPDATE");
  base::scoped_refptr<ActionQueue> queue = ActionQueue::Create(delta);
  // Fills the queue with the action that NoopModule makes for the operation; Start below then runs
  // it.
  processor->ProcessInteractions(delta, "", "", "", queue.get());
  std::vector<ActionResult> results;
  queue->Start(base::BindOnce(
      [](std::vector<ActionResult>* out, const std::vector<ActionResult>& r) { *out = r; },
      &results));
  runner->RunUntilIdle();
  // ASSERT rather than EXPECT, as results[0] below would be out of range on an empty list.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, IGNORE);
  EXPECT_TRUE(log.MessagesAt(base::LOG_ERROR).empty());
}

}  // namespace
}  // namespace vocari_client
