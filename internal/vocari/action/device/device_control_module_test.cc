/*
 * Drives the module through a test processor with fake audio, alarm, call and clock objects and
 * checks the status, the message and the side effects of its operations. The alarm player, the
 * call controller and the event subscription write into one shared string log, so a single
 * comparison proves both what happened and in which order. Volume calls are recorded separately by
 * the platform's volume control, and client-op replies by the recording manager. Most tests call
 * Build first, which makes the module and registers it; the stop test builds its own modules
 * because it needs a different one per row.
 */
#include "internal/vocari/action/device/device_control_module.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/clock.h"
#include "internal/vocari/action/testing/module_test_harness.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/communication_entrypoint.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/scheduler/alarm_sound_player.h"
#include "shared/proto/device_args.pb.h"

namespace vocari_client {
namespace {

using Strings = std::vector<std::string>;
using vocari::api::client_op::UpdateVolumeArgs;

// The module looks its arguments up under exactly this key; the table below uses it for good,
// missing and malformed arguments alike.
constexpr char kVolumeKey[] = "device_setting_params";

// Answers Cancel with whether an alarm rings, and logs it.
class FakeAlarmSoundPlayer : public AlarmSoundPlayer {
 public:
  // The base class gets null for its two pointer dependencies, which is enough here because the
  // tests reach the player through the overridden Cancel.
  FakeAlarmSoundPlayer(Strings* log, base::scoped_refptr<base::SequencedTaskRunner> runner)
      : AlarmSoundPlayer(AlarmOptions(), nullptr, nullptr, std::move(runner)), log_(log) {}
  // Writes the log entry before answering, so a stop shows that the alarm was tried even when
  // nothing rang. It leaves ringing as it is; a test sets the flag itself before each run.
  bool Cancel() override {
    log_->push_back(ringing ? "cancel ringing" : "cancel idle");
    return ringing;
  }
  bool ringing = false;

 private:
  Strings* const log_;
};

class FakeCallController : public CommunicationManager {
 public:
  explicit FakeCallController(Strings* log) : log_(log) {}
  void SetPaused(bool paused) override {}
  // Logs the question as well as the answer's effect, which lets a test see that a cancelled alarm
  // keeps the module from asking about calls at all.
  bool HasOngoingCall() override {
    log_->push_back("has call");
    return in_call;
  }
  // Records both numbers as text, so "stop call 3,1" pins the exact reason and detail passed. The
  // in_call flag is not cleared.
  void StopCall(int32_t reason, int32_t detail) override {
    log_->push_back("stop call " + std::to_string(reason) + "," + std::to_string(detail));
  }
  void UpdateAuthTokens(const std::vector<vocari::AuthToken>& tokens) override {}
  bool in_call = false;

 private:
  Strings* const log_;
};

// Holds the module's borrowed dependencies as members. The declaration order matters: members are
// built top to bottom and destroyed in reverse, so the module and the subscription go away before
// the log, the fakes and the runtime they point to.
class DeviceControlModuleTest : public testing::Test {
 protected:
  DeviceControlModuleTest() : platform_(&provider_), audio_output_manager_(&platform_) {
    // The metrics manager has to be on the runtime before a module is built, since the module's
    // constructor makes its event publisher on it.
    runtime_.SetMetricsManager(runner_.metrics());
    runtime_.SetVocariManagerInternal(&manager_internal_);
    // Turns each device-state event into a log line of source name and type, such as "event
    // DeviceControlModule 4", next to the entries of the fakes. The callback holds a bare pointer
    // to log_, which outlives the subscription.
    subscription_ = runner_.metrics()->Subscribe<monitoring::DeviceStateEvent>(
        base::BindRepeating(
            [](Strings* log, const monitoring::DeviceStateEvent& event) {
              log->push_back("event " + event.source_name + " " + std::to_string(event.type));
            },
            &log_),
        runner_.runner());
  }

  // A module with or without a call controller, registered with the processor.
  DeviceControlModule* Build(bool with_call_controller) {
    // The fixture keeps ownership; the processor is handed a plain pointer and the caller gets the
    // same one back for direct calls.
    module_ = std::make_unique<DeviceControlModule>(
        &runtime_, &audio_output_manager_, &alarm_player_,
        with_call_controller ? &call_controller_ : nullptr, &clock_);
    runner_.Register(module_.get());
    return module_.get();
  }

  void SetVolume(float volume) {
    // Setting the start volume goes through the same recording control the module uses, so the
    // record is cleared afterwards. Without that, the setup call would appear in front of the
    // calls a row expects.
    volume_control()->SetSystemVolume(volume, 0);
    volume_control()->ClearCalls();
  }
  test::RecordingVolumeControl* volume_control() { return provider_.volume_control(); }

