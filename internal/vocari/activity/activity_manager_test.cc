/*
 * Drives ActivityManager with scripted fake activities and checks the exact sequence of calls they
 * receive. Most tests run on a mock-time runner, so posted work happens only when a test drains
 * it. Run() does that and also empties the shared log, so an expectation on its result covers just
 * the calls since the log was last emptied. The fakes append to that log and answer foreground and
 * pause requests as scripted, while the test peer reaches manager internals such as queue sizes,
 * the foreground activity and single scheduling passes. The thread tests at the end use a real
 * thread instead, because a destructor that waits needs another thread to answer it.
 */
#include "internal/vocari/activity/activity_manager.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <sstream>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/thread.h"
#include "contrib/platform/system_provider.h"
#include "gtest/gtest.h"
#include "internal/vocari/activity/testing/activity_manager_test_peer.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {

namespace {

using Log = std::vector<std::string>;

// kLater parks the callback so a test can answer at a moment of its choosing. kBaseDefault hands
// the request to Activity's own implementation.
enum class Answer { kTrue, kFalse, kLater, kBaseDefault };

// A scripted activity: records every call as "name:Operation" and answers as told.
class FakeActivity : public Activity {
 public:
  // With the defaults an activity never asks for the foreground, grants what it is asked, and
  // reports done on Abort but not on Stop. A stopped fake therefore stays in its queue until the
  // test calls ReportDone itself.
  struct Script {
    // Has to stay the first member, because SameSchedulingWithoutPowerInterface sets it by
    // position with Script{true}.
    bool ask_foreground_on_start = false;
    Answer become = Answer::kTrue;
    Answer pause = Answer::kTrue;
    bool done_on_stop = false;
    bool done_on_abort = true;
    bool unblock_on_start = false;
    bool record_ui = false;  // Also record SetBackgroundUiAllowed.
  };

  // Both pointers are borrowed. The destructor writes through destroyed, so a test that passes a
  // local flag must see the activity destroyed before the test body returns; the fixture's manager
  // lives longer than the body.
  FakeActivity(std::string name, Log* log, Script script, bool* destroyed = nullptr)
      : Activity(std::move(name)), log_(log), script_(script), destroyed_(destroyed) {}
  ~FakeActivity() override {
    if (destroyed_) *destroyed_ = true;
  }

  void Start() override {
    Record("Start");
    if (script_.unblock_on_start) UnblockBackgroundUI();
    if (script_.ask_foreground_on_start) ReadyForForeground();
  }
  // The reason is streamed into the log entry, so expectations can tell Stop(BARGE_IN) from
  // Stop(PREEMPTED).
  void Stop(StopReason reason) override {
    std::ostringstream text;
    text << "Stop(" << reason << ")";
    Record(text.str());
    if (script_.done_on_stop) ReportDone();
  }
  void Abort() override {
    Record("Abort");
    if (script_.done_on_abort) ReportDone();
  }
  void SetBackgroundUiAllowed(bool allowed) override {
    // Staying silent by default keeps these calls out of the full sequences that the other tests
    // compare.
    if (!script_.record_ui) return;
    Record(allowed ? "SetBackgroundUiAllowed(true)" : "SetBackgroundUiAllowed(false)");
  }
  void OnForegroundDelayed() override { Record("OnForegroundDelayed"); }
  // The request is logged before it is answered, so it shows up even when the answer is held back
  // with kLater.
  void BecomeForeground(AnswerCallback done) override {
    Record("BecomeForeground");
    Reply(script_.become, std::move(done), &later_become, true);
  }
  void Pause(AnswerCallback done) override {
    Record("Pause");
    Reply(script_.pause, std::move(done), &later_pause, false);
  }

  // Filled by a kLater answer and overwritten by the next one. The callbacks die with the fake, so
  // a test that answers after the activity is gone has to move them out first.
  AnswerCallback later_become;
  AnswerCallback later_pause;

