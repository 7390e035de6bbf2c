/*
 * Runs TimerAlarmActivity under a real ActivityManager on mock time and judges it by its side
 * effects: clips asked for, outputs created, focus changes, bus events, and stop-word and firing
 * calls. The fixture's fakes and its bus subscription append text lines to shared logs, which
 * Take() and TakeEvents() empty, so an expectation covers what happened since the previous take.
 * Audio work runs on a second thread, so a test changes something, calls Settle(), and only then
 * looks at the result. Time moves only through FastForwardBy(), which lets the timeout and backoff
 * tests check both sides of a limit to the millisecond.
 */
#include "internal/vocari/activity/timer_alarm_activity.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "contrib/platform/file_provider.h"
#include "contrib/platform/platform_api.h"
#include "gtest/gtest.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/testing/activity_manager_test_peer.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/controller/firing_event_observer.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/resources/builtin_resource_clips.h"
#include "internal/vocari/resources/resource_manager.h"
#include "internal/vocari/speech/speech_input_controller.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace {

using Log = std::vector<std::string>;
using Type = TimeEventType;

// The smaller number wins the foreground: a turn at 1 displaces an alarm at 7, which the
// background and pause tests depend on.
constexpr int32_t kSpeechLevel = 1;
constexpr int32_t kAlarmLevel = 7;
// Negative, so it cannot be mistaken for a real clip; 0 is a valid id, the one a foreground alarm
// rings with.
constexpr int kNoClip = -1;
// One second of the built-in clips' 48 kHz stereo 16-bit output.
constexpr int32_t kFillBytes = 48000 * 4;

// Reads give nothing and writes and resource lookups fail, so the sound in these tests comes from
// TestResourceManager's own table and not from a file provider.
class NoFiles : public vocari::FileProvider {
 public:
  std::string ReadFile(const std::string&) override { return ""; }
  bool WriteFile(const std::string&, const std::string&) override { return false; }
  std::string ReadSecureFile(const std::string&) override { return ""; }
  bool WriteSecureFile(const std::string&, const std::string&) override { return false; }
  bool GetResource(int, std::string*) override { return false; }
  void DeleteAllData() override {}
};

// Given to the runtime only. Audio goes through the separate platform_ member, so a null output
// provider here does not silence the alarms.
class FilesOnlyPlatform : public vocari::PlatformApi {
 public:
  vocari::AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  vocari::AuthProvider* GetAuthProvider() override { return nullptr; }
  vocari::FileProvider* GetFileProvider() override { return &files_; }
  vocari::NetworkProvider* GetNetworkProvider() override { return nullptr; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  NoFiles files_;
};

// Hands out the built-in clips, except those the test removes or replaces, and
// records which ones were asked for.
class TestResourceManager : public ResourceManager {
 public:
  // The callback passed to the base class drops the closure it receives without running it.
  explicit TestResourceManager(LibvocariRuntime* runtime)
      : ResourceManager(runtime, false, base::BindRepeating([](base::OnceClosure) {})) {}

  // The id is recorded before the outcome is known, so refused requests show up in asked too. A
  // removed id wins over a replacement, and a replacement wins over the built-in table; out is
  // left untouched on failure.
  bool GetResource(int id, std::string* out) override {
    asked.push_back(id);
    if (missing.count(id)) return false;
    auto replaced = replacements.find(id);
    if (replaced != replacements.end()) {
      *out = replaced->second;
      return true;
    }
    // Must come before the table is indexed: valid ids run from 0 to kBuiltinResourceClipCount -
    // 1.
    if (id < 0 || id >= kBuiltinResourceClipCount) return false;
    // The explicit size keeps zero bytes inside the clip, which a plain C string copy would stop
    // at.
    out->assign(reinterpret_cast<const char*>(kBuiltinResourceClips[id].data),
                kBuiltinResourceClips[id].size);
    return true;
  }

