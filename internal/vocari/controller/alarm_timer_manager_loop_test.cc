// The whole loop on mock time: the host's operations go through the real action
// processor to the real scheduler module (time-event scheduler mode) and the alarm
// and timer modules, whose reports come back to the manager.
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "base/test/scoped_log_capture.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "contrib/platform/platform_api.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/time/alarm_module.h"
#include "internal/vocari/action/time/scheduler_module.h"
#include "internal/vocari/action/time/time_module_test_support.h"
#include "internal/vocari/action/time/timer_module.h"
#include "internal/vocari/controller/alarm_timer_manager_impl.h"

namespace vocari_client {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// 2030-01-01 00:00:00 UTC.
constexpr int64_t kStart = 1893456000;

// Runs every ExecuteAction through the processor on the test's runner, as the
// manager facade would on its thread, and records voiceless inputs.
class LoopManagerInternal : public test::FakeVocariManagerInternal {
 public:
  void ExecuteAction(const std::string& action_name, const ActionContext& context,
                     ActionDoneCallback done) override {
    // The name is recorded before the task is posted, so names lists requests in call order, even
    // those whose action has not run yet.
    names.push_back(action_name);
    // Posting means the action starts after the caller has returned, so its reports do not
    // re-enter the manager in the middle of an operation. The context is cloned because the
    // caller's reference may be gone by then, while the bound `this` is a raw pointer: the task
    // has to run before internal_ is destroyed.
    base::SequencedTaskRunnerHandle::Get()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](LoopManagerInternal* self, const std::string& name,
                          std::unique_ptr<ActionContext> context, ActionDoneCallback done) {
                         std::unique_ptr<Action> action =
                             self->processor->CreateAction(name, std::move(context));
                         action->Start();
                         action->Execute(base::BindRepeating(
                             [](std::vector<std::string>* results, ActionDoneCallback done,
                                const ActionResult& result) {
                               // Each result is kept as the status number, a space and the
                               // message, and is recorded before the caller's callback runs.
                               results->push_back(std::to_string(result.status) + " " +
                                                  result.message);
                               // Callers may pass an empty callback, and running one would crash.
                               if (done)
                                 done.Run(result);
                             },
                             &self->results, done));
                         // The action stays alive after this task ends, so a result that arrives
                         // later still has its object. Stop() clears the list.
                         self->actions.push_back(std::move(action));
                       },
                       this, action_name, context.Clone(), std::move(done)));
  }
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    for (const Voiceless& v : voiceless())
      out.push_back(v.input_name);
    return out;
  }

  // Start() sets this after the manager is built. Posted tasks dereference it without a check, so
  // it must be set before the runner runs.
  ActionProcessor* processor = nullptr;
  std::vector<std::string> names;
  std::vector<std::string> results;
  std::vector<std::unique_ptr<Action>> actions;
};

