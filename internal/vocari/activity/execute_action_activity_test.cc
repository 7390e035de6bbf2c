#include "internal/vocari/activity/execute_action_activity.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/testing/activity_manager_test_peer.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace {

constexpr int32_t kActionLevel = 5;
using Log = std::vector<std::string>;

// What the test tells one action to do, and what the action saw. Shared between the
// test and the action, so it outlives the action.
struct Script {
  // Reported inside Execute when set.
  bool report_in_execute = false;
  ActionResult execute_result;
  // Reported inside Interrupt when set.
  bool report_on_interrupt = false;
  Log calls;
  // The completion handed to Execute, kept for late reports.
  ActionDoneCallback done;
};

class ScriptedAction : public Action {
 public:
  explicit ScriptedAction(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~ScriptedAction() override { script_->calls.push_back("~Action"); }

  void Start() override { script_->calls.push_back("Start"); }
  void Execute(ActionDoneCallback done) override {
    script_->calls.push_back("Execute");
    script_->done = done;
    if (script_->report_in_execute) done.Run(script_->execute_result);
    script_->calls.push_back("Execute returned");
  }
  void Interrupt() override {
    script_->calls.push_back("Interrupt");
    if (script_->report_on_interrupt) script_->done.Run(ActionResult{CANCELLED, "interrupted"});
  }
  void Finish() override { script_->calls.push_back("Finish"); }

 private:
  std::shared_ptr<Script> script_;
};

// Serves "test.RUN" with the next queued script.
class ScriptedModule : public ActionModule {
 public:
  std::string GetName() override { return "test"; }
  std::vector<ActionDescriptor> GetSupportedActions() override {
    return {ActionDescriptor("test.RUN", 1, "", "", false)};
  }
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override {
    ++created;
    extra_strings.push_back(context.GetExtraString2());
    auto script = std::move(scripts.front());
    scripts.erase(scripts.begin());
    return std::make_unique<ScriptedAction>(std::move(script));
  }

  std::vector<std::shared_ptr<Script>> scripts;
  std::vector<std::string> extra_strings;
  int created = 0;
};

// Every answer one caller got.
struct Answers {
  std::vector<ActionResult> results;
};

class ExecuteActionActivityTest : public testing::Test {
 protected:
  ExecuteActionActivityTest() { processor_->RegisterModule(&module_); }

  std::shared_ptr<Script> QueueScript() {
    auto script = std::make_shared<Script>();
    module_.scripts.push_back(script);
    return script;
  }

