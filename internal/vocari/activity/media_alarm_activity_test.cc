/*
 * Exercises the media alarm activity through an activity manager on a runner with mock time, so
 * ringing limits of minutes elapse without waiting. Effects are read from three records: the
 * volume calls reaching the fake volume control, the published scheduler events flattened to
 * strings, and the counters in the fake runtime and host delegate. Tests typically add an alarm,
 * let the runner settle until it rings, provoke one kind of ending or a pause, and compare the
 * records. The last test calls the activity directly, because it needs an order of calls that a
 * manager would not readily produce.
 */
#include "internal/vocari/activity/media_alarm_activity.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/testing/activity_manager_test_peer.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace {

using Log = std::vector<std::string>;
using Volumes = std::vector<std::pair<float, int32_t>>;

// The lower level wins the foreground: in the pause test a turn at 1 displaces an alarm at 7.
constexpr int32_t kSpeechLevel = 1;
constexpr int32_t kAlarmLevel = 7;
// The fake volume control's starting values.
constexpr float kSystemVolume = 0.6f;
constexpr float kAlarmVolume = 0.7f;

// Counts the alarm stops the manager would run.
class CountingRuntime : public test::TestLibvocariRuntime {
 public:
  void StopAlarm() override { ++stop_alarms; }
  int stop_alarms = 0;
};

// Counting the stop calls tells an ending that reaches the host's media from one that leaves it
// alone.
class FakeGlintApiDelegate : public GlintApiDelegate {
 public:
  GlintMetricsLog* CreateMetricsLog() override { return nullptr; }
  void StopMediaAlarmPlayback() override { ++media_stops; }
  int media_stops = 0;
};

class TurnActivity : public Activity {
 public:
  TurnActivity() : Activity("Turn") {}
  void Start() override { ReadyForForeground(); }
  void Stop(StopReason) override { ReportDone(); }
  void BecomeForeground(AnswerCallback done) override { std::move(done).Run(true); }
};

class MediaAlarmActivityTest : public testing::Test {
 protected:
  MediaAlarmActivityTest() {
    // Must come before any alarm is built: the activity's constructor fetches the metrics manager
    // from the runtime and creates its publisher from it.
    runtime_.SetMetricsManager(&metrics_);
    subscription_ = metrics_.Subscribe<monitoring::TimeEventSchedulerEvent>(
        base::BindRepeating(
            [](Log* log, const monitoring::TimeEventSchedulerEvent& event) {
              log->push_back("event:" + std::to_string(event.type) + ":" + event.id + ":" +
                             event.source_name);
            },
            &events_),
        runner_);
  }
  // A test may end with an alarm still ringing, whose session reads and restores the volume as it
  // is destroyed. The manager therefore goes first, and the tasks left on the runner are drained
  // while the other members still exist.
  ~MediaAlarmActivityTest() override {
    manager_.reset();
    runner_->RunUntilIdle();
  }

  // Returns a borrowed pointer, since the manager owns the alarm; don't use it once the alarm has
  // ended. A zero |hold_duration| leaves |ring_ms_| as the ringing limit.
  MediaAlarmActivity* AddAlarm(base::TimeDelta hold_duration = base::TimeDelta()) {
    TimeEvent event;
    event.id = "al7";
    event.type = TimeEventType::ALARM;
    event.alarm_schedule.media_alarm = true;
    event.hold_duration = hold_duration;
    auto activity =
        std::make_unique<MediaAlarmActivity>(event, &ring_ms_, &audio_, &runtime_, runner_);
    MediaAlarmActivity* raw = activity.get();
    peer_.Add(kAlarmLevel, std::move(activity));
    // Runs the start and the foreground grant, so the alarm is already ringing on return. Mock
    // time does not advance here, so the ringing limit stays untouched.
    runner_->RunUntilIdle();
    return raw;
  }

  void PublishSpeechEvent(monitoring::SpeechProcessorEvent::Type type) {
    speech_publisher_->PublishSpeechEvent(type);
    runner_->RunUntilIdle();
  }

  // Pairs of volume and source in call order. Source 0 is the activity itself; the tests use 1 for
  // the user.
  Volumes SetVolumes() { return provider_.volume_control()->system_volumes(); }