  // In order and with repeats, so a timer that starts ringing twice leaves {1, 1}.
  std::vector<int> asked;
  std::set<int> missing;
  std::map<int, std::string> replacements;
};

// Only the stop-word switch leaves a trace. A microphone reopen request is swallowed: its callback
// never runs, and the focus holder passed in is destroyed on return.
class FakeSpeechInputController : public SpeechInputController {
 public:
  explicit FakeSpeechInputController(Log* log) : log_(log) {}
  void ScheduleReopenMicrophone(std::unique_ptr<AudioFocusHolder>, MicReopenResolution,
                                const std::string&, ReopenCallback) override {}
  void ReturnToHotwordingState() override {}
  void SetStopwordState(bool enable) override {
    log_->push_back(enable ? "stopword:on" : "stopword:off");
  }
  // Public so that the fixture can hand out weak pointers and a test can invalidate them, which
  // imitates a vanished controller while this object still exists.
  base::WeakPtrFactory<FakeSpeechInputController> weak_factory{this};

 private:
  Log* log_;
};

class FakeFiringObserver : public FiringEventObserver {
 public:
  explicit FakeFiringObserver(Log* log) : log_(log) {}
  void OnFiringEventStarted(const TimeEvent& event) override {
    log_->push_back("firing:started:" + event.id);
  }
  void OnFiringEventStopped() override { log_->push_back("firing:stopped"); }
  base::WeakPtrFactory<FakeFiringObserver> weak_factory{this};

 private:
  Log* log_;
};

// A conversation turn at a higher level: takes the foreground when it asks, and
// (when told) lets background UI through while it holds it.
class TurnActivity : public Activity {
 public:
  explicit TurnActivity(bool unblock_background_ui)
      : Activity("Turn"), unblock_(unblock_background_ui) {}
  // Background UI is unblocked before the foreground is requested. With the flag set, an alarm
  // added under this turn rings with the background clip; without it the alarm stays silent.
  void Start() override {
    if (unblock_) UnblockBackgroundUI();
    ReadyForForeground();
  }
  void Stop(StopReason) override { ReportDone(); }
  void BecomeForeground(AnswerCallback done) override { std::move(done).Run(true); }

 private:
  const bool unblock_;
};

// Everything a ringing activity meets: the real scheduling core on mock time, the
// audio output manager over the fake platform, the resource manager, the bus, the
// stop-word controller and the firing observer.
class TimerAlarmActivityTest : public testing::Test {
 protected:
  // The file provider and metrics manager are set on the runtime before the resource manager is
  // built from it. Bus events are subscribed to with runner_, which Settle() runs before a test
  // reads them.
  TimerAlarmActivityTest() {
    runtime_.SetFileProvider(&files_platform_);
    runtime_.SetMetricsManager(&metrics_);
    resources_ = std::make_unique<TestResourceManager>(&runtime_);
    subscription_ = metrics_.Subscribe<monitoring::TimeEventSchedulerEvent>(
        base::BindRepeating(
            [](Log* log, const monitoring::TimeEventSchedulerEvent& event) {
              // Gives event:<type>:<time event type>:<id>:<source>. An alarm that starts ringing
              // reads "event:1:1:ALARM-ev1:TimerAlarmActivity", and the matching end starts with
              // "event:2:1:".
              log->push_back("event:" + std::to_string(event.type) + ":" +
                             std::to_string(static_cast<int>(event.time_event_type)) + ":" +
                             event.id + ":" + event.source_name);
            },
            &events_),
        runner_);
  }
  // The manager goes first, while the runner, the logs and the fakes that activities point to are
  // still alive; the tasks left on the runner can then run before the members are destroyed.
  ~TimerAlarmActivityTest() override {
    manager_.reset();
    runner_->RunUntilIdle();
  }