  test::ModuleRunner runner_;
  test::TestLibvocariRuntime runtime_;
  test::RecordingManagerInternal manager_internal_;
  test::FakeAudioOutputProvider provider_;
  test::FakePlatformApi platform_;
  AudioOutputManager audio_output_manager_;
  Strings log_;
  // Needs log_ and runner_ to exist already, so it must stay declared below both.
  FakeAlarmSoundPlayer alarm_player_{&log_, runner_.runner()};
  FakeCallController call_controller_{&log_};
  base::SimpleTestClock clock_;
  std::unique_ptr<monitoring::Subscription> subscription_;
  std::unique_ptr<DeviceControlModule> module_;
};

TEST_F(DeviceControlModuleTest, NameAndDescriptors) {
  DeviceControlModule* module = Build(false);
  EXPECT_EQ(module->GetName(), "device");
  EXPECT_TRUE(module->GetModuleContexts().empty());
  const std::vector<ActionDescriptor> descriptors = module->GetSupportedActions();
  // Name and version pairs in the order the module lists them; the loop compares by index, so
  // reordering the descriptors fails the test too.
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"device.STOP", 1}, {"device.UPDATE_VOLUME", 2}, {"device.GET_DEVICE_TIME", 1}};
  // Stops here on a size mismatch, because the loop would otherwise index past the end of a
  // shorter list.
  ASSERT_EQ(descriptors.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(descriptors[i].action_name, expected[i].first);
    EXPECT_EQ(descriptors[i].version, expected[i].second);
    EXPECT_EQ(descriptors[i].param_type_name, "");
    EXPECT_EQ(descriptors[i].param_value, "");
    EXPECT_FALSE(descriptors[i].supported_execution);
  }
}

// Builds arguments in which -1 means "leave this field unset", so the rows can tell an absent
// field from a zero one. For example, Volume(-1, -1, 0) sets only the mute type, with value 0.
UpdateVolumeArgs Volume(int type, int percentage = -1, int mute = -1) {
  UpdateVolumeArgs args;
  if (type >= 0)
    args.set_volume_update_type(static_cast<UpdateVolumeArgs::VolumeUpdateType>(type));
  // Compares with -1 instead of testing for a negative number, so that values such as -5 and the
  // smallest int32 still reach the module. The one percentage this helper cannot send is -1.
  if (percentage != -1)
    args.set_volume_percentage(percentage);
  if (mute >= 0)
    args.set_mute_update_type(static_cast<UpdateVolumeArgs::MuteUpdateType>(mute));
  return args;
}