// Offers the manager file access and nothing else; the other providers are null. The file provider
// is borrowed and must outlive this object.
class FilesPlatform : public vocari::PlatformApi {
 public:
  explicit FilesPlatform(vocari::FileProvider* files) : files_(files) {}
  vocari::AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  vocari::AuthProvider* GetAuthProvider() override { return nullptr; }
  vocari::FileProvider* GetFileProvider() override { return files_; }
  vocari::NetworkProvider* GetNetworkProvider() override { return nullptr; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  vocari::FileProvider* const files_;
};

// Start() and Stop() build and tear down everything that a restart replaces. The environment, with
// its clock, runner, player and module store, and the directory of files stay for the whole test,
// which is what lets a second Start() find earlier alarms and timers.
class AlarmTimerLoopTest : public ::testing::Test {
 protected:
  AlarmTimerLoopTest() {
    // The key is held statically, so a later test in the same process finds it set and leaves it.
    // It has to be in place before Start(), because the manager's constructor reads the scrambled
    // files.
    if (!vocari::ScrambledBlobKey::IsSet())
      vocari::ScrambledBlobKey::Set("alarm-timer-loop-key");
    // mkdtemp writes the unique suffix into this buffer, so it must be a writable array. A fresh
    // directory for each test keeps stored alarms from leaking into the next one.
    char dir_template[] = "/tmp/alarm_timer_loop_test.XXXXXX";
    CHECK(mkdtemp(dir_template));
    dir_ = dir_template;
    files_ = std::make_unique<vocari::FileProviderImpl>(
        "{\"platform_config\":{\"root_path\":\"" + dir_ + "/\"}}");
    platform_ = std::make_unique<FilesPlatform>(files_.get());
    Start();
  }
  ~AlarmTimerLoopTest() override {
    // The manager has to be gone before its directory is deleted.
    Stop();
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // New modules and manager over the same files and module store.
  void Start() {
    // Built first because the manager and all three modules keep a pointer to it.
    internal_ = std::make_unique<LoopManagerInternal>();
    manager_ = std::make_unique<AlarmTimerManagerImpl>(internal_.get(), env_.player_.get(),
                                                       platform_.get(), env_.clock(), env_.runner_);
    processor_ = ActionProcessor::Create(&env_.metrics_);
    internal_->processor = processor_.get();
    // The manager is passed in as the observer of delayed actions, so it must exist before the
    // scheduler module and be destroyed after it.
    scheduler_ = std::make_unique<SchedulerModule>(internal_.get(), manager_.get(), &env_.scheduler_,
                                                   &env_.store_, nullptr, env_.runner_,
                                                   &env_.metrics_);
    alarms_ = std::make_unique<AlarmModule>(&env_.scheduler_, env_.player_.get(), &env_.store_,
                                            internal_.get(), env_.clock());
    timers_ = std::make_unique<TimerModule>(&env_.scheduler_, env_.player_.get(), &env_.store_,
                                            internal_.get(), env_.clock());
    processor_->RegisterModule(scheduler_.get());
    processor_->RegisterModule(alarms_.get());
    processor_->RegisterModule(timers_.get());
    // Runs whatever construction and registration posted, so a test begins with restored state
    // settled.
    env_.runner_->RunUntilIdle();
  }
  void Stop() {
    // Tasks already due hold raw pointers to internal_, so they are run while everything still
    // exists. Teardown then goes from the users to what they use: actions, processor, modules,
    // manager and finally internal_.
    env_.runner_->RunUntilIdle();
    internal_->actions.clear();
    processor_.reset();
    timers_.reset();
    alarms_.reset();
    scheduler_.reset();
    manager_.reset();
    internal_.reset();
  }

  // Returns the first match, or null. The pointer points into the given vector, so it is valid
  // until that vector is reassigned or destroyed.
  const AlarmTimerEvent* Find(const std::vector<AlarmTimerEvent>& events, int32_t type) {
    for (const AlarmTimerEvent& e : events) {
      if (e.type == type)
        return &e;
    }
    return nullptr;
  }
  int64_t NowMs() { return env_.Now().ToJavaTime(); }

  // Declared first, hence destroyed last: the objects below borrow its clock, runner, player and
  // store. Starting at midnight UTC makes wall times easy to turn into offsets from kStart.
  test::TimeModuleEnvironment env_{kStart, "UTC"};
  base::test::ScopedLogCapture log_{false};
  std::string dir_;
  std::unique_ptr<vocari::FileProviderImpl> files_;
  std::unique_ptr<FilesPlatform> platform_;
  std::unique_ptr<LoopManagerInternal> internal_;
  std::unique_ptr<AlarmTimerManagerImpl> manager_;
  std::unique_ptr<ActionProcessor> processor_;
  std::unique_ptr<SchedulerModule> scheduler_;
  std::unique_ptr<AlarmModule> alarms_;
  std::unique_ptr<TimerModule> timers_;
};

TEST_F(AlarmTimerLoopTest, AlarmRingsThroughTheFallbackAndSnoozes) {
  int ringing_calls = 0;
  manager_->RegisterRingingStateListener(AlarmTimerListener(
      &ringing_calls, [](void* c) { ++*static_cast<int*>(c); }, nullptr));

  // 00:01:00 on the starting day is 60 seconds after kStart, hence the fire time (1893456000 + 60)
  // * 1000 below.
  manager_->CreateAlarm(TimeOfDay{0, 1, 0}, Date{2030, 1, 1}, "wake");
  env_.runner_->RunUntilIdle();
  std::vector<AlarmTimerEvent> all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].alarm.alarm_id, 0);
  EXPECT_EQ(all[0].alarm.state, AlarmState::SCHEDULED);
  EXPECT_EQ(all[0].alarm.label, "wake");
  EXPECT_EQ(all[0].alarm.fire_time, (kStart + 60) * 1000);

  // At its time the service is asked; the alarm is hidden while it is triggered.
  env_.runner_->FastForwardBy(base::Seconds(60));
  EXPECT_THAT(internal_->inputs(), Contains("scheduler.TRIGGER"));
  EXPECT_TRUE(manager_->GetAllEvents().empty());
  // No answer: the device's fallback rings it, with the alarm in its arguments.
  env_.runner_->FastForwardBy(base::Seconds(7));
  EXPECT_THAT(internal_->names, Contains("alarm.RING_ALARM"));
  EXPECT_THAT(env_.log_, Contains(testing::StartsWith("StartAlarmSound ")));
  std::unique_ptr<TimeEvent> ringing = env_.player_->GetRingingEvent();
  ASSERT_TRUE(ringing);

  // The ringing activity reports it.
  manager_->OnFiringEventStarted(*ringing);
  // Listener calls are posted to the runner, so the counter changes only once it runs.
  env_.runner_->RunUntilIdle();
  EXPECT_EQ(ringing_calls, 1);
  EXPECT_EQ(manager_->GetRingingEvent().type, AlarmTimerEventType::ALARM);