  // A zero hold_duration means the event brings no limit of its own, and the activity falls back
  // to ring_ms_.
  static TimeEvent Event(Type type, const std::string& id = "ev1",
                         base::TimeDelta hold_duration = base::TimeDelta()) {
    TimeEvent event;
    event.id = id;
    event.type = type;
    event.hold_duration = hold_duration;
    return event;
  }

  // Ownership passes to the manager, so the returned pointer is only good until the activity ends.
  // The activity receives ring_ms_ by address, and a test that wants another limit sets it before
  // calling this.
  TimerAlarmActivity* AddAlarm(const TimeEvent& event) {
    auto activity = std::make_unique<TimerAlarmActivity>(
        event, &ring_ms_, resources_.get(), &audio_, &metrics_,
        stopword_.weak_factory.GetWeakPtr(), firing_.weak_factory.GetWeakPtr());
    // Taken before the move, which leaves the unique_ptr null.
    TimerAlarmActivity* raw = activity.get();
    peer_.Add(kAlarmLevel, std::move(activity));
    return raw;
  }

  TurnActivity* AddTurn(bool unblock_background_ui) {
    auto turn = std::make_unique<TurnActivity>(unblock_background_ui);
    TurnActivity* raw = turn.get();
    peer_.Add(kSpeechLevel, std::move(turn));
    return raw;
  }

  // Lets work travel between the activity thread (mock time, not advanced) and the
  // audio output thread until both are quiet.
  void Settle() {
    // One round runs the activity thread's tasks and then waits until the audio thread has passed
    // a marker posted behind its own queue. Work may hop between the threads several times, hence
    // the repetition; a chain of more than eight round trips would need a higher count.
    for (int i = 0; i < 8; ++i) {
      runner_->RunUntilIdle();
      base::WaitableEvent flushed;
      audio_.task_runner()->PostTask(
          FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&flushed)));
      // A fatal assertion in a helper returns from the helper only, so the calling test would
      // carry on after a timeout.
      ASSERT_TRUE(flushed.TimedWait(base::Seconds(30)));
    }
    // Picks up whatever the audio thread posted back during the last round.
    runner_->RunUntilIdle();
  }

  // The stop-word and firing calls so far, emptied.
  Log Take() {
    // Swapping empties log_ in place. The fakes hold its address, so the member itself has to stay
    // where it is.
    Log out;
    out.swap(log_);
    return out;
  }
  // The bus events so far, emptied.
  Log TakeEvents() {
    Log out;
    out.swap(events_);
    return out;
  }

  // Unlike Take(), this does not empty anything: the list grows until ClearCalls(), so later
  // expectations repeat the earlier entries.
  std::vector<std::string> FocusCalls() {
    std::vector<std::string> focus;
    for (const std::string& call : provider_.volume_control()->calls()) {
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // test.
      if (call.rfind("focus:", 0) == 0) focus.push_back(call);
    }
    return focus;
  }

  // Fills the latest output until it has played its clip to the end.
  void PlayLatestToEnd() {
    // Fetched once, because a ringing alarm opens a new output as soon as this one ends, and
    // last() would then name the new one. The loop asks for at most 50 seconds of sound.
    auto record = provider_.last();
    ASSERT_TRUE(record);
    for (int i = 0; i < 50 && record->output(); ++i) {
      bool ended = false;
      for (const std::string& event : record->events()) ended |= event == "end_of_stream";
      if (ended) break;
      record->output()->Fill(kFillBytes);
      Settle();
    }
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // Declared early so that the mock-time context is already in place when the members below are
  // constructed, and still there when they are destroyed.
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture capture_{false};
  Log log_;
  Log events_;
  // Ten minutes, the configured ringing limit for events without their own duration.
  int64_t ring_ms_ = 600000;
  monitoring::MetricsManager metrics_;
  FilesOnlyPlatform files_platform_;
  test::TestLibvocariRuntime runtime_;
  std::unique_ptr<TestResourceManager> resources_;
  // provider_, platform_ and audio_ each take the address of the one before, so their order
  // matters both for construction and for the reverse destruction.
  test::FakeAudioOutputProvider provider_;
  test::FakePlatformApi platform_{&provider_};
  AudioOutputManager audio_{&platform_};
  FakeSpeechInputController stopword_{&log_};
  FakeFiringObserver firing_{&log_};
  std::unique_ptr<monitoring::Subscription> subscription_;
  PowerManager power_manager_{nullptr};
  // Declared after everything the activities point to.
  std::unique_ptr<ActivityManager> manager_ =
      std::make_unique<ActivityManager>(runner_, &power_manager_);
  ActivityManagerTestPeer peer_{manager_.get()};
};