  // Empties the record, so a check sees just the events published since the previous call.
  Log TakeEvents() {
    Log out;
    out.swap(events_);
    return out;
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture capture_{false};
  Log events_;
  // Ten minutes (600000 / 60000). The activity keeps a pointer to this and reads the value in
  // Start, not in its constructor.
  int64_t ring_ms_ = 600000;
  monitoring::MetricsManager metrics_;
  CountingRuntime runtime_;
  FakeGlintApiDelegate glint_;
  test::FakeAudioOutputProvider provider_;
  test::FakePlatformApi platform_{&provider_};
  AudioOutputManager audio_{&platform_};
  std::unique_ptr<monitoring::EventPublisher> speech_publisher_ =
      metrics_.CreatePublisher<monitoring::SpeechProcessorEvent>("SpeechProcessor");
  std::unique_ptr<monitoring::Subscription> subscription_;
  PowerManager power_manager_{nullptr};
  std::unique_ptr<ActivityManager> manager_ =
      std::make_unique<ActivityManager>(runner_, &power_manager_);
  ActivityManagerTestPeer peer_{manager_.get()};
};

TEST_F(MediaAlarmActivityTest, AlarmVolumeWhileRingingAndTheUsersChangeIsKept) {
  struct Case {
    const char* name;
    float user_volume;  // Negative: the user leaves the volume alone.
    bool restored;
  };
  const Case cases[] = {
      {"untouched", -1, true},
      {"a change below the tolerance", kAlarmVolume + 0.005f, true},
      {"a change of more than the tolerance", kAlarmVolume + 0.02f, false},
      {"turned down", 0.2f, false},
  };
  runtime_.SetGlintApiDelegate(&glint_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.stop_alarms = 0;
    glint_.media_stops = 0;
    capture_.Clear();
    // The previous case may have left the volume at 0.72, for example. Clearing the calls
    // afterwards keeps this reset out of the expected list.
    provider_.volume_control()->SetSystemVolume(kSystemVolume, 1);
    provider_.volume_control()->ClearCalls();

    MediaAlarmActivity* alarm = AddAlarm();
    EXPECT_EQ(peer_.foreground(), alarm);
    EXPECT_EQ(SetVolumes(), (Volumes{{kAlarmVolume, 0}}));
    EXPECT_EQ(capture_.CountContaining("Adjusting volume to value: 0.7"), 1);
    EXPECT_EQ(TakeEvents(), Log{"event:1:ALARM-al7:MediaAlarmActivity"});

    if (c.user_volume >= 0) provider_.volume_control()->SetSystemVolume(c.user_volume, 1);
    peer_.Stop(alarm, StopReason::PREEMPTED);
    runner_->RunUntilIdle();

    // With the user at 0.705 the distance to 0.7 is under 0.01, so three calls are expected: 0.7,
    // 0.705 and the restored 0.6. At 0.72 the distance is 0.02 and the list ends with the user's
    // call.
    Volumes expected = {{kAlarmVolume, 0}};
    if (c.user_volume >= 0) expected.push_back({c.user_volume, 1});
    if (c.restored) expected.push_back({kSystemVolume, 0});
    EXPECT_EQ(SetVolumes(), expected);
    EXPECT_EQ(TakeEvents(), Log{"event:2:ALARM-al7:MediaAlarmActivity"});
    EXPECT_EQ(glint_.media_stops, 1);
    EXPECT_EQ(runtime_.stop_alarms, 1);
    EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 0u);
  }
}

TEST_F(MediaAlarmActivityTest, FinishedConversationTurnEndsTheRingingAsIs) {
  // With a delegate registered, zero media stops below can only come from the way the ringing
  // ended.
  runtime_.SetGlintApiDelegate(&glint_);
  AddAlarm();
  TakeEvents();
  // Other speech events leave it ringing.
  PublishSpeechEvent(monitoring::SpeechProcessorEvent::CONVERSATION_TURN_STARTED);
  PublishSpeechEvent(monitoring::SpeechProcessorEvent::FINISHED_WITHOUT_RESPONDING);
  EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 1u);
  EXPECT_EQ(TakeEvents(), Log{});

  // The session marks the turn as finished before it runs the callback, so its destructor leaves
  // the volume alone, and End(false) skips the host's media stop.
  PublishSpeechEvent(monitoring::SpeechProcessorEvent::CONVERSATION_TURN_FINISHED);
  EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 0u);
  EXPECT_EQ(TakeEvents(), Log{"event:2:ALARM-al7:MediaAlarmActivity"});
  // The volume stays at the alarm volume and the media is left to the host, but the
  // alarm is stopped.
  EXPECT_EQ(SetVolumes(), (Volumes{{kAlarmVolume, 0}}));
  EXPECT_EQ(glint_.media_stops, 0);
  EXPECT_EQ(runtime_.stop_alarms, 1);

  // Later turns reach nobody.
  PublishSpeechEvent(monitoring::SpeechProcessorEvent::CONVERSATION_TURN_FINISHED);
  EXPECT_EQ(runtime_.stop_alarms, 1);
}

