/*
 * Drives the manager on a mock clock and checks when it sends, what it sends and what it logs. The
 * fixture wires a fake internal manager, which records the voiceless interactions, into a test
 * runtime, and the tests move time forward by hand and count the records. Most expected counts are
 * the immediate poll plus one for each 30-minute tick passed while polling was on and a user was
 * present.
 */
#include "internal/vocari/controller/zero_state_suggestion_manager/zero_state_suggestion_manager.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/users/user_info_manager.h"

namespace vocari_client {
namespace {

constexpr char kStopLine[] = "Persistent Display Polling Stop";
constexpr char kStartLine[] = "Persistent Display Polling Start";
constexpr char kAlreadyLine[] = "Persistent Display Polling already Started";

class FakeUserInfoManager : public UserInfoManager {
 public:
  // Read afresh at each poll, so a test can sign users in or out while the timer runs.
  bool HasUsers() override { return has_users; }
  bool has_users = true;
};

class ZeroStateSuggestionManagerTest : public testing::Test {
 protected:
  ZeroStateSuggestionManagerTest() {
    runtime_.SetVocariManagerInternal(&internal_);
    manager_ = std::make_unique<ZeroStateSuggestionManager>(&runtime_, &users_, runner_);
  }
  // The manager goes first, while the log capture and the runner that its destructor reaches are
  // still alive; only then is whatever is left in the queue dropped.
  ~ZeroStateSuggestionManagerTest() override {
    manager_.reset();
    runner_->ClearPendingTasks();
  }

  static InternalConfig Display(bool on) {
    InternalConfig config;
    config.persistent_display_enabled = on;
    return config;
  }
  size_t sent() { return internal_.voiceless().size(); }

  // Declared ahead of the context, whose initializer takes it: members are initialized in
  // declaration order.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture logs_{false};
  test::TestLibvocariRuntime runtime_;
  test::FakeVocariManagerInternal internal_;
  FakeUserInfoManager users_;
  std::unique_ptr<ZeroStateSuggestionManager> manager_;
};

TEST_F(ZeroStateSuggestionManagerTest, PollsAtOnceThenEveryThirtyMinutes) {
  manager_->UpdateConfig(Display(true));
  ASSERT_EQ(sent(), 1u);
  const test::FakeVocariManagerInternal::Voiceless first = internal_.voiceless()[0];
  EXPECT_TRUE(first.parsed);
  EXPECT_EQ(first.input_name, "ui.GET_ZERO_STATE_SUGGESTIONS");
  EXPECT_TRUE(first.params.empty());
  EXPECT_EQ(first.description, "persistent_weather_display");
  EXPECT_EQ(first.conversation_state, "");
  EXPECT_EQ(first.target_user_id, "");
  // The interaction holds exactly the client input and nothing else.
  vocari::api::Interaction expected;
  expected.mutable_client_interaction()->mutable_client_input()->set_input_name(
      "ui.GET_ZERO_STATE_SUGGESTIONS");
  // Compares the serialized bytes, so a further field set on the interaction would show up here.
  EXPECT_EQ(first.interaction, expected.SerializeAsString());

  // One microsecond short of the period sends nothing; the microsecond after it brings the tick,
  // which pins the interval exactly.
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(30) - base::TimeDelta::FromMicroseconds(1));
  EXPECT_EQ(sent(), 1u);
  runner_->FastForwardBy(base::TimeDelta::FromMicroseconds(1));
  EXPECT_EQ(sent(), 2u);
  // Two more ticks, at minutes 60 and 90, take the count from 2 to 4.
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(60));
  EXPECT_EQ(sent(), 4u);
  EXPECT_EQ(logs_.CountContaining(kStartLine), 1);
}

TEST_F(ZeroStateSuggestionManagerTest, SecondStartKeepsOneTimerAndWarnsOnce) {
  manager_->UpdateConfig(Display(true));
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(10));
  manager_->UpdateConfig(Display(true));
  EXPECT_EQ(logs_.CountContaining(kStartLine), 1);
  ASSERT_EQ(logs_.MessagesAt(base::LOG_WARNING).size(), 1u);
  EXPECT_EQ(logs_.MessagesAt(base::LOG_WARNING)[0], kAlreadyLine);
  EXPECT_EQ(sent(), 1u);  // No poll at once for the second update.
  // The first timer keeps its schedule: the next poll 30 minutes after the first.
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(20));
  EXPECT_EQ(sent(), 2u);
  // A single pending task shows that the second update left no second timer behind.
  EXPECT_EQ(runner_->GetPendingTaskCount(), 1u);
}

TEST_F(ZeroStateSuggestionManagerTest, DisplayOffStopsAndLogsEvenWhenIdle) {
  manager_->UpdateConfig(Display(false));
  EXPECT_EQ(logs_.CountContaining(kStopLine), 1);
  EXPECT_FALSE(manager_->is_polling());

  manager_->UpdateConfig(Display(true));
  EXPECT_TRUE(manager_->is_polling());
  manager_->UpdateConfig(Display(false));
  // One line from the idle stop at the beginning and one from the real stop: stopping logs without
  // looking at whether polling was on.
  EXPECT_EQ(logs_.CountContaining(kStopLine), 2);
  EXPECT_FALSE(manager_->is_polling());
  // Four ticks would fall in these two hours, so a timer still running would have brought the
  // count to 5.
  runner_->FastForwardBy(base::TimeDelta::FromHours(2));
  EXPECT_EQ(sent(), 1u);

  // Polling may start again, with its own poll at once.
  manager_->UpdateConfig(Display(true));
  // The restart works because stopping cleared the polling flag; otherwise the start would only
  // log its warning.
  EXPECT_EQ(sent(), 2u);
  EXPECT_EQ(logs_.CountContaining(kStartLine), 2);
}

TEST_F(ZeroStateSuggestionManagerTest, WithoutUsersTheTimerRunsAndNothingIsSent) {
  users_.has_users = false;
  manager_->StartPersistentInfoPolling();
  // The immediate poll and the ticks at minutes 30, 60 and 90 all find nobody signed in.
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(90));
  EXPECT_EQ(sent(), 0u);
  EXPECT_TRUE(manager_->is_polling());
  EXPECT_EQ(runner_->GetPendingTaskCount(), 1u);

  users_.has_users = true;
  // The sign-in itself triggers no request; the tick at minute 120 sends the first one.
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(30));
  EXPECT_EQ(sent(), 1u);
}

TEST_F(ZeroStateSuggestionManagerTest, DestructionStopsThePolling) {
  manager_->StartPersistentInfoPolling();
  EXPECT_EQ(sent(), 1u);
  manager_.reset();
  // The destructor logs the stop itself, with no update switching the display off beforehand.
  EXPECT_EQ(logs_.CountContaining(kStopLine), 1);
  runner_->FastForwardBy(base::TimeDelta::FromHours(2));
  EXPECT_EQ(sent(), 1u);
}

}  // namespace
}  // namespace vocari_client