// A row starts one alarm, alone or under a turn, checks what it set off, then preempts it and
// checks that all of it is undone. In the foreground the clip follows the event type; in the
// background it is clip 2 whatever the type.
TEST_F(TimerAlarmActivityTest, ClipByEventTypeForegroundAndBackgroundRinging) {
  enum Where { FOREGROUND, BACKGROUND_ALLOWED, BACKGROUND_BLOCKED };
  struct Case {
    Type type;
    Where where;
    int clip;                // kNoClip: silent.
    const char* printed_id;  // As the bus events carry it.
  };
  // Value 9 has no name, so its printed id is just "-ev1". It is silent in the foreground, where
  // no clip matches it, yet rings in the background, where the type does not matter.
  const Case cases[] = {
      {Type::ALARM, FOREGROUND, 0, "ALARM-ev1"},
      {Type::HOLD, FOREGROUND, 6, "HOLD-ev1"},
      {Type::TIMER, FOREGROUND, 1, "TIMER-ev1"},
      {Type::GENERIC_ACTION, FOREGROUND, 1, "GENERIC_ACTION-ev1"},
      {Type::NONE, FOREGROUND, kNoClip, ""},
      {static_cast<Type>(9), FOREGROUND, kNoClip, ""},
      {Type::TIMER, BACKGROUND_ALLOWED, 2, "TIMER-ev1"},
      {static_cast<Type>(9), BACKGROUND_ALLOWED, 2, "-ev1"},
      {Type::ALARM, BACKGROUND_BLOCKED, kNoClip, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.type) << " where " << c.where);
    resources_->asked.clear();
    provider_.volume_control()->ClearCalls();
    // The provider counts outputs over the whole test, so a row compares against its own starting
    // point.
    const size_t outputs_before = provider_.output_count();
    TurnActivity* turn = nullptr;
    // The turn has to hold the foreground before the alarm arrives, or the alarm would start out
    // in the foreground.
    if (c.where != FOREGROUND) {
      turn = AddTurn(c.where == BACKGROUND_ALLOWED);
      Settle();
    }
    TimerAlarmActivity* alarm = AddAlarm(Event(c.type));
    Settle();
    if (c.where == FOREGROUND) {
      EXPECT_EQ(peer_.foreground(), alarm);
    }

    const bool rings = c.clip != kNoClip;
    EXPECT_EQ(resources_->asked, rings ? std::vector<int>{c.clip} : std::vector<int>{});
    EXPECT_EQ(provider_.output_count() - outputs_before, rings ? 1u : 0u);
    EXPECT_EQ(FocusCalls(), rings ? Log{"focus:ALARM"} : Log{});
    const std::string event = std::to_string(static_cast<int>(c.type)) + ":" + c.printed_id +
                              ":TimerAlarmActivity";
    // A silent event is still reported as firing; only the stop word, the focus and the bus event
    // depend on actual sound.
    EXPECT_EQ(Take(), rings ? (Log{"firing:started:ev1", "stopword:on"}) : Log{"firing:started:ev1"});
    EXPECT_EQ(TakeEvents(), rings ? Log{"event:1:" + event} : Log{});

    peer_.Stop(alarm, StopReason::PREEMPTED);
    Settle();
    EXPECT_EQ(Take(), rings ? (Log{"firing:stopped", "stopword:off"}) : Log{"firing:stopped"});
    EXPECT_EQ(TakeEvents(), rings ? Log{"event:2:" + event} : Log{});
    // The calls were last cleared at the start of the row, so the start's entry is still in front
    // of the end's.
    EXPECT_EQ(FocusCalls(), rings ? (Log{"focus:ALARM", "focus:MEDIA"}) : Log{});
    if (rings) {
      auto record = provider_.last();
      EXPECT_TRUE(record->destroyed());
    }
    EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 0u);
    // Frees the foreground, so the next row starts with both levels empty.
    if (turn) {
      peer_.Stop(turn, StopReason::OTHER);
      Settle();
    }
  }
}

