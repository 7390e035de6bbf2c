/*
 * Exercises a real AlarmSoundPlayer against a fake manager and an activity control that records
 * its calls, so the tests can check which calls went out and in what order. The fixture creates
 * the player while a mock task runner is the current one, so option updates posted from other
 * threads wait there until a test runs them by hand. The tests cover the ringing event and its
 * label announcement, a repeated cancel, and option updates from other threads, one of which is
 * still queued when the player is destroyed.
 */
#include "internal/vocari/scheduler/alarm_sound_player.h"

#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "internal/vocari/activity/alarm_activity_control.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/scheduler/time_event.h"

namespace vocari_client {
namespace {

// Keeps starts and cancels in one list, so a single comparison checks both the calls and their
// order. The lock allows calls from a thread other than the one reading the list.
class RecordingActivityControl : public AlarmActivityControl {
 public:
  void StartAlarmSound(const TimeEvent& event) override {
    base::AutoLock hold(lock_);
    calls_.push_back("start " + event.id);
  }
  void CancelTimerAlarmActivity() override {
    base::AutoLock hold(lock_);
    calls_.push_back("cancel");
  }
  std::vector<std::string> calls() {
    base::AutoLock hold(lock_);
    return calls_;
  }

 private:
  base::Lock lock_;
  std::vector<std::string> calls_;
};

class AlarmSoundPlayerTest : public testing::Test {
 protected:
  AlarmSoundPlayerTest() {
    AlarmOptions options;
    // Differs from the default of 600000, so a player that ignored the options passed to Create
    // would fail the snooze checks.
    options.snooze_duration_ms = 300000;
    // Create captures the current runner, so context_ must already be in force; it is, because
    // members are initialised before this body runs.
    player_ = AlarmSoundPlayer::Create(options, &manager_, &activity_);
  }

  static TimeEvent Alarm(const std::string& id, const std::string& label) {
    return TimeEvent(id, base::Time::FromUnixSeconds(1600000000), label,
                     AlarmSchedule(7, 0, 0, 0), TimeEventCallback());
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  test::FakeVocariManagerInternal manager_;
  RecordingActivityControl activity_;
  // Declared last, so it is destroyed before the manager and the activity control it borrows.
  std::unique_ptr<AlarmSoundPlayer> player_;
};

TEST_F(AlarmSoundPlayerTest, StartAnnouncesOnlyLabelledAlarms) {
  EXPECT_FALSE(player_->GetRingingEvent());
  player_->StartAlarm(Alarm("plain", ""));
  EXPECT_TRUE(manager_.voiceless().empty());
  player_->StartAlarm(Alarm("labelled", "Pills"));
  ASSERT_EQ(manager_.voiceless().size(), 1u);
  const test::FakeVocariManagerInternal::Voiceless voiceless = manager_.voiceless()[0];
  EXPECT_TRUE(voiceless.parsed);
  EXPECT_EQ(voiceless.input_name, "vcri.input.GENERATE_LABEL_TTS");
  EXPECT_TRUE(voiceless.params.empty());
  EXPECT_EQ(voiceless.description, "alarm label announcement");
  // There is no cancel between the two starts: a second alarm replaces the ringing event without a
  // call to stop the first.
  EXPECT_EQ(activity_.calls(), (std::vector<std::string>{"start plain", "start labelled"}));

  std::unique_ptr<TimeEvent> ringing = player_->GetRingingEvent();
  ASSERT_TRUE(ringing);
  EXPECT_EQ(ringing->id, "labelled");
  EXPECT_EQ(ringing->label, "Pills");
  EXPECT_EQ(ringing->fire_time, base::Time::FromUnixSeconds(1600000000));
}

TEST_F(AlarmSoundPlayerTest, CancelTwice) {
  player_->StartAlarm(Alarm("a", ""));
  base::test::ScopedLogCapture log(false);
  EXPECT_TRUE(player_->Cancel());
  EXPECT_TRUE(log.Contains("CANCELLING"));
  // The first Cancel cleared the ringing event, so this one must not reach the activity control;
  // the list below holds a single cancel.
  EXPECT_FALSE(player_->Cancel());
  EXPECT_FALSE(player_->GetRingingEvent());
  EXPECT_EQ(activity_.calls(), (std::vector<std::string>{"start a", "cancel"}));
}

TEST_F(AlarmSoundPlayerTest, OptionsFromAnotherThreadApplyOnTheCreatingRunner) {
  EXPECT_EQ(player_->GetSnoozeDuration(), 300000);
  AlarmOptions options;
  options.snooze_duration_ms = 120000;
  // On the creating runner: at once.
  player_->UpdateAlarmOptions(options);
  EXPECT_EQ(player_->GetSnoozeDuration(), 120000);

  base::Thread thread("OptionsWriter");
  ASSERT_TRUE(thread.Start());
  base::WaitableEvent done;
  options.snooze_duration_ms = 60000;
  thread.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                [](AlarmSoundPlayer* player,
                                                   AlarmOptions options,
                                                   base::WaitableEvent* done) {
                                                  player->UpdateAlarmOptions(options);
                                                  done->Signal();
                                                },
                                                player_.get(), options, &done));
  // Once signalled, the update is certainly in the mock runner's queue, so the next check cannot
  // pass merely because the writer was slow.
  ASSERT_TRUE(done.TimedWait(base::TimeDelta::FromSeconds(10)));
  thread.Stop();
  EXPECT_EQ(player_->GetSnoozeDuration(), 120000) << "not before the posted task runs";
  runner_->RunUntilIdle();
  EXPECT_EQ(player_->GetSnoozeDuration(), 60000);

  // A post that arrives after the player is gone is dropped.
  base::Thread late("LateWriter");
  ASSERT_TRUE(late.Start());
  base::WaitableEvent posted;
  late.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                              [](AlarmSoundPlayer* player, AlarmOptions options,
                                                 base::WaitableEvent* posted) {
                                                player->UpdateAlarmOptions(options);
                                                posted->Signal();
                                              },
                                              player_.get(), options, &posted));
  // The writer uses the raw player pointer, so its call must have returned before the player is
  // destroyed below.
  ASSERT_TRUE(posted.TimedWait(base::TimeDelta::FromSeconds(10)));
  late.Stop();
  // The update is still queued here. Running it afterwards exercises the weak pointer: the task
  // must not touch the destroyed player.
  player_.reset();
  runner_->RunUntilIdle();
}

}  // namespace
}  // namespace vocari_client