 private:
  void Record(const std::string& what) { log_->push_back(name() + ":" + what); }
  void Reply(Answer answer, AnswerCallback done, AnswerCallback* later, bool become) {
    switch (answer) {
      case Answer::kTrue:
        return std::move(done).Run(true);
      case Answer::kFalse:
        return std::move(done).Run(false);
      case Answer::kLater:
        *later = std::move(done);
        return;
      case Answer::kBaseDefault:
        // The qualified calls bypass virtual dispatch. Unqualified ones would land in the
        // overrides above and come back here without end.
        return become ? Activity::BecomeForeground(std::move(done))
                      : Activity::Pause(std::move(done));
    }
  }

  Log* log_;
  Script script_;
  bool* destroyed_;
};

// Counts lock calls so a test can compare acquires with releases. A wake-up request is accepted
// but its callback is never run.
class CountingPowerInterface : public vocari::SystemProviderChild {
 public:
  int64_t ScheduleWakeUp(int64_t, int64_t, vocari::PortableCallback<>) override { return 0; }
  void UnusedOperation1() override {}
  void AcquirePowerLock() override { ++acquires; }
  void ReleasePowerLock() override { ++releases; }
  std::atomic<int> acquires{0};
  std::atomic<int> releases{0};
};

class ActivityManagerTest : public testing::Test {
 protected:
  // The manager owns the activity; the returned pointer is for driving and inspecting it and
  // dangles once the manager has removed it, which can happen in the first Run() after it reports
  // done.
  FakeActivity* Add(int32_t level, const std::string& name, FakeActivity::Script script = {},
                    bool* destroyed = nullptr) {
    auto activity = std::make_unique<FakeActivity>(name, &log_, script, destroyed);
    FakeActivity* raw = activity.get();
    peer_.Add(level, std::move(activity));
    return raw;
  }
  // Runs the posted work and returns the calls it made.
  Log Run() {
    // Does not move the mock clock, so delayed tasks such as the shutdown grace period do not fire
    // here.
    runner_->RunUntilIdle();
    Log out;
    // Swapping leaves log_ empty, so the next Run() returns only new calls.
    out.swap(log_);
    return out;
  }
  // Gives each case of a table test an empty manager. The old one goes first and its leftover
  // tasks, delayed ones included, are drained before the log is cleared, so nothing from it shows
  // up in the next case. Captured messages and power counts are kept.
  void ResetManager() {
    manager_.reset();
    runner_->FastForwardUntilNoTasksRemain();
    log_.clear();
    manager_ = std::make_unique<ActivityManager>(runner_, &power_manager_);
    // The old peer was built from the address of the destroyed manager, so it has to be replaced
    // too.
    peer_ = ActivityManagerTestPeer(manager_.get());
  }
  static FakeActivity::Script AsksForeground() {
    FakeActivity::Script script;
    script.ask_foreground_on_start = true;
    return script;
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  // Comes before manager_, so messages logged while the manager is built or destroyed are captured
  // as well.
  base::test::ScopedLogCapture capture_{false};
  CountingPowerInterface power_interface_;
  PowerManager power_manager_{&power_interface_};
  // Must be declared before manager_: members are destroyed in reverse order, and fakes still
  // owned by the manager hold a pointer to this log.
  Log log_;
  std::unique_ptr<ActivityManager> manager_ =
      std::make_unique<ActivityManager>(runner_, &power_manager_);
  ActivityManagerTestPeer peer_{manager_.get()};
};

TEST_F(ActivityManagerTest, BargeInStopsVoicelessAndStartsSpeechAfterItsDone) {
  FakeActivity::Script voiceless_script = AsksForeground();
  voiceless_script.done_on_stop = false;
  FakeActivity* voiceless = Add(6, "Voiceless", voiceless_script);
  EXPECT_EQ(Run(), (Log{"Voiceless:Start", "Voiceless:BecomeForeground"}));
  ASSERT_EQ(peer_.foreground(), voiceless);

  auto speech_owned = std::make_unique<FakeActivity>("Speech", &log_, AsksForeground());
  FakeActivity* speech = speech_owned.get();
  // No level is passed here; adding the activity as user initiated is what makes the manager stop
  // Voiceless.
  peer_.AddUserInitiated(std::move(speech_owned));
  // Only the stop is sent. Speech stays NEW, without even a Start, until Voiceless reports done.
  EXPECT_EQ(Run(), Log{"Voiceless:Stop(BARGE_IN)"});
  EXPECT_EQ(ActivityManagerTestPeer::State(speech), ActivityState::NEW);

  voiceless->ReportDone();
  EXPECT_EQ(Run(), (Log{"Speech:Start", "Speech:BecomeForeground"}));
  EXPECT_EQ(peer_.foreground(), speech);
  EXPECT_EQ(capture_.CountContaining("Activity done: Voiceless"), 1);
  EXPECT_EQ(capture_.CountContaining("Activity now foreground: Speech"), 1);
}

// For {1, 3} the first Run() gives only First:Start, and Second:Start follows in the Run() after
// First reports done. For {1, 2} both start in the first Run() and the second one returns nothing.
TEST_F(ActivityManagerTest, StartOrderByLevelAndGroup) {
  struct Case {
    int32_t first_level;
    int32_t second_level;
    bool second_starts_at_once;
  } cases[] = {
      {1, 3, false},  // One slot shared by levels 1, 3 and 6.
      {3, 6, false},
      {1, 2, true},   // Different groups do not block.
      {8, 8, true},   // Every home-automation request runs at once.
      {9, 9, false},  // Elsewhere only the front of a level runs.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first_level) + "/" + std::to_string(c.second_level));
    FakeActivity* first = Add(c.first_level, "First");
    Add(c.second_level, "Second");
    Log expected{"First:Start"};
    if (c.second_starts_at_once) expected.push_back("Second:Start");
    EXPECT_EQ(Run(), expected);
    first->ReportDone();
    Log after = Run();
    EXPECT_EQ(after, c.second_starts_at_once ? Log{} : Log{"Second:Start"});
    // Second has not reported done and would otherwise still occupy its level in the next case.
    ResetManager();
  }
}

TEST_F(ActivityManagerTest, HigherPriorityRequestPausesForegroundOnce) {
  FakeActivity::Script tts_script = AsksForeground();
  tts_script.pause = Answer::kLater;
  FakeActivity* tts = Add(2, "Tts", tts_script);
  Run();
  Add(1, "Speech", AsksForeground());
  // Level 1 outranks level 2, so Tts is asked to pause. Its answer is still open, so Speech is
  // told to wait instead of getting the foreground.
  EXPECT_EQ(Run(), (Log{"Speech:Start", "Tts:Pause", "Speech:OnForegroundDelayed"}));
  // Further scheduling passes while the pause answer is pending must not send a second Pause.
  for (int i = 0; i < 3; ++i) peer_.Pass();
  EXPECT_EQ(Run(), Log{});
  EXPECT_EQ(capture_.CountContaining("Pausing Tts due to Speech"), 1);

  std::move(tts->later_pause).Run(true);
  EXPECT_EQ(Run(), (Log{"Speech:BecomeForeground"}));
  // A paused activity goes back to STARTED and remains queued.
  EXPECT_EQ(ActivityManagerTestPeer::State(tts), ActivityState::STARTED);
  EXPECT_EQ(capture_.CountContaining("Activity now paused: Tts"), 1);
}

TEST_F(ActivityManagerTest, LowerPriorityRequestIsOnlyToldItIsDelayed) {
  Add(2, "Tts", AsksForeground());
  Run();
  // A smaller level number wins, so level 9 cannot make level 2 pause. Settings still starts,
  // since the two levels do not block each other.
  FakeActivity* settings = Add(9, "Settings", AsksForeground());
  EXPECT_EQ(Run(), (Log{"Settings:Start", "Settings:OnForegroundDelayed"}));
  peer_.Pass();
  peer_.Pass();
  EXPECT_EQ(Run(), Log{});
  EXPECT_EQ(capture_.CountContaining("Pausing"), 0);
  EXPECT_EQ(ActivityManagerTestPeer::State(settings), ActivityState::WAITING_FOR_FOREGROUND);
}

TEST_F(ActivityManagerTest, RepeatedForegroundRequestChangesNothing) {
  FakeActivity* tts = Add(2, "Tts", AsksForeground());
  FakeActivity* settings = Add(9, "Settings", AsksForeground());
  Run();
  ASSERT_EQ(ActivityManagerTestPeer::State(tts), ActivityState::FOREGROUND);
  ASSERT_EQ(ActivityManagerTestPeer::State(settings), ActivityState::WAITING_FOR_FOREGROUND);
  // Drops the messages from the first requests, so the zero count below covers only the repeated
  // ones.
  capture_.Clear();
  // Covers both states in which a repeat can arrive: already in the foreground and still waiting
  // for it.
  for (FakeActivity* activity : {tts, settings}) activity->ReadyForForeground();
  // No second grant and no second delay notice.
  EXPECT_EQ(Run(), Log{});
  EXPECT_EQ(capture_.CountContaining("Activity requested foreground"), 0);
  EXPECT_EQ(ActivityManagerTestPeer::State(tts), ActivityState::FOREGROUND);
  EXPECT_EQ(ActivityManagerTestPeer::State(settings), ActivityState::WAITING_FOR_FOREGROUND);
}

TEST_F(ActivityManagerTest, RefusedPauseWaitsForDoneThenCandidateTakesForeground) {
  FakeActivity::Script tts_script = AsksForeground();
  tts_script.pause = Answer::kFalse;
  FakeActivity* tts = Add(2, "Tts", tts_script);
  Run();
  FakeActivity* speech = Add(1, "Speech", AsksForeground());
  // The sequence is the same as for a pause that is still pending; only the logged failure shows
  // that Tts refused.
  EXPECT_EQ(Run(), (Log{"Speech:Start", "Tts:Pause", "Speech:OnForegroundDelayed"}));
  EXPECT_EQ(capture_.CountContaining("Failed to pause activity: Tts"), 1);
  peer_.Pass();
  EXPECT_EQ(Run(), Log{});  // Not asked again.

  // After a refusal Tts keeps the foreground, and its done report is what frees it for Speech.
  tts->ReportDone();
  EXPECT_EQ(Run(), Log{"Speech:BecomeForeground"});
  EXPECT_EQ(peer_.foreground(), speech);
  EXPECT_EQ(peer_.QueueSize(2), 0u);
}

TEST_F(ActivityManagerTest, RefusedForegroundReturnsToStarted) {
  FakeActivity::Script script = AsksForeground();
  // The base implementation refuses the foreground, which this test relies on.
  script.become = Answer::kBaseDefault;
  FakeActivity* activity = Add(5, "Action", script);
  EXPECT_EQ(Run(), (Log{"Action:Start", "Action:BecomeForeground"}));
  // The activity falls back to STARTED and is not asked again in the same drain: BecomeForeground
  // appears once in the log and there is a single warning.
  EXPECT_EQ(ActivityManagerTestPeer::State(activity), ActivityState::STARTED);
  EXPECT_EQ(peer_.foreground(), nullptr);
  EXPECT_EQ(capture_.CountContaining("Failed to become foreground: Action"), 1);
  EXPECT_EQ(capture_.MessagesAt(base::LOG_WARNING).size(), 1u);
}

TEST_F(ActivityManagerTest, BackgroundUiFollowsForegroundBlocking) {
  FakeActivity::Script alarm_script;
  alarm_script.record_ui = true;
  // Alarm never asks for the foreground, so it only observes how the permission changes.
  Add(7, "Alarm", alarm_script);
  // Nothing in front: background UI is allowed.
  EXPECT_EQ(Run(), (Log{"Alarm:Start", "Alarm:SetBackgroundUiAllowed(true)"}));
  FakeActivity::Script tts_script = AsksForeground();
  tts_script.record_ui = true;
  // Tts gets true and then false in one drain: it starts while nothing is in front, then its own
  // request makes it the candidate. Alarm already has true from before, so it gets only the false,
  // and both are told before Tts becomes foreground.
  FakeActivity* tts = Add(2, "Tts", tts_script);
  // The candidate blocks background UI for everyone, itself included, until it
  // unblocks; each value is sent once.
  EXPECT_EQ(Run(), (Log{"Tts:Start", "Tts:SetBackgroundUiAllowed(true)",
                        "Tts:SetBackgroundUiAllowed(false)", "Alarm:SetBackgroundUiAllowed(false)",
                        "Tts:BecomeForeground"}));
  peer_.Pass();
  EXPECT_EQ(Run(), Log{});
  tts->UnblockBackgroundUI();
  EXPECT_EQ(Run(), (Log{"Tts:SetBackgroundUiAllowed(true)", "Alarm:SetBackgroundUiAllowed(true)"}));
  EXPECT_EQ(capture_.CountContaining("Background UI unblocked for: Tts"), 1);
}

TEST_F(ActivityManagerTest, DoneBehindFrontIsRemovedOnlyAtFront) {
  FakeActivity* front = Add(9, "Front");
  bool second_destroyed = false;
  FakeActivity* second = Add(9, "Second", {}, &second_destroyed);
  Run();
  // Second was never started, since only the front of level 9 runs, yet it can be marked done. It
  // stays in the queue because removal happens at the front.
  manager_->Done(second);
  Run();
  EXPECT_EQ(ActivityManagerTestPeer::State(second), ActivityState::DONE);
  EXPECT_FALSE(second_destroyed);
  EXPECT_EQ(peer_.QueueSize(9), 2u);
  manager_->Done(second);  // A second done is ignored.
  EXPECT_EQ(capture_.CountContaining("Activity done: Second"), 1);
  front->ReportDone();
  // Both activities leave in this one drain. The empty log shows that Second was not started on
  // its way out.
  EXPECT_EQ(Run(), Log{});
  EXPECT_TRUE(second_destroyed);
  EXPECT_EQ(peer_.QueueSize(9), 0u);
}

TEST_F(ActivityManagerTest, StopAndAbortAreSentOnce) {
  FakeActivity::Script script;
  // Neither fake reports done, so both stay queued and the repeated requests below really have a
  // live target.
  script.done_on_abort = false;
  FakeActivity* running = Add(5, "Running", script);
  FakeActivity* queued = Add(5, "Queued", script);
  Run();
  peer_.Stop(queued, StopReason::OTHER);  // NEW: not running, nothing sent.
  peer_.Stop(running, StopReason::PREEMPTED);
  peer_.Stop(running, StopReason::OTHER);
  // An activity that was already told to stop gets no abort on top.
  peer_.Abort(running);
  // Running has had its stop, so only Queued is affected. It never started and therefore gets an
  // Abort instead of a Stop; the repeated call sends nothing.
  peer_.StopLevel(5, StopReason::OTHER);
  peer_.StopLevel(5, StopReason::OTHER);
  EXPECT_EQ(Run(), (Log{"Running:Stop(PREEMPTED)", "Queued:Abort"}));
}

TEST_F(ActivityManagerTest, WakeLockPerActivityExceptHomeAutomation) {
  // The raised level spans just the two Add calls, where the lock messages counted below are
  // expected.
  base::SetVlogLevel(2);
  FakeActivity* tts = Add(2, "Tts");
  Add(8, "Home");
  base::SetVlogLevel(0);
  Run();
  // Two activities were added but only Tts on level 2 takes a lock; Home on level 8 takes none.
  EXPECT_EQ(power_interface_.acquires, 1);
  EXPECT_EQ(capture_.CountContaining("Acquiring lock for Tts"), 1);
  EXPECT_EQ(capture_.CountContaining("Acquiring lock for Home"), 0);
  tts->ReportDone();
  Run();
  EXPECT_EQ(power_interface_.releases, 1);
}

TEST(ActivityManagerNoPowerTest, SameSchedulingWithoutPowerInterface) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context(runner);
  // With no power interface there is nothing to lock, and the activity must still start and reach
  // the foreground as usual.
  PowerManager power_manager(nullptr);
  ActivityManager manager(runner, &power_manager);
  ActivityManagerTestPeer peer(&manager);
  Log log;
  peer.Add(2, std::make_unique<FakeActivity>("Tts", &log, FakeActivity::Script{true}));
  runner->RunUntilIdle();
  EXPECT_EQ(log, (Log{"Tts:Start", "Tts:BecomeForeground"}));
}

TEST_F(ActivityManagerTest, LateAnswersChangeNothing) {
  // A refusal that arrives after the activity finished, while another holds the
  // foreground.
  FakeActivity::Script late = AsksForeground();
  late.become = Answer::kLater;
  FakeActivity* first = Add(5, "First", late);
  Run();
  // Taken out before ReportDone, because later_become belongs to the fake and is destroyed with
  // it.
  Activity::AnswerCallback first_answer = std::move(first->later_become);
  first->ReportDone();
  Run();
  FakeActivity* second = Add(7, "Second", AsksForeground());
  Run();
  ASSERT_EQ(peer_.foreground(), second);
  // First is gone; its answer is dropped without touching it.
  std::move(first_answer).Run(false);
  Run();
  EXPECT_EQ(peer_.foreground(), second);

  // The refusal is dropped before it is treated as a failure, so not even the message appears.
  EXPECT_EQ(capture_.CountContaining("Failed to become foreground"), 0);
}

TEST_F(ActivityManagerTest, AnswersForDoneActivityChangeNothing) {
  // A done activity behind its queue's front is still there when an answer for it
  // comes in; the answer must neither revive it nor take the foreground from another.
  FakeActivity* tts = Add(2, "Tts", AsksForeground());
  // Front never reports done, which keeps Behind in the queue after it is marked done.
  Add(9, "Front");
  FakeActivity* behind = Add(9, "Behind");
  Run();
  manager_->Done(behind);
  Run();
  ASSERT_EQ(peer_.QueueSize(9), 2u);
  ASSERT_EQ(peer_.foreground(), tts);
  for (bool ok : {true, false}) {
    // The peer delivers the answers directly, without a matching request. Together the two passes
    // cover a granted and a refused answer of both kinds.
    peer_.BecameForeground(behind, ok);
    peer_.Paused(behind, ok);
  }
  EXPECT_EQ(Run(), Log{});
  EXPECT_EQ(ActivityManagerTestPeer::State(behind), ActivityState::DONE);
  EXPECT_EQ(peer_.foreground(), tts);
  EXPECT_EQ(capture_.CountContaining("Activity now paused"), 0);
}

TEST_F(ActivityManagerTest, ShutdownGracePeriodEndsAHangingShutdown) {
  FakeActivity::Script hangs;
  hangs.done_on_abort = false;
  bool destroyed = false;
  Add(2, "Hangs", hangs, &destroyed);
  Add(9, "Polite");
  Run();
  peer_.Shutdown();
  // Stops one millisecond short of the limit, so the next step of one millisecond proves that the
  // signal comes exactly when the period ends and not earlier.
  runner_->FastForwardBy(ActivityManager::kDefaultShutdownGracePeriod -
                         base::TimeDelta::FromMilliseconds(1));
  EXPECT_FALSE(peer_.ShutdownSignalled());
  EXPECT_FALSE(destroyed);
  runner_->FastForwardBy(base::TimeDelta::FromMilliseconds(1));
  EXPECT_TRUE(peer_.ShutdownSignalled());
  EXPECT_TRUE(destroyed);
  // Polite answers its Abort with a done report, so only Hangs is named.
  EXPECT_EQ(capture_.MessagesAt(base::LOG_ERROR),
            std::vector<std::string>{"Activity did not finish before shutdown: Hangs"});
}

TEST_F(ActivityManagerTest, ShutdownSignalsWhenEveryActivityReported) {
  Add(2, "Tts", AsksForeground());
  Add(8, "Home");
  Run();
  peer_.Shutdown();
  // The aborts go out as posted work, so nothing has reported done until the runner is drained.
  EXPECT_FALSE(peer_.ShutdownSignalled());
  EXPECT_EQ(Run(), (Log{"Tts:Abort", "Home:Abort"}));
  EXPECT_TRUE(peer_.ShutdownSignalled());
  // Moves past the grace period to show that it logs no error once shutdown has completed.
  runner_->FastForwardUntilNoTasksRemain();
  EXPECT_TRUE(capture_.MessagesAt(base::LOG_ERROR).empty());
}

TEST_F(ActivityManagerTest, DestructionOnActivityThreadDoesNotBlock) {
  FakeActivity::Script hangs;
  hangs.done_on_abort = false;
  bool destroyed = false;
  Add(2, "Hangs", hangs, &destroyed);
  EXPECT_EQ(Run(), Log{"Hangs:Start"});
  // Returns without waiting for the activity, which never reports done: nothing
  // else runs on this thread that could answer.
  manager_.reset();
  EXPECT_TRUE(destroyed);  // It went with the queues.
  // Nothing was left behind to run: no abort of the gone activity, no grace period.
  runner_->FastForwardUntilNoTasksRemain();
  EXPECT_EQ(Run(), Log{});
  EXPECT_TRUE(capture_.MessagesAt(base::LOG_ERROR).empty());
}

// Runs the manager's work on a real thread, leaving the test thread free to destroy the manager
// from outside.
class ActivityManagerThreadTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(thread_.Start()); }
  // Returns once the task itself has run, not the work it posted in turn, so activities added this
  // way may not have started yet. The event lives on this stack frame and is passed by pointer,
  // which is why the wait belongs in here.
  void RunOnThread(base::OnceClosure task) {
    base::WaitableEvent ran;
    thread_.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                   [](base::OnceClosure t, base::WaitableEvent* e) {
                                                     std::move(t).Run();
                                                     e->Signal();
                                                   },
                                                   std::move(task), &ran));
    ASSERT_TRUE(ran.TimedWait(base::TimeDelta::FromSeconds(10)));
  }

  base::Thread thread_{"ActivityThread"};
  PowerManager power_manager_{nullptr};
};