TEST_F(MediaAlarmActivityTest, TimeoutStopsTheMediaOnlyWithAHostDelegate) {
  for (bool with_delegate : {true, false}) {
    SCOPED_TRACE(with_delegate ? "with delegate" : "without delegate");
    // A runtime for each round, so the delegate registered in the first does not carry over and
    // the stop count starts at zero. The alarm has to end within the round because it borrows this
    // object.
    CountingRuntime runtime;
    runtime.SetMetricsManager(&metrics_);
    if (with_delegate) runtime.SetGlintApiDelegate(&glint_);
    glint_.media_stops = 0;
    TimeEvent event;
    event.id = "al8";
    event.type = TimeEventType::ALARM;
    peer_.Add(kAlarmLevel,
              std::make_unique<MediaAlarmActivity>(event, &ring_ms_, &audio_, &runtime, runner_));
    runner_->RunUntilIdle();
    TakeEvents();

    // At 599999 ms it must still ring; the next millisecond reaches the 600000 ms limit.
    runner_->FastForwardBy(base::Milliseconds(ring_ms_ - 1));
    EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 1u);
    runner_->FastForwardBy(base::Milliseconds(1));
    EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 0u);
    EXPECT_EQ(TakeEvents(), Log{"event:2:ALARM-al8:MediaAlarmActivity"});
    EXPECT_EQ(glint_.media_stops, with_delegate ? 1 : 0);
    EXPECT_EQ(runtime.stop_alarms, 1);
  }
}

TEST_F(MediaAlarmActivityTest, PauseKeepsTheRingingAndTheVolume) {
  MediaAlarmActivity* alarm = AddAlarm();
  TakeEvents();
  auto turn_owned = std::make_unique<TurnActivity>();
  TurnActivity* turn = turn_owned.get();
  peer_.Add(kSpeechLevel, std::move(turn_owned));
  runner_->RunUntilIdle();
  EXPECT_EQ(peer_.foreground(), turn);
  EXPECT_EQ(capture_.CountContaining("Activity now paused: MediaAlarmActivity"), 1);
  // Pause answers and then asks for the foreground again, which is why the alarm is waiting rather
  // than done.
  EXPECT_EQ(ActivityManagerTestPeer::State(alarm), ActivityState::WAITING_FOR_FOREGROUND);

  peer_.Stop(turn, StopReason::OTHER);
  runner_->RunUntilIdle();
  // This second grant calls StartRinging again, which returns early because the ringing session
  // still exists.
  EXPECT_EQ(peer_.foreground(), alarm);
  // No end and no second start of ringing, and the volume was set once.
  EXPECT_EQ(TakeEvents(), Log{});
  EXPECT_EQ(SetVolumes(), (Volumes{{kAlarmVolume, 0}}));
  EXPECT_EQ(runtime_.stop_alarms, 0);
}

TEST_F(MediaAlarmActivityTest, EventDurationLimitsTheRinging) {
  // The event's own 45 seconds take precedence over the ten minutes in |ring_ms_|.
  AddAlarm(base::Seconds(45));
  runner_->FastForwardBy(base::Seconds(45) - base::Milliseconds(1));
  EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 1u);
  runner_->FastForwardBy(base::Milliseconds(1));
  EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 0u);
  EXPECT_EQ(runtime_.stop_alarms, 1);
}

TEST_F(MediaAlarmActivityTest, ForegroundGrantAfterTheEndRaisesNothing) {
  // A grant already posted when a stop arrived: the ended activity stays silent.
  TimeEvent event;
  event.id = "al9";
  event.type = TimeEventType::ALARM;
  // Built without a manager, so the test can place the stop ahead of the grant.
  MediaAlarmActivity alarm(event, &ring_ms_, &audio_, &runtime_, runner_);
  alarm.Stop(StopReason::OTHER);
  bool answer = false;
  alarm.BecomeForeground(base::BindOnce([](bool* out, bool ok) { *out = ok; }, &answer));
  runner_->RunUntilIdle();
  // The grant is still answered with true, although nothing starts to ring.
  EXPECT_TRUE(answer);
  EXPECT_EQ(SetVolumes(), Volumes{});
  EXPECT_EQ(TakeEvents(), Log{});
  // Stop came before any ringing session existed, so StopRinging returned before publishing an end
  // or stopping the alarm.
  EXPECT_EQ(runtime_.stop_alarms, 0);
}

}  // namespace
}  // namespace vocari_client