// Runs one update per row from a known start volume and compares the result, the platform calls
// and the log message.
TEST_F(DeviceControlModuleTest, VolumeTable) {
  constexpr int kNone = -1;
  constexpr int kMin = std::numeric_limits<int32_t>::min();
  constexpr int kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    std::string what;
    float volume;
    test::ArgsBuilder args;
    int32_t status;
    std::string message;
    Strings calls;  // What reached the platform's volume control, in order.
    // Text that must be logged exactly once; an empty string skips the check, as the rejected rows
    // do.
    std::string info;
  };
  // Percentages are hundredths of the full range and results are held within 0 and 1: 0.2 less 30
  // percent would be -0.1 and becomes 0, while 40 becomes 0.4. Raising or setting the volume
  // unmutes first; lowering leaves mute alone. Unmuting lifts 0.05 to 0.1 but leaves 0.5
  // untouched. With both types present the volume type wins, and the log shows the requested
  // percentage before clamping, for instance 2147483647%.
  const Case cases[] = {
      {"increase by the default step, clamped", 0.95f,
       test::ArgsBuilder().Add(kVolumeKey, Volume(UpdateVolumeArgs::INCREASE_VOLUME)), OK, "",
       {"muted:0", "system:1:1"}, "HandleUpdateVolume::INCREASE_VOLUME"},
      {"decrease 30 below zero, mute untouched", 0.2f,
       test::ArgsBuilder().Add(kVolumeKey, Volume(UpdateVolumeArgs::DECREASE_VOLUME, 30)), OK,
       "", {"system:0:1"}, "HandleUpdateVolume::DECREASE_VOLUME"},
      {"set 40", 0.9f,
       test::ArgsBuilder().Add(kVolumeKey, Volume(UpdateVolumeArgs::SET_PERCENTAGE, 40)), OK, "",
       {"muted:0", "system:0.4:1"}, "HandleUpdateVolume::SET_PERCENTAGE: 40%"},
      {"set without a percentage", 0.5f,
       test::ArgsBuilder().Add(kVolumeKey, Volume(UpdateVolumeArgs::SET_PERCENTAGE)),
       INVALID_ARGUMENT, "volume_percentage required for SET_PERCENTAGE.", {}, ""},
      {"mute", 0.5f, test::ArgsBuilder().Add(kVolumeKey, Volume(kNone, kNone, 0)), OK, "",
       {"muted:1"}, "HandleUpdateVolume::MUTE"},
      {"unmute raises a near-silent volume", 0.05f,
       test::ArgsBuilder().Add(kVolumeKey, Volume(kNone, kNone, 1)), OK, "",
       {"muted:0", "system:0.1:1"}, "HandleUpdateVolume::UNMUTE"},
      {"unmute keeps an audible volume", 0.5f,
       test::ArgsBuilder().Add(kVolumeKey, Volume(kNone, kNone, 1)), OK, "", {"muted:0"},
       "HandleUpdateVolume::UNMUTE"},
      {"both types: volume only", 0.5f,
       test::ArgsBuilder().Add(kVolumeKey, Volume(UpdateVolumeArgs::SET_PERCENTAGE, 70, 0)), OK,
       "", {"muted:0", "system:0.7:1"}, "HandleUpdateVolume::SET_PERCENTAGE: 70%"},
      {"neither type", 0.5f, test::ArgsBuilder().Add(kVolumeKey, Volume(kNone, 30)),
       INVALID_ARGUMENT, "volume_update_type or mute_update_type required.", {}, ""},
      {"no arguments", 0.5f, test::ArgsBuilder(), INVALID_ARGUMENT,
       "Unable to inflate UpdateVolumeArgs.", {}, ""},
      {"garbage bytes under the right type", 0.5f,
       test::ArgsBuilder().AddRaw(kVolumeKey, "vocari.api.client_op.UpdateVolumeArgs",
                                  std::string("\x0a\x05\x01", 3)),
       INVALID_ARGUMENT, "Unable to inflate UpdateVolumeArgs.", {}, ""},
      {"right key, another type", 0.5f,
       test::ArgsBuilder().AddRaw(kVolumeKey, "vocari.api.client_op.GetDeviceTimeResult", ""),
       INVALID_ARGUMENT, "Unable to inflate UpdateVolumeArgs.", {}, ""},
      // Field 2 = 9 is no known update type: parsing keeps it aside as unknown.
      {"unknown update type", 0.5f,
       test::ArgsBuilder().AddRaw(kVolumeKey, "vocari.api.client_op.UpdateVolumeArgs",
                                  std::string("\x10\x09", 2)),
       INVALID_ARGUMENT, "volume_update_type or mute_update_type required.", {}, ""},
      {"huge set", 0.5f,
       test::ArgsBuilder().Add(kVolumeKey, Volume(UpdateVolumeArgs::SET_PERCENTAGE, kMax)), OK,
       "", {"muted:0", "system:1:1"}, "HandleUpdateVolume::SET_PERCENTAGE: 2147483647%"},
      {"negative set", 0.5f,
       test::ArgsBuilder().Add(kVolumeKey, Volume(UpdateVolumeArgs::SET_PERCENTAGE, -5)), OK, "",
       {"muted:0", "system:0:1"}, "HandleUpdateVolume::SET_PERCENTAGE: -5%"},
      {"most negative increase", 0.5f,
       test::ArgsBuilder().Add(kVolumeKey, Volume(UpdateVolumeArgs::INCREASE_VOLUME, kMin)), OK,
       "", {"muted:0", "system:0:1"}, "HandleUpdateVolume::INCREASE_VOLUME"},
      {"huge decrease", 0.5f,
       test::ArgsBuilder().Add(kVolumeKey, Volume(UpdateVolumeArgs::DECREASE_VOLUME, kMax)), OK,
       "", {"system:0:1"}, "HandleUpdateVolume::DECREASE_VOLUME"},
  };
  Build(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the level and the call record, so no row depends on what the previous one left
    // behind.
    SetVolume(c.volume);
    // A fresh capture per row keeps messages of earlier rows out of the count; several rows log
    // the same UNMUTE or INCREASE_VOLUME text.
    base::test::ScopedLogCapture log(false);
    const ActionResult result = runner_.Run("device.UPDATE_VOLUME", c.args);
    EXPECT_EQ(test::Describe(result), test::Describe(ActionResult{c.status, c.message}));
    // Compares the whole list, so an extra call fails as well, and a rejected row with an empty
    // list proves that the volume was not touched.
    EXPECT_EQ(volume_control()->calls(), c.calls);
    if (!c.info.empty()) {
      EXPECT_EQ(log.CountContaining(c.info), 1);
    }
  }
  // Checked once after all rows: volume updates answer through their result alone, with no
  // client-op reply, no event and no contact with the alarm player.
  EXPECT_TRUE(manager_internal_.replies().empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(DeviceControlModuleTest, StopCancelsRingingFirstThenACall) {
  struct Case {
    std::string what;
    bool with_call_controller;
    bool ringing;
    bool in_call;
    Strings log;
  };
  // The expected logs spell out the decision chain. A ringing alarm ends it at once, even during a
  // call; otherwise the controller, if there is one, is asked and its call stopped; the event
  // appears only when neither had anything to stop.
  const Case cases[] = {
      {"alarm and call: only the alarm", true, true, true, {"cancel ringing"}},
      {"only a call", true, false, true, {"cancel idle", "has call", "stop call 3,1"}},
      {"controller without a call", true, false, false,
       {"cancel idle", "has call", "event DeviceControlModule 4"}},
      {"nothing and no controller", false, false, false,
       {"cancel idle", "event DeviceControlModule 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row registers another module under the same name, and that module is a local destroyed
    // at the end of the row. A new processor keeps the next run from meeting the old one.
    runner_.NewProcessor();
    log_.clear();
    alarm_player_.ringing = c.ringing;
    call_controller_.in_call = c.in_call;
    DeviceControlModule module(&runtime_, &audio_output_manager_, &alarm_player_,
                               c.with_call_controller ? &call_controller_ : nullptr, &clock_);
    runner_.Register(&module);
    // The result is OK in all four rows, including those that stop nothing; only the log tells
    // them apart.
    EXPECT_EQ(test::Describe(runner_.Run("device.STOP")), test::Describe(ActionResult{OK, ""}));
    EXPECT_EQ(log_, c.log);
  }
}

TEST_F(DeviceControlModuleTest, GetDeviceTimeRepliesWithTheWallClock) {
  // A whole number of seconds plus 123456 microseconds, so the split into seconds and nanos is
  // visible: the expected nanos are 123456 * 1000 = 123456000.
  constexpr int64_t kSeconds = 1765000000;
  clock_.SetNow(base::Time::UnixEpoch() + base::TimeDelta::FromSeconds(kSeconds) +
                base::TimeDelta::FromMicroseconds(123456));
  Build(false);
  // Interaction 9 must come back as the reply's reply_to below. The action itself ends with
  // IGNORE, since the time travels in the reply and not in the result.
  EXPECT_EQ(test::Describe(runner_.Run("device.GET_DEVICE_TIME", test::ArgsBuilder(), 9)),
            test::Describe(ActionResult{IGNORE, ""}));
  const std::vector<test::SentReply> replies = manager_internal_.replies();
  ASSERT_EQ(replies.size(), 1u);
  const test::SentReply& reply = replies[0];
  EXPECT_EQ(reply.description, "GetDeviceTimeAction");
  EXPECT_FALSE(reply.user_initiated);
  EXPECT_FALSE(reply.had_done);
  // The checks after this one read result fields, so a reply of another kind ends the test here.
  ASSERT_TRUE(reply.is_result);
  EXPECT_TRUE(reply.has_reply_to);
  EXPECT_EQ(reply.reply_to, 9);
  EXPECT_TRUE(reply.has_code);
  EXPECT_EQ(reply.code, 0);
  vocari::api::client_op::GetDeviceTimeResult result;
  ASSERT_TRUE(reply.ReadResult("get_device_time_result", &result));
  EXPECT_EQ(result.current_time().seconds(), kSeconds);
  EXPECT_EQ(result.current_time().nanos(), 123456000);
  EXPECT_TRUE(log_.empty());
}

TEST_F(DeviceControlModuleTest, OtherNamesAreUnimplemented) {
  DeviceControlModule* module = Build(false);
  std::unique_ptr<ActionContext> context = ActionContext::Builder().Build();
  // Covers an unknown operation, a known one in the wrong case and an empty name, which shows that
  // names are matched exactly.
  for (const std::string name : {"device.REBOOT", "device.stop", ""}) {
    SCOPED_TRACE(name);
    std::unique_ptr<Action> action = module->CreateAction(name, *context);
    ASSERT_TRUE(action);
    // Starts with a status no row expects, so an action that never reports, or reports only after
    // Execute returns, cannot pass.
    ActionResult result{-1, ""};
    action->Execute(base::BindRepeating([](ActionResult* out, const ActionResult& r) { *out = r; },
                                        &result));
    EXPECT_EQ(test::Describe(result),
              test::Describe(ActionResult{UNIMPLEMENTED, "Unsupported action: " + name}));
  }
}

}  // namespace
}  // namespace vocari_client