TEST_F(ActivityManagerThreadTest, DestructionFromAnotherThreadWaitsForDone) {
  // Zero checks that an empty manager does not wait for a done report that would never come.
  for (int count : {0, 3}) {
    auto manager = std::make_unique<ActivityManager>(thread_.task_runner(), &power_manager_);
    Log log;  // Touched on the activity thread only until the manager is gone.
    RunOnThread(base::BindOnce(
        [](ActivityManager* m, Log* l, int n) {
          ActivityManagerTestPeer peer(m);
          for (int i = 0; i < n; ++i) {
            peer.Add(9, std::make_unique<FakeActivity>("Settings", l, FakeActivity::Script{}));
          }
        },
        manager.get(), &log, count));
    // Destroys the manager while log is still alive; log is declared after it and would otherwise
    // go first. The fakes write to log until the destructor has finished waiting.
    manager.reset();  // Bounded by the test timeout.
    // With 3 activities on level 9 only the front starts, so the log holds 1 Start and 3 Aborts, 4
    // entries in all. With 0 it stays empty.
    EXPECT_EQ(static_cast<int>(log.size()), count == 0 ? 0 : count + 1);  // Start + aborts.
  }
}

TEST_F(ActivityManagerThreadTest, StoppedActivityThreadDoesNotBlockDestructor) {
  base::test::ScopedLogCapture capture(false);
  auto manager = std::make_unique<ActivityManager>(thread_.task_runner(), &power_manager_);
  // Once the thread has stopped, no posted task can run there, so no done report can arrive. The
  // destructor must return anyway and log one error.
  thread_.Stop();
  manager.reset();
  EXPECT_EQ(capture.MessagesAt(base::LOG_ERROR).size(), 1u);
}

}  // namespace
}  // namespace vocari_client
