/*
 * Runs CallActivity inside a real ActivityManager and follows it through start, pause, resume and
 * end. The fake call controller, the start callback and the competing turn all write to one log,
 * so the order between them can be compared. Run drains the task queue and empties the log, so an
 * expectation covers just the events since the previous Run. A test peer adds and stops activities
 * and looks into the manager's queues.
 */
#include "internal/vocari/activity/call_activity.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/testing/activity_manager_test_peer.h"
#include "internal/vocari/controller/communication_entrypoint.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace {

using Log = std::vector<std::string>;

// The smaller number is the higher priority: a turn at level 1 takes the foreground from a call at
// level 4.
constexpr int32_t kSpeechLevel = 1;
constexpr int32_t kCallLevel = 4;

class RecordingCommunicationManager : public CommunicationManager {
 public:
  explicit RecordingCommunicationManager(Log* log) : log_(log) {}
  bool HasOngoingCall() override { return true; }
  void StopCall(int32_t, int32_t) override { log_->push_back("StopCall"); }
  void SetPaused(bool paused) override {
    log_->push_back(paused ? "SetPaused(true)" : "SetPaused(false)");
  }
  void UpdateAuthTokens(const std::vector<vocari::AuthToken>&) override {}

 private:
  Log* log_;
};

// A higher activity that takes the foreground when it asks and ends when told.
class TurnActivity : public Activity {
 public:
  explicit TurnActivity(Log* log) : Activity("Turn"), log_(log) {}
  void Start() override { ReadyForForeground(); }
  // Unlike the call, the turn ends as soon as it is asked to, which lets a test free the
  // foreground with a single Stop.
  void Stop(StopReason) override { ReportDone(); }
  void BecomeForeground(AnswerCallback done) override {
    log_->push_back("Turn:foreground");
    std::move(done).Run(true);
  }

 private:
  Log* log_;
};

class CallActivityTest : public testing::Test {
 protected:
  // The manager owns the call; the returned pointer is good only until the manager drops it, which
  // follows EndCall and the next Run.
  CallActivity* AddCall() {
    auto call = std::make_unique<CallActivity>(
        &communication_manager_,
        base::BindOnce([](Log* log) { log->push_back("started"); }, &log_));
    CallActivity* raw = call.get();
    peer_.Add(kCallLevel, std::move(call));
    return raw;
  }
  Log Run() {
    runner_->RunUntilIdle();
    Log out;
    // Swapping with an empty log returns the events and clears |log_| in one step, so the next Run
    // starts from nothing.
    out.swap(log_);
    return out;
  }

  // Member order matters below. The runner precedes the context built on it, and the log, call
  // controller and power manager precede the manager. Destruction goes in reverse, so the manager
  // and the activities it owns are gone before the objects those activities point to.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture capture_{false};
  Log log_;
  RecordingCommunicationManager communication_manager_{&log_};
  PowerManager power_manager_{nullptr};
  std::unique_ptr<ActivityManager> manager_ =
      std::make_unique<ActivityManager>(runner_, &power_manager_);
  ActivityManagerTestPeer peer_{manager_.get()};
};

TEST_F(CallActivityTest, HigherActivityPausesTheCallAndItsEndResumesIt) {
  CallActivity* call = AddCall();
  // Even a first start logs SetPaused(false), because BecomeForeground tells the controller before
  // it runs the start callback.
  EXPECT_EQ(Run(), (Log{"SetPaused(false)", "started"}));
  EXPECT_EQ(peer_.foreground(), call);
  EXPECT_EQ(capture_.CountContaining("Background UI unblocked for: CallActivity"), 1);

  auto turn_owned = std::make_unique<TurnActivity>(&log_);
  TurnActivity* turn = turn_owned.get();
  peer_.Add(kSpeechLevel, std::move(turn_owned));
  // The order is part of the check: the call is paused before the turn is given the foreground.
  EXPECT_EQ(Run(), (Log{"SetPaused(true)", "Turn:foreground"}));
  EXPECT_EQ(peer_.foreground(), turn);
  EXPECT_EQ(capture_.CountContaining("Activity now paused: CallActivity"), 1);
  // The paused call asked for the foreground again and waits for it.
  EXPECT_EQ(ActivityManagerTestPeer::State(call), ActivityState::WAITING_FOR_FOREGROUND);

  // The turn ends: the call resumes, and the start callback does not run again.
  peer_.Stop(turn, StopReason::OTHER);
  EXPECT_EQ(Run(), Log{"SetPaused(false)"});
  EXPECT_EQ(peer_.foreground(), call);
}

TEST_F(CallActivityTest, StopRequestsLeaveTheCallRunning) {
  for (StopReason reason : {StopReason::BARGE_IN, StopReason::PREEMPTED}) {
    CallActivity* call = AddCall();
    Run();
    peer_.Stop(call, reason);
    // An empty log means that the stop request neither paused nor resumed the call.
    EXPECT_EQ(Run(), Log{});
    EXPECT_EQ(ActivityManagerTestPeer::State(call), ActivityState::FOREGROUND);
    EXPECT_EQ(peer_.QueueSize(kCallLevel), 1u);

    // A null closure is accepted. Ending the call here also empties the level, so the second round
    // starts with a queue of its own and can expect a size of 1 again.
    call->EndCall(base::OnceClosure());
    Run();
    EXPECT_EQ(peer_.QueueSize(kCallLevel), 0u);
  }
  // The capture spans both rounds, with one error for each reason.
  EXPECT_EQ(capture_.CountContaining("CallActivity must be stopped by vocari_communication_manager."),
            2);
}

TEST_F(CallActivityTest, EndCallReportsDoneThenRunsTheClosure) {
  CallActivity* call = AddCall();
  Run();
  bool closure_ran = false;
  bool done_before_closure = false;
  // The bound raw pointers refer to locals and the fixture, which is fine because EndCall runs the
  // closure before it returns.
  call->EndCall(base::BindOnce(
      [](bool* ran, bool* posted_first, ActivityManagerTestPeer* peer) {
        *ran = true;
        // The done report is posted before the closure runs; the manager sees it next.
        *posted_first = peer->QueueSize(kCallLevel) == 1u;
      },
      &closure_ran, &done_before_closure, &peer_));
  // Checked before Run, so the closure cannot have waited for a posted task.
  EXPECT_TRUE(closure_ran);
  EXPECT_TRUE(done_before_closure);
  Run();
  EXPECT_EQ(peer_.QueueSize(kCallLevel), 0u);
  EXPECT_EQ(peer_.foreground(), nullptr);
  EXPECT_EQ(capture_.CountContaining("Activity done: CallActivity"), 1);
}

TEST_F(CallActivityTest, WithoutACallControllerTheCallStillRuns) {
  // Both the controller and the start callback are null, so BecomeForeground skips both and still
  // answers true.
  auto call_owned = std::make_unique<CallActivity>(nullptr, base::OnceClosure());
  CallActivity* call = call_owned.get();
  peer_.Add(kCallLevel, std::move(call_owned));
  Run();
  EXPECT_EQ(peer_.foreground(), call);
  peer_.Add(kSpeechLevel, std::make_unique<TurnActivity>(&log_));
  // The call is paused here too, but with no controller only the turn leaves a trace in the log.
  EXPECT_EQ(Run(), Log{"Turn:foreground"});
  // The turn still holds the foreground, so this ends a call that is waiting, not one in front.
  call->EndCall(base::OnceClosure());
  Run();
  EXPECT_EQ(peer_.QueueSize(kCallLevel), 0u);
}

}  // namespace
}  // namespace vocari_client
