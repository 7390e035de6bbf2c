/*
 * Checks what Activity and CallActivityBase give their subclasses: ids, default answers and the
 * notifications sent to a delegate. The test subclasses leave the required overrides nearly empty,
 * so what is observed comes from the base classes. In the notification tests a mock-time runner is
 * current, so a report waits in its queue until RunUntilIdle, and a recording delegate then shows
 * which calls arrived and in what order.
 */
#include "internal/vocari/activity/activity.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/memory/weak_ptr.h"
#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"

namespace vocari_client {
namespace {

class TestActivity : public Activity {
 public:
  TestActivity() : Activity("TestActivity") {}
  void Start() override {}
  void Stop(StopReason) override {}
};

class RecordingDelegate : public Activity::Delegate {
 public:
  void RequestedForeground(Activity*) override { calls.push_back("RequestedForeground"); }
  void BackgroundUiUnblocked(Activity*) override { calls.push_back("BackgroundUiUnblocked"); }
  void Done(Activity*) override { calls.push_back("Done"); }

  std::vector<std::string> calls;
  // Declared after |calls| so that it is destroyed first: weak pointers turn null before the
  // vector they lead to goes away.
  base::WeakPtrFactory<RecordingDelegate> weak_factory{this};
};

TEST(ActivityTest, IdsAreVersionFourGuids) {
  TestActivity first;
  TestActivity second;
  const std::string id = first.id();
  // 32 hex digits in groups of 8-4-4-4-12 plus 4 dashes make 36 characters. The dashes fall at 8,
  // 13, 18 and 23, and index 14 opens the third group, which holds the version digit.
  ASSERT_EQ(id.size(), 36u);
  for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-');
  EXPECT_EQ(id[14], '4');
  for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  EXPECT_NE(first.id(), second.id());
  EXPECT_EQ(first.name(), "TestActivity");
}

TEST(ActivityTest, StopReasonPrinter) {
  struct Case {
    StopReason reason;
    const char* text;
  } cases[] = {
      {StopReason::BARGE_IN, "BARGE_IN"},
      {StopReason::PREEMPTED, "PREEMPTED"},
      {StopReason::OTHER, "OTHER"},
      {static_cast<StopReason>(3), ""},
      {static_cast<StopReason>(-1), ""},
  };
  // The last two cases, 3 and -1, are cast from plain numbers and must print as nothing, which is
  // why a failure shows the number instead of the text.
  for (const Case& c : cases) {
    std::ostringstream out;
    out << c.reason;
    EXPECT_EQ(out.str(), c.text) << static_cast<int>(c.reason);
  }
}

class ActivityNotificationTest : public testing::Test {
 protected:
  // Must stay above |context_|, which is built from it and has to be torn down before it.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
};

TEST_F(ActivityNotificationTest, NotificationsArePostedInOrder) {
  RecordingDelegate delegate;
  TestActivity activity;
  activity.SetDelegate(delegate.weak_factory.GetWeakPtr());
  activity.ReadyForForeground();
  activity.UnblockBackgroundUI();
  activity.ReportDone();
  // Nothing may arrive before the runner turns; a direct call from inside the activity would fail
  // here.
  EXPECT_TRUE(delegate.calls.empty());
  runner_->RunUntilIdle();
  EXPECT_EQ(delegate.calls,
            (std::vector<std::string>{"RequestedForeground", "BackgroundUiUnblocked", "Done"}));
}

TEST_F(ActivityNotificationTest, DefaultAbortReportsDone) {
  RecordingDelegate delegate;
  TestActivity activity;
  activity.SetDelegate(delegate.weak_factory.GetWeakPtr());
  activity.Abort();
  runner_->RunUntilIdle();
  EXPECT_EQ(delegate.calls, std::vector<std::string>{"Done"});
}

TEST_F(ActivityNotificationTest, QueuedNotificationForDestroyedPartyDoesNothing) {
  for (bool destroy_activity : {true, false}) {
    auto delegate = std::make_unique<RecordingDelegate>();
    // Points into the delegate, so it may be read only while the delegate lives.
    std::vector<std::string>* calls = &delegate->calls;
    auto activity = std::make_unique<TestActivity>();
    activity->SetDelegate(delegate->weak_factory.GetWeakPtr());
    // Both notifications are queued while both parties are alive; one party is then destroyed
    // before either task runs.
    activity->ReportDone();
    activity->ReadyForForeground();
    if (destroy_activity) {
      activity.reset();
    } else {
      delegate.reset();
    }
    runner_->RunUntilIdle();  // Must neither crash nor reach a freed object (ASan).
    // In the second round the delegate is gone and |calls| dangles, so that round only checks that
    // running the tasks is harmless.
    if (delegate) {
      EXPECT_TRUE(calls->empty());
    }
  }
}

TEST_F(ActivityNotificationTest, WithoutDelegateNothingIsPosted) {
  TestActivity activity;
  activity.ReportDone();
  EXPECT_FALSE(runner_->HasPendingTask());
}

TEST(ActivityDefaultsTest, BecomeForegroundAndPauseAnswerFalseAtOnce) {
  TestActivity activity;
  std::vector<bool> answers;
  // This test installs no task runner and passes a pointer to a local, so both answers have to
  // come during the calls themselves.
  activity.BecomeForeground(base::BindOnce([](std::vector<bool>* a, bool ok) { a->push_back(ok); },
                                           &answers));
  activity.Pause(base::BindOnce([](std::vector<bool>* a, bool ok) { a->push_back(ok); }, &answers));
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
}

class TestCall : public CallActivityBase {
 public:
  TestCall() : CallActivityBase("CallActivity") {}
  void Start() override {}
  void Stop(StopReason) override {}
  void EndCall(base::OnceClosure done) override { std::move(done).Run(); }
};

TEST(CallActivityBaseTest, WeakPointerFollowsLifetime) {
  auto call = std::make_unique<TestCall>();
  base::WeakPtr<CallActivityBase> weak = call->GetWeakPtr();
  bool ended = false;
  weak->EndCall(base::BindOnce([](bool* e) { *e = true; }, &ended));
  EXPECT_TRUE(ended);
  call.reset();
  EXPECT_FALSE(weak);
}

}  // namespace
}  // namespace vocari_client