// An alarm that began with background clip 2 keeps it after moving to the foreground, instead of
// switching to clip 0.
TEST_F(TimerAlarmActivityTest, BackgroundClipIsKeptWhenTheForegroundComes) {
  TurnActivity* turn = AddTurn(/*unblock_background_ui=*/true);
  Settle();
  TimerAlarmActivity* alarm = AddAlarm(Event(Type::ALARM));
  Settle();
  EXPECT_EQ(resources_->asked, std::vector<int>{2});

  peer_.Stop(turn, StopReason::OTHER);
  Settle();
  EXPECT_EQ(peer_.foreground(), alarm);
  // Still the background clip, on the same stream, with no second start.
  EXPECT_EQ(resources_->asked, std::vector<int>{2});
  EXPECT_EQ(provider_.output_count(), 1u);
  EXPECT_FALSE(provider_.last()->destroyed());
  // Nothing was taken earlier, so this covers the whole test and would show a second start.
  EXPECT_EQ(Take(), (Log{"firing:started:ev1", "stopword:on"}));
  EXPECT_EQ(TakeEvents(), Log{"event:1:1:ALARM-ev1:TimerAlarmActivity"});
}

// Losing the foreground to a turn that blocks background UI stops the sound but does not end the
// activity: it queues for the foreground again and rings anew when it gets it.
TEST_F(TimerAlarmActivityTest, PauseWithoutBackgroundRingingSilencesAndAsksAgain) {
  TimerAlarmActivity* alarm = AddAlarm(Event(Type::TIMER));
  Settle();
  EXPECT_EQ(peer_.foreground(), alarm);
  EXPECT_EQ(provider_.output_count(), 1u);
  // Drops the entries of the first start, so the next expectations see only the pause.
  Take();
  TakeEvents();

  TurnActivity* turn = AddTurn(/*unblock_background_ui=*/false);
  Settle();
  EXPECT_EQ(capture_.CountContaining("Activity now paused: TimerAlarmActivity"), 1);
  // No "firing:stopped" here: the event goes on firing while it is silent, and for the same reason
  // no second "firing:started" follows when the ringing resumes.
  EXPECT_EQ(Take(), Log{"stopword:off"});
  EXPECT_EQ(TakeEvents(), Log{"event:2:3:TIMER-ev1:TimerAlarmActivity"});
  EXPECT_TRUE(provider_.last()->destroyed());
  EXPECT_EQ(FocusCalls(), (Log{"focus:ALARM", "focus:MEDIA"}));
  EXPECT_EQ(ActivityManagerTestPeer::State(alarm), ActivityState::WAITING_FOR_FOREGROUND);

  // The turn ends: the timer is foreground again and rings its own clip anew.
  peer_.Stop(turn, StopReason::OTHER);
  Settle();
  EXPECT_EQ(peer_.foreground(), alarm);
  EXPECT_EQ(resources_->asked, (std::vector<int>{1, 1}));
  EXPECT_EQ(provider_.output_count(), 2u);
  EXPECT_EQ(Take(), Log{"stopword:on"});
  EXPECT_EQ(TakeEvents(), Log{"event:1:3:TIMER-ev1:TimerAlarmActivity"});
  EXPECT_EQ(FocusCalls(), (Log{"focus:ALARM", "focus:MEDIA", "focus:ALARM"}));
}