  // The snooze counts from now, not from the original alarm time: the clock stands at 67 seconds,
  // so the new fire time is 367 seconds after kStart.
  manager_->SnoozeAlarm(0, 300);
  manager_->OnFiringEventStopped();
  env_.runner_->RunUntilIdle();
  EXPECT_EQ(ringing_calls, 2);
  EXPECT_FALSE(env_.player_->GetRingingEvent());
  all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 1u);
  // Snoozing updates the existing record, so the event id stays 0.
  EXPECT_EQ(all[0].alarm.alarm_id, 0);
  EXPECT_EQ(all[0].alarm.state, AlarmState::SNOOZED);
  EXPECT_EQ(all[0].alarm.fire_time, NowMs() + 300000);
  // The snoozed alarm survives the follow-up after its ringing.
  env_.runner_->FastForwardBy(base::Seconds(11));
  // Eleven seconds is well short of the 300-second snooze, so the alarm has not rung again. The
  // follow-up removes an alarm whose action is still marked as triggered.
  EXPECT_EQ(manager_->GetAllEvents().size(), 1u);
}

TEST_F(AlarmTimerLoopTest, TimerPausedResumedExtendedAndRestarted) {
  manager_->CreateTimer(120, "tea");
  env_.runner_->RunUntilIdle();
  std::vector<AlarmTimerEvent> all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].timer.state, TimerState::RUNNING);
  EXPECT_EQ(all[0].timer.original_duration_ms, 120000);

  env_.runner_->FastForwardBy(base::Seconds(20));
  manager_->PauseTimer(0);
  env_.runner_->RunUntilIdle();
  all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].timer.state, TimerState::PAUSED);
  // 120 seconds less the 20 that ran leaves 100.
  EXPECT_EQ(all[0].timer.remaining_duration_ms, 100000);

  // Time spent paused must not count against the timer.
  env_.runner_->FastForwardBy(base::Seconds(50));
  manager_->ResumeTimer(0);
  env_.runner_->RunUntilIdle();
  // The resume has been run to its end first, so the extension works on a running timer's record.
  manager_->AddTimeToTimer(0, 60);
  env_.runner_->RunUntilIdle();
  all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].timer.timer_id, 0);
  EXPECT_EQ(all[0].timer.state, TimerState::RUNNING);
  EXPECT_EQ(all[0].timer.label, "tea");
  // The 100 seconds left plus the 60 added give 160.
  const int64_t fire_ms = NowMs() + 160000;
  EXPECT_EQ(all[0].timer.fire_time, fire_ms);

  // An alarm and a second, paused timer; then a restart brings them back.
  manager_->CreateAlarm(TimeOfDay{9, 0, 0}, Date{2030, 1, 2}, "work");
  manager_->CreateTimer(600, "eggs");
  env_.runner_->RunUntilIdle();
  // Ids follow creation order: "tea" is 0, the alarm 1 and "eggs" 2.
  manager_->PauseTimer(2);
  env_.runner_->RunUntilIdle();
  Stop();
  Start();
  all = manager_->GetAllEvents();
  ASSERT_EQ(all.size(), 3u);
  // A new manager's id counter starts at 0 again, so the restored events are recognised by type,
  // state and label.
  const AlarmTimerEvent* alarm = Find(all, AlarmTimerEventType::ALARM);
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->alarm.label, "work");
  EXPECT_EQ(alarm->alarm.state, AlarmState::SCHEDULED);
  int paused = 0;
  for (const AlarmTimerEvent& e : all) {
    if (e.type == AlarmTimerEventType::TIMER && e.timer.state == TimerState::PAUSED) {
      ++paused;
      EXPECT_EQ(e.timer.label, "eggs");
    }
  }
  EXPECT_EQ(paused, 1);
  // Order: the running timer (earliest) comes next.
  const AlarmTimerEvent next = manager_->GetNextEvent();
  EXPECT_EQ(next.type, AlarmTimerEventType::TIMER);
  EXPECT_EQ(next.timer.fire_time, fire_ms);

  // The extended timer fires at its extended time, not before.
  const int64_t until_fire_ms = fire_ms - NowMs();
  // No mock time has passed since fire_ms was computed, so this moves 160 - 61 = 99 seconds and
  // leaves 61 to go.
  env_.runner_->FastForwardBy(base::Milliseconds(until_fire_ms - 61000));
  // Reads the current inputs on each call. The restart made a new internal_, so triggers from
  // before it are not counted.
  const auto triggers = [&] {
    int n = 0;
    for (const std::string& input : internal_->inputs())
      n += input == "scheduler.TRIGGER";
    return n;
  };
  EXPECT_EQ(triggers(), 0);
  // Ends one second past the fire time.
  env_.runner_->FastForwardBy(base::Seconds(62));
  EXPECT_EQ(triggers(), 1);
}

}  // namespace
}  // namespace vocari_client