  // Adds an ExecuteAction activity for |name| at its level; its answers go to
  // |answers| and, as "answer:<status>", to |log| (the shared one by default).
  ExecuteActionActivity* Add(const std::string& name, Answers* answers, Log* log = nullptr) {
    if (!log) log = &answer_log_;
    auto activity = std::make_unique<ExecuteActionActivity>(
        processor_.get(), name, ActionContext::Builder().SetExtraString2("turn-1").Build(),
        base::BindOnce(
            [](Answers* answers, Log* log, const ActionResult& result) {
              answers->results.push_back(result);
              log->push_back("answer:" + std::to_string(result.status));
            },
            answers, log));
    ExecuteActionActivity* raw = activity.get();
    peer_.Add(kActionLevel, std::move(activity));
    return raw;
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture capture_{false};
  monitoring::MetricsManager metrics_;
  std::unique_ptr<ActionProcessor> processor_ = ActionProcessor::Create(&metrics_);
  ScriptedModule module_;
  PowerManager power_manager_{nullptr};
  Log answer_log_;
  std::unique_ptr<ActivityManager> manager_ =
      std::make_unique<ActivityManager>(runner_, &power_manager_);
  ActivityManagerTestPeer peer_{manager_.get()};
};

TEST_F(ExecuteActionActivityTest, ActionReportingInsideExecuteEndsTheActivityWithinStart) {
  struct Case {
    const char* name;
    ActionResult result;
  };
  const Case cases[] = {
      {"ok", {OK, ""}},
      {"failure with a message", {INTERNAL_ERROR, "disk full"}},
      {"ignore", {IGNORE, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Script> script = QueueScript();
    script->report_in_execute = true;
    script->execute_result = c.result;
    Answers answers;
    Add("test.RUN", &answers, &script->calls);
    runner_->RunUntilIdle();

    ASSERT_EQ(answers.results.size(), 1u);
    EXPECT_EQ(answers.results[0].status, c.result.status);
    EXPECT_EQ(answers.results[0].message, c.result.message);
    // The answer came while Execute ran: no posting in between. The action was never
    // finished or interrupted, only destroyed with the activity.
    const std::string answer = "answer:" + std::to_string(c.result.status);
    EXPECT_EQ(script->calls, (Log{"Start", "Execute", answer, "Execute returned", "~Action"}));
    EXPECT_EQ(peer_.QueueSize(kActionLevel), 0u);
  }
  // The context reached the action.
  EXPECT_EQ(module_.extra_strings, (std::vector<std::string>(3, "turn-1")));
  EXPECT_EQ(capture_.CountContaining("Activity done: ExecuteAction"), 3);
}

TEST_F(ExecuteActionActivityTest, UnknownActionIsAnsweredByTheProcessorsStatusAction) {
  Answers answers;
  Add("nobody.HANDLES_THIS", &answers);
  runner_->RunUntilIdle();
  ASSERT_EQ(answers.results.size(), 1u);
  EXPECT_EQ(answers.results[0].status, 5);
  EXPECT_EQ(module_.created, 0);
  EXPECT_EQ(peer_.QueueSize(kActionLevel), 0u);
}

TEST_F(ExecuteActionActivityTest, StopChangesNothingAndAbortBeforeStartCancels) {
  std::shared_ptr<Script> running = QueueScript();
  Answers first;
  Answers second;
  Add("test.RUN", &first);
  Add("test.RUN", &second);  // Waits behind the first at the same level.
  runner_->RunUntilIdle();
  EXPECT_EQ(running->calls, (Log{"Start", "Execute", "Execute returned"}));

  // The running one is stopped, the queued one (never started) aborted.
  peer_.StopLevel(kActionLevel, StopReason::OTHER);
  runner_->RunUntilIdle();
  EXPECT_EQ(running->calls, (Log{"Start", "Execute", "Execute returned"}));
  EXPECT_TRUE(first.results.empty());
  ASSERT_EQ(second.results.size(), 1u);
  EXPECT_EQ(second.results[0].status, CANCELLED);
  EXPECT_EQ(second.results[0].message, "");
  EXPECT_EQ(module_.created, 1);
  EXPECT_EQ(peer_.QueueSize(kActionLevel), 2u);  // The aborted one is behind a live one.

  // The stopped action ends on its own; its caller gets the action's own result.
  running->done.Run(ActionResult{OK, "alarm stopped"});
  runner_->RunUntilIdle();
  ASSERT_EQ(first.results.size(), 1u);
  EXPECT_EQ(first.results[0].status, OK);
  EXPECT_EQ(first.results[0].message, "alarm stopped");
  EXPECT_EQ(peer_.QueueSize(kActionLevel), 0u);
  EXPECT_EQ(answer_log_, (Log{"answer:1", "answer:0"}));
}

TEST_F(ExecuteActionActivityTest, AbortInterruptsARunningActionAndAnswersOnce) {
  std::shared_ptr<Script> script = QueueScript();
  script->report_on_interrupt = true;
  Answers answers;
  ExecuteActionActivity* activity = Add("test.RUN", &answers);
  runner_->RunUntilIdle();

  peer_.Abort(activity);
  runner_->RunUntilIdle();
  ASSERT_EQ(answers.results.size(), 1u);
  EXPECT_EQ(answers.results[0].status, CANCELLED);
  EXPECT_EQ(answers.results[0].message, "interrupted");
  EXPECT_EQ(script->calls, (Log{"Start", "Execute", "Execute returned", "Interrupt", "~Action"}));
  EXPECT_EQ(peer_.QueueSize(kActionLevel), 0u);

  // A second report of the same action, after the activity went, reaches nobody.
  script->done.Run(ActionResult{OK, ""});
  runner_->RunUntilIdle();
  EXPECT_EQ(answers.results.size(), 1u);
}

TEST_F(ExecuteActionActivityTest, ShutdownAbortDoesNotWaitForAnActionThatNeverReports) {
  // The action ignores Interrupt: only the shutdown grace period ends it.
  std::shared_ptr<Script> script = QueueScript();
  Answers answers;
  Add("test.RUN", &answers);
  runner_->RunUntilIdle();

  peer_.Shutdown();
  runner_->RunUntilIdle();
  EXPECT_EQ(script->calls.back(), "Interrupt");
  EXPECT_TRUE(answers.results.empty());

  runner_->FastForwardBy(ActivityManager::kDefaultShutdownGracePeriod);
  EXPECT_TRUE(peer_.ShutdownSignalled());
  ASSERT_EQ(answers.results.size(), 1u);
  EXPECT_EQ(answers.results[0].status, CANCELLED);
  EXPECT_EQ(answers.results[0].message, "");
  EXPECT_EQ(script->calls.back(), "~Action");

  // The action's completion, run from another thread after the activity is gone,
  // does nothing.
  std::thread late([&script] { script->done.Run(ActionResult{OK, "too late"}); });
  late.join();
  runner_->RunUntilIdle();
  EXPECT_EQ(answers.results.size(), 1u);
}

TEST_F(ExecuteActionActivityTest, ReportFromAnotherThreadIsHandledOnTheActivityThread) {
  std::shared_ptr<Script> script = QueueScript();
  Answers answers;
  Add("test.RUN", &answers);
  runner_->RunUntilIdle();

  std::thread reporter([&script] { script->done.Run(ActionResult{OK, "from afar"}); });
  reporter.join();
  // Nothing ran on the reporting thread.
  EXPECT_TRUE(answers.results.empty());
  runner_->RunUntilIdle();
  ASSERT_EQ(answers.results.size(), 1u);
  EXPECT_EQ(answers.results[0].message, "from afar");
  EXPECT_EQ(peer_.QueueSize(kActionLevel), 0u);
}

}  // namespace
}  // namespace vocari_client