// The weak pointers are invalidated after the activity has received them but before Settle() lets
// it run, so both the start and the end of the ringing meet dead pointers.
TEST_F(TimerAlarmActivityTest, GoneObserverAndControllerAreNotCalled) {
  TimerAlarmActivity* alarm = AddAlarm(Event(Type::ALARM));
  firing_.weak_factory.InvalidateWeakPtrs();
  stopword_.weak_factory.InvalidateWeakPtrs();
  Settle();
  EXPECT_EQ(provider_.output_count(), 1u);
  // Ends through Abort instead of Stop; the bus still gets the closing event.
  peer_.Abort(alarm);
  Settle();
  // Only the bus saw the ringing.
  EXPECT_EQ(Take(), Log{});
  EXPECT_EQ(TakeEvents(), (Log{"event:1:1:ALARM-ev1:TimerAlarmActivity",
                               "event:2:1:ALARM-ev1:TimerAlarmActivity"}));
  EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 0u);
}

// The limit comes from the event if it has one, else from the configuration, and it runs from the
// start of the activity even when nothing sounds.
TEST_F(TimerAlarmActivityTest, RingingLimit) {
  // This many milliseconds does not fit a TimeDelta, which counts microseconds in 64 bits. The
  // limit must then act as endless, not wrap round to a short or negative time.
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    base::TimeDelta event_duration;
    int64_t configured_ms;
    bool silent;
    base::TimeDelta ends_after;  // Max(): never within a century.
  };
  const Case cases[] = {
      {"event's own duration", base::Seconds(30), 600000, false, base::Seconds(30)},
      {"configured default", base::TimeDelta(), 600000, false, base::Milliseconds(600000)},
      {"configured beyond range", base::TimeDelta(), kHuge, false, base::TimeDelta::Max()},
      {"timeout while silent", base::TimeDelta(), 600000, true, base::Milliseconds(600000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ring_ms_ = c.configured_ms;
    TurnActivity* turn = c.silent ? AddTurn(/*unblock_background_ui=*/false) : nullptr;
    Settle();
    AddAlarm(Event(Type::TIMER, "ev1", c.event_duration));
    Settle();
    Take();
    TakeEvents();
    // There is no end to wait for, so a hundred years pass, the alarm must still be queued, and it
    // is then stopped by hand and the logs emptied for the next row.
    if (c.ends_after.is_max()) {
      runner_->FastForwardBy(base::Days(36500));
      Settle();
      EXPECT_EQ(Take(), Log{});
      EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 1u);
      peer_.StopLevel(kAlarmLevel, StopReason::OTHER);
      Settle();
      Take();
      TakeEvents();
      continue;
    }
    // Checks both sides of the limit: with 30 seconds the alarm is still there at 29,999 ms and
    // gone at 30,000 ms.
    runner_->FastForwardBy(c.ends_after - base::Milliseconds(1));
    Settle();
    EXPECT_EQ(Take(), Log{});
    EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 1u);
    runner_->FastForwardBy(base::Milliseconds(1));
    Settle();
    // The stop word was never switched on for a silent alarm, so it is not switched off and no end
    // event is published.
    if (c.silent) {
      EXPECT_EQ(Take(), Log{"firing:stopped"});
      EXPECT_EQ(TakeEvents(), Log{});
    } else {
      EXPECT_EQ(Take(), (Log{"firing:stopped", "stopword:off"}));
      EXPECT_EQ(TakeEvents(), Log{"event:2:3:TIMER-ev1:TimerAlarmActivity"});
    }
    EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 0u);
    if (turn) {
      peer_.Stop(turn, StopReason::OTHER);
      Settle();
    }
  }
}

// The activity takes the foreground although its clip cannot be loaded. It opens no output and
// requests no focus, but the time limit still ends it.
TEST_F(TimerAlarmActivityTest, MissingClipIsSilentButStillTimesOut) {
  resources_->missing.insert(0);
  TimerAlarmActivity* alarm = AddAlarm(Event(Type::ALARM));
  Settle();
  EXPECT_EQ(peer_.foreground(), alarm);
  EXPECT_EQ(provider_.output_count(), 0u);
  EXPECT_EQ(FocusCalls(), Log{});
  EXPECT_EQ(Take(), Log{"firing:started:ev1"});

  runner_->FastForwardBy(base::Milliseconds(ring_ms_));
  Settle();
  EXPECT_EQ(Take(), Log{"firing:stopped"});
  EXPECT_EQ(TakeEvents(), Log{});
  EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 0u);
}

// A clip that played to its end is followed by a new stream at once, without the backoff that
// applies to failures.
TEST_F(TimerAlarmActivityTest, FinishedClipStartsAgainAtOnce) {
  AddAlarm(Event(Type::ALARM));
  Settle();
  ASSERT_EQ(provider_.output_count(), 1u);
  PlayLatestToEnd();
  // A new stream, without any time passing.
  EXPECT_EQ(provider_.output_count(), 2u);
  EXPECT_FALSE(provider_.last()->destroyed());
  PlayLatestToEnd();
  EXPECT_EQ(provider_.output_count(), 3u);
  // One ringing start for the whole loop; the focus is held throughout.
  EXPECT_EQ(Take(), (Log{"firing:started:ev1", "stopword:on"}));
  EXPECT_EQ(TakeEvents(), Log{"event:1:1:ALARM-ev1:TimerAlarmActivity"});
  EXPECT_EQ(FocusCalls(), Log{"focus:ALARM"});
}

// A failed stream is retried only after kDefaultRestartBackoff, so a clip that can never play does
// not restart in a tight loop. Both rows fail in a different place but must keep the same pace.
TEST_F(TimerAlarmActivityTest, FailingClipRestartsOnlyAfterTheBackoff) {
  struct Case {
    const char* name;
    bool not_opus;        // Else the platform refuses every output.
    const char* failure;  // The stream's own line, once per attempt.
  };
  const Case cases[] = {
      {"bytes that are not Opus", true, "Audio stream parsing failed"},
      {"platform refuses the output", false, "Platform returned no AudioOutput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are totals since this call, so a row must not inherit the previous one's
    // lines.
    capture_.Clear();
    if (c.not_opus) {
      resources_->replacements[0] = std::string(4096, 'x');
    } else {
      // The clip is intact again, so the failure can only come from the platform. Output creation
      // is not switched back on, so this row has to stay last.
      resources_->replacements.clear();
      provider_.set_create_outputs(false);
    }
    TimerAlarmActivity* alarm = AddAlarm(Event(Type::ALARM));
    Settle();
    EXPECT_EQ(capture_.CountContaining(c.failure), 1);

    runner_->FastForwardBy(TimerAlarmActivity::kDefaultRestartBackoff - base::Milliseconds(1));
    Settle();
    EXPECT_EQ(capture_.CountContaining(c.failure), 1);
    runner_->FastForwardBy(base::Milliseconds(1));
    Settle();
    EXPECT_EQ(capture_.CountContaining(c.failure), 2);
    // The third attempt comes one plain backoff after the second: the delay does not grow.
    runner_->FastForwardBy(TimerAlarmActivity::kDefaultRestartBackoff);
    Settle();
    EXPECT_EQ(capture_.CountContaining(c.failure), 3);

    // Stopping cancels the pending restart.
    peer_.Stop(alarm, StopReason::OTHER);
    Settle();
    runner_->FastForwardBy(base::Seconds(10));
    Settle();
    EXPECT_EQ(capture_.CountContaining(c.failure), 3);
    EXPECT_EQ(peer_.QueueSize(kAlarmLevel), 0u);
  }
}

}  // namespace
}  // namespace vocari_client
