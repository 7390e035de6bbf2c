// The request input builder over the real action processor, conversation context and
// audio output manager (scripted platform volumes), with a scripted battery and a
// display fake. Typed values are read back by key and type name.
#include "internal/vocari/activity/speech/vocari_input_builder.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/time/time.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/conversation_context.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/config/vocari_manager_delegate.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/display/display_delegate.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "shared/proto/capabilities.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/device_config.pb.h"
#include "shared/proto/device_properties.pb.h"
#include "shared/proto/legacy_request_params.pb.h"
#include "shared/proto/mic_args.pb.h"
#include "shared/proto/request_logging_params.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using vocari::api::ConversationDelta;
using vocari::api::DeviceCapabilities;
using vocari::api::params::AccessibilitySettings;
using vocari::api::params::BatteryProperties;
using vocari::api::params::DeviceProperties;

// Stands in for the platform's battery source. The three public fields are read at each call, so a
// test can change them between builds without making a new runtime.
class BatteryRuntime : public test::TestLibvocariRuntime {
 public:
  bool GetSystemProviderState(uint8_t* state, int32_t* level) override {
    // Returns before touching the outputs, so a caller that used them after a failure would see
    // its own initial values and not the scripted ones.
    if (!known)
      return false;
    *state = charging;
    *level = percent;
    return true;
  }
  // Starts as false, so tests that don't script a battery get the UNKNOWN status.
  bool known = false;
  uint8_t charging = 0;
  int32_t percent = 0;
};

// Supplies the text that the builder passes to the legacy parameters when a turn has no speech
// trigger.
class HostDelegate : public DefaultVocariManagerDelegate {
 public:
  std::string GetHostText() override { return text; }
  std::string text;
};

// Announces operations and one context value.
class ContextModule : public ActionModule {
 public:
  // An empty key makes a module that announces operations but exports no context value.
  ContextModule(std::string name, std::vector<std::string> ops, std::string key)
      : name_(std::move(name)), ops_(std::move(ops)), key_(std::move(key)) {}
  std::string GetName() override { return name_; }
  std::vector<ActionDescriptor> GetSupportedActions() override {
    std::vector<ActionDescriptor> out;
    for (const std::string& op : ops_)
      out.emplace_back(op, 1, "", "", false);
    return out;
  }
  std::vector<ModuleContext> GetModuleContexts() override {
    if (key_.empty())
      return {};
    // The logging message is only a convenient carrier here. Storing the module's name in it lets
    // a test see which module's value was kept when two export the same key.
    vocari::api::params::RequestLoggingParams value;
    value.set_request_reason_name(name_);
    return {ModuleContext::FromMessage(key_, value)};
  }

 private:
  const std::string name_;
  const std::vector<std::string> ops_;
  const std::string key_;
};

// A display whose capabilities and properties set every field the builder writes.
class FakeDisplay : public DisplayDelegate {
 public:
  explicit FakeDisplay(base::scoped_refptr<base::SequencedTaskRunner> runner)
      : DisplayDelegate(std::move(runner)) {}
  // The builder calls only GetDeviceCapabilities and GetDeviceProperties on a display, so the
  // other overrides do nothing or return false or null.
  void OnDisplayRequest(const std::string&) override {}
  DisplayForwardingModule* GetForwardingModule() override { return nullptr; }
  ErasedAudioInputObserver* GetErasedAudioInputObserver() override { return nullptr; }
  bool SupportsPlatformFeedback() override { return false; }
  bool GetCapabilityFlag2() override { return false; }
  bool IsPersistentDisplayEnabled() override { return false; }
  // Picks values that differ from the builder's, such as 77 against a maximum volume of 10 and
  // version 3 against 1, so a test can tell from the result who wrote last.
  void GetDeviceCapabilities(DeviceCapabilities* out) override {
    out->set_surface_type_string("DISPLAY");
    out->mutable_glint_capabilities()->set_action_script_supported(true);
    // Appends to a repeated field, so this operation joins those of the modules instead of
    // replacing them.
    out->mutable_software_capabilities()->add_supported_client_ops()->set_client_op_name("display.SHOW");
    out->mutable_audio_output()->mutable_volume_properties()->set_max_volume_level(77);
    out->mutable_device_id()->set_libvocari_id("display-id");
    out->mutable_device_id()->set_glint_device_id("display-glint");
    out->mutable_audio_input()->set_field_1(vocari::api::AudioInput::AUDIO_INPUT_FIELD1_1);
    out->mutable_audio_output()->set_field_1(vocari::api::AudioOutput::AUDIO_OUTPUT_FIELD1_1);
    out->mutable_audio_output()->mutable_volume_properties()->set_volume_step_fraction(0.5);
    out->mutable_software_capabilities()->mutable_supported_conversation_version()->set_version(3);
    out->mutable_software_capabilities()->mutable_supported_features()->set_feature_13_supported(false);
    out->mutable_logging_only_data()->set_platform_id("display-platform");
  }
  // Runs in the middle of the builder's work on the properties. Of the values set here, the
  // accessibility ones that the builder also writes and the battery status should be replaced
  // afterwards; the rest should survive.
  void GetDeviceProperties(DeviceProperties* out) override {
    out->set_system_volume_percentage(99);
    out->set_conversation_context("display text");
    AccessibilitySettings* a11y = out->mutable_accessibility_settings();
    // The builder doesn't write this field, so it shows that the accessibility message is updated
    // in place and not rebuilt.
    a11y->set_field_1(true);
    a11y->set_accessibility_flag(true);
    a11y->set_closed_caption_value_1(5);
    // The default configuration holds 0 for this colour, which is a valid enum value, so RED must
    // be overwritten. Colour 2 is left unset here, so its presence in the result can come only
    // from the builder.
    a11y->mutable_closed_caption_color_3()->set_color(AccessibilitySettings::ClosedCaptionColor::RED);
    // With no scripted battery the builder replaces the status below but has no level to write, so
    // this 1 should remain.
    out->mutable_battery_properties()->set_battery_percentage(1);
    out->mutable_battery_properties()->set_battery_status(BatteryProperties::CHARGING);
    out->mutable_current_time()->set_seconds(1);
    out->mutable_device_id()->set_glint_device_id("display-glint");
    out->set_system_volume_muted(true);
    out->set_properties_status(DeviceProperties::PROPERTIES_STATUS_3);
    out->set_voiceless_mode(DeviceProperties::VOICELESS_MODE_3);
    a11y->set_accessibility_switch_a(true);
    a11y->set_accessibility_switch_b(true);
    a11y->mutable_closed_caption_font_family()->set_font_family(
        AccessibilitySettings::ClosedCaptionFontFamily::CURSIVE);
    a11y->mutable_closed_caption_color_1()->set_color(AccessibilitySettings::ClosedCaptionColor::BLUE);
    a11y->set_closed_caption_value_2(9);
    a11y->mutable_closed_caption_char_edge_style()->set_char_edge_style(
        AccessibilitySettings::ClosedCaptionCharEdgeStyle::OUTLINE);
    a11y->set_closed_caption_value_3(8);
    a11y->set_closed_caption_value_4(7);
  }
  void ExecuteClientOp(const vocari::api::Interaction&, const vocari::api::ConversationParams&,
                       ExecutionCallback) override {}
  void SendServerResult(const ConversationDelta&) override {}
  void SendPlatformFeedback(const std::string&, const std::string&,
                            const std::vector<std::pair<std::string, std::string>>&,
                            const std::string&, const std::string&, const std::string&,
                            const std::vector<std::string>&, bool, bool, int32_t) override {}
  void SendTimersUpdate(const vocari::display::VocariEvent_TimersUpdateEvent&) override {}
  void SendAlarmsUpdate(const vocari::display::VocariEvent_AlarmsUpdateEvent&) override {}
  void SendSpeechLevelEvent(float) override {}
  void OnNewAuthTokens(const std::vector<std::pair<std::string, std::string>>&) override {}
  void SendConfigUpdate(const InternalConfig&) override {}
};

// Wires one builder to real collaborators on top of scripted platform fakes. A test changes
// config_, the runtime, the volumes or the stored delta first, then calls Make and BuildWith and
// reads the typed values back.
class VocariInputBuilderTest : public ::testing::Test {
 protected:
  // The delegate has to be set before any build, because a turn without a trigger asks it for the
  // host text. The first module is registered before the second, and the tests on entry order and
  // on the shared key rely on that.
  VocariInputBuilderTest() {
    runtime_.SetMetricsManager(&metrics_);
    runtime_.SetVocariManagerDelegate(&host_);
    processor_ = ActionProcessor::Create(&metrics_);
    processor_->RegisterModule(&first_module_);
    processor_->RegisterModule(&second_module_);
    config_.libvocari_id = "install-1";
    config_.device_info.device_model_id = "model-9";
    config_.device_info.libvocari_build_type = "release";
    config_.device_info.embedder_build_info = "embedder-3";
    config_.device_info.libvocari_branch_name = "branch";
    config_.device_info.libvocari_build_number = "42";
  }
  // The runtime holds a plain pointer to host_, which is declared later and so is destroyed first.
  // Clearing the pointer keeps the runtime from holding a dangling one while it is torn down.
  ~VocariInputBuilderTest() override { runtime_.SetVocariManagerDelegate(nullptr); }

  // The builder copies config_ at this point, so configuration changes must come before the call.
  // Volumes, battery and the stored delta may still change until Build.
  std::unique_ptr<VocariInputBuilder> Make(DisplayDelegate* display = nullptr) {
    return std::make_unique<VocariInputBuilder>(config_, processor_.get(), &context_, &manager_,
                                                display, &runtime_);
  }

  // Starts from an empty message each time, so repeated builds can be compared without entries
  // from an earlier one.
  speech::sonder::VocariInput BuildWith(VocariInputBuilder* builder) {
    speech::sonder::VocariInput input;
    builder->Build(&input);
    return input;
  }

  // Keeps the order and any repeats of the entries, so an ElementsAre check on the result proves
  // both the sequence and that no key occurs twice.
  static std::vector<std::string> Keys(const speech::sonder::VocariInput& input) {
    std::vector<std::string> keys;
    for (const auto& entry : input.conversation_delta().conversation_params().entries())
      keys.push_back(entry.key());
    return keys;
  }

  // A missing key or a wrong type fails the test but doesn't stop it: the message is still
  // returned, and the checks after it may fail as well. The key is printed to show which lookup
  // went wrong.
  template <typename Message>
  static Message Read(const speech::sonder::VocariInput& input, const std::string& key) {
    Message message;
    EXPECT_TRUE(vocari::GetProtobufMapValue(input.conversation_delta().conversation_params(), key,
                                            &message))
        << key;
    return message;
  }

  // Stands for the server's answer to the previous turn, from which the context takes its token,
  // state, carried parameters and microphone request. The token and state are set even when empty.
  void StoreDelta(bool terminated, const std::string& token, const std::string& state,
                  bool language_params, bool open_mic = false) {
    auto output = std::make_unique<speech::sonder::VocariOutput>();
    ConversationDelta* delta = output->mutable_conversation_delta();
    delta->set_conversation_key(token);
    delta->set_server_state(state);
    if (terminated)
      delta->set_conversation_terminated(true);
    // Only the key matters for carrying the entry over, so a logging message serves as the
    // payload.
    if (language_params) {
      vocari::api::params::RequestLoggingParams language;
      language.set_request_reason_name("de-DE");
      vocari::AppendTypedValue("vcri.language.params", language,
                               delta->mutable_conversation_params()->mutable_entries());
    }
    // Builds the shape the context looks for: an interaction with a mic.UPDATE client operation
    // whose arguments hold the REOPEN_MIC behaviour under their own key.
    if (open_mic) {
      vocari::api::ClientOp* op = delta->add_interactions()->mutable_vocari_interaction()->mutable_client_op();
      op->set_name("mic.UPDATE");
      vocari::api::client_op::MicBehaviorArgs mic;
      mic.set_mic_behavior(vocari::api::client_op::MicBehaviorArgs::REOPEN_MIC);
      mic.set_field_3(vocari::api::client_op::MicBehaviorArgs::MIC_FIELD3_1);
      vocari::AppendTypedValue("mic_behavior_args", mic, op->mutable_args()->mutable_entries());
    }
    context_.SetConversationDelta(std::move(output));
  }

  // Members are destroyed in reverse order, so each borrowed object is declared before its user:
  // the modules before the processor, and the provider before the platform and the manager. The
  // task environment comes first and outlives them all.
  base::test::TaskEnvironment env_;
  base::test::ScopedLogCapture log_{false};
  monitoring::MetricsManager metrics_;
  BatteryRuntime runtime_;
  HostDelegate host_;
  ContextModule first_module_{"alpha", {"alpha.DO"}, "module.shared"};
  ContextModule second_module_{"beta", {"trillo_action_script.EXECUTE"}, "module.shared"};
  std::unique_ptr<ActionProcessor> processor_;
  ConversationContext context_;
  test::FakeAudioOutputProvider provider_;
  test::FakePlatformApi platform_{&provider_};
  AudioOutputManager manager_{&platform_};
  InternalConfig config_;
};

// Checks the full entry sequence with a stored delta that is still open, then the contents of the
// capabilities under the default volume settings.
TEST_F(VocariInputBuilderTest, ParameterOrderAndCapabilities) {
  StoreDelta(false, "", "", /*language_params=*/true);
  config_.glint_device_id = "glint-1";
  const speech::sonder::VocariInput input = BuildWith(Make().get());
  EXPECT_THAT(Keys(input), ElementsAre("vcri.device.capabilities", "vcri.device.properties",
                                       "vcri.device.config", "vcri.request.logging.params",
                                       "module.shared", "vcri.language.params"));
  // Two modules export one key: the first in the processor's order wins.
  EXPECT_EQ(Read<vocari::api::params::RequestLoggingParams>(input, "module.shared")
                .request_reason_name(),
            "alpha");
  // Checks presence and not just the value: without a stored microphone request the field must be
  // absent, not false.
  EXPECT_FALSE(input.has_mic_reopen_requested());

  const DeviceCapabilities capabilities = Read<DeviceCapabilities>(input, "vcri.device.capabilities");
  const vocari::api::VolumeProperties& volume = capabilities.audio_output().volume_properties();
  EXPECT_EQ(volume.max_volume_level(), 10);
  // The maximum of 10 divided by the configured number of steps. A result of 1.0 means the
  // defaults have ten steps.
  EXPECT_EQ(volume.volume_step_fraction(), 1.0);
  EXPECT_EQ(volume.default_volume_level(), 40);
  EXPECT_EQ(std::vector<int32_t>({volume.volume_level_1(), volume.volume_level_2(),
                                  volume.volume_level_3(), volume.volume_level_4(),
                                  volume.volume_level_5()}),
            std::vector<int32_t>({10, 20, 45, 65, 90}));
  EXPECT_TRUE(volume.has_volume_level_1());
  EXPECT_EQ(capabilities.software_capabilities().supported_conversation_version().version(), 1);
  // One operation from each module, in registration order. The second is the action-script one,
  // which is why the flag checked below is true.
  ASSERT_EQ(capabilities.software_capabilities().supported_client_ops_size(), 2);
  EXPECT_EQ(capabilities.software_capabilities().supported_client_ops(0).client_op_name(), "alpha.DO");
  EXPECT_EQ(capabilities.audio_input().field_1(), 2);
  EXPECT_EQ(capabilities.audio_output().field_1(), 2);
  EXPECT_TRUE(capabilities.glint_capabilities().action_script_supported());
  EXPECT_TRUE(capabilities.software_capabilities().supported_features().feature_13_supported());
  EXPECT_EQ(capabilities.device_id().libvocari_id(), "install-1");
  EXPECT_EQ(capabilities.device_id().glint_device_id(), "glint-1");
  EXPECT_EQ(capabilities.surface_type_string(), "LIBVOCARI");
  EXPECT_EQ(capabilities.logging_only_data().device_model(), "model-9");
  EXPECT_EQ(capabilities.logging_only_data().app_version(), "branch.42");
  EXPECT_EQ(capabilities.logging_only_data().platform_id(), "libvocari/standalone/release/embedder-3");

  // Without the action-script operation 5.1 is false; a terminated stored delta carries
  // no language parameters over.
  processor_.reset();
  processor_ = ActionProcessor::Create(&metrics_);
  processor_->RegisterModule(&first_module_);
  StoreDelta(true, "", "", true);
  const speech::sonder::VocariInput plain = BuildWith(Make().get());
  EXPECT_FALSE(Read<DeviceCapabilities>(plain, "vcri.device.capabilities")
                   .glint_capabilities()
                   .action_script_supported());
  EXPECT_THAT(Keys(plain), ElementsAre("vcri.device.capabilities", "vcri.device.properties",
                                       "vcri.device.config", "vcri.request.logging.params",
                                       "module.shared"));
}

TEST_F(VocariInputBuilderTest, VolumesRoundHalfAwayFromZeroAndSaturate) {
  // 0.125 is exactly representable and gives the tie 12.5, which must go up to 13. 0.015625 gives
  // 1.5625 and so 2. The float for 0.42 lies slightly below it and must not fall to 41. Values
  // outside 0 to 1, NaN and infinity cover the limits.
  const struct {
    float volume;
    int32_t percent;
  } cases[] = {{0.125f, 13}, {0.42f, 42},   {0.0f, 0},  {1.0f, 100},
               {1.7f, 100},  {-0.3f, 0},    {0.015625f, 2}, {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    EXPECT_EQ(VolumeToPercent(c.volume), c.percent);
    // Sends the same reading through the platform fake and the audio manager as well, to show that
    // both the system and the alarm volume use the conversion tested directly above.
    provider_.volume_control()->SetSystemVolume(c.volume, 0);
    provider_.volume_control()->SetAlarmVolume(c.volume, 0);
    const speech::sonder::VocariInput input = BuildWith(Make().get());
    EXPECT_EQ(Read<DeviceProperties>(input, "vcri.device.properties").system_volume_percentage(),
              c.percent);
    EXPECT_EQ(Read<vocari::api::settings::DeviceConfig>(input, "vcri.device.config")
                  .alarm_volume_percentage(),
              c.percent);
  }
}

TEST_F(VocariInputBuilderTest, Properties) {
  provider_.volume_control()->SetSystemMuted(true);
  auto output = std::make_unique<speech::sonder::VocariOutput>();
  // The stored output has no delta content, so the context has no text to offer and
  // conversation_context must stay unset below.
  context_.SetConversationDelta(std::move(output));
  // Each number is a valid value of its enum and differs from the default 0, so a skipped or
  // swapped field shows up in the checks below.
  config_.event_logging_mode = 2;
  config_.accessibility_flag = true;
  config_.accessibility_switch_a = true;
  config_.closed_caption_font_family = 3;
  config_.closed_caption_color_1 = 2;
  config_.closed_caption_value_1 = 300;
  config_.closed_caption_value_2 = 7;
  config_.closed_caption_char_edge_style = 4;
  config_.closed_caption_color_2 = 5;
  config_.closed_caption_value_3 = 9;
  config_.closed_caption_color_3 = 6;
  config_.accessibility_switch_c = 11;
  std::unique_ptr<VocariInputBuilder> builder = Make();
  builder->SetDevicePropertiesMode(2);
  // Taken before the build, so the reported seconds can't be smaller, even though both are cut to
  // whole seconds.
  const base::Time before = base::Time::Now();
  DeviceProperties properties = Read<DeviceProperties>(BuildWith(builder.get()), "vcri.device.properties");
  EXPECT_GE(properties.current_time().seconds(), before.ToUnixSeconds());
  EXPECT_LT(properties.current_time().nanos(), 1000000000);
  // The time is read in microseconds and multiplied by 1000, so the last three digits of the
  // nanoseconds are zero.
  EXPECT_EQ(properties.current_time().nanos() % 1000, 0);
  EXPECT_EQ(properties.device_id().libvocari_id(), "install-1");
  // The configured id is empty here, and the builder then leaves the field out instead of sending
  // an empty string.
  EXPECT_FALSE(properties.device_id().has_glint_device_id());
  EXPECT_TRUE(properties.system_volume_muted());
  EXPECT_FALSE(properties.has_conversation_context());
  EXPECT_EQ(properties.properties_status(), 2);
  EXPECT_EQ(properties.voiceless_mode(), 2);
  const AccessibilitySettings& a11y = properties.accessibility_settings();
  EXPECT_FALSE(a11y.has_field_1());
  EXPECT_FALSE(a11y.accessibility_switch_b());
  EXPECT_TRUE(a11y.accessibility_switch_a());
  EXPECT_EQ(a11y.closed_caption_font_family().font_family(), 3);
  EXPECT_EQ(a11y.closed_caption_color_1().color(), 2);
  EXPECT_EQ(a11y.closed_caption_value_1(), 300);
  EXPECT_EQ(a11y.closed_caption_value_2(), 7);
  EXPECT_EQ(a11y.closed_caption_char_edge_style().char_edge_style(), 4);
  EXPECT_EQ(a11y.closed_caption_color_2().color(), 5);
  EXPECT_EQ(a11y.closed_caption_value_3(), 9);
  EXPECT_EQ(a11y.closed_caption_color_3().color(), 6);
  EXPECT_EQ(a11y.closed_caption_value_4(), 11);
  EXPECT_TRUE(a11y.accessibility_flag());

  // Auth error 6 reports status 4; modes other than 1 and 2 are not written.
  builder->SetAuthError(6);
  builder->SetDevicePropertiesMode(3);
  properties = Read<DeviceProperties>(BuildWith(builder.get()), "vcri.device.properties");
  EXPECT_EQ(properties.properties_status(), 4);
  EXPECT_FALSE(properties.has_voiceless_mode());
  // Needs a new builder, since the first one keeps its own copy of the configuration. It also
  // starts without an auth error, so the status is 0 and isn't written.
  config_.event_logging_mode = 0;
  properties = Read<DeviceProperties>(BuildWith(Make().get()), "vcri.device.properties");
  EXPECT_FALSE(properties.has_properties_status());
}

TEST_F(VocariInputBuilderTest, OurAccessibilityAndBatteryWinOverTheDisplays) {
  FakeDisplay display(env_.GetMainThreadTaskRunner());
  // Differs from the 5 the display writes, so the check below shows which of the two came last.
  config_.closed_caption_value_1 = 100;
  const speech::sonder::VocariInput input = BuildWith(Make(&display).get());
  const DeviceProperties properties = Read<DeviceProperties>(input, "vcri.device.properties");
  EXPECT_EQ(properties.system_volume_percentage(), 99);  // The display's, merged after ours.
  EXPECT_EQ(properties.conversation_context(), "display text");
  EXPECT_TRUE(properties.accessibility_settings().field_1());  // Never set by us: kept.
  EXPECT_FALSE(properties.accessibility_settings().accessibility_flag());
  EXPECT_EQ(properties.accessibility_settings().closed_caption_value_1(), 100);
  EXPECT_EQ(properties.accessibility_settings().closed_caption_color_3().color(), 0);
  // Every accessibility field we write is ours again.
  AccessibilitySettings ours;
  // The one value here that comes from the display and not from the builder.
  ours.set_field_1(true);
  ours.set_accessibility_switch_b(false);
  ours.set_accessibility_switch_a(false);
  ours.mutable_closed_caption_font_family()->set_font_family(
      AccessibilitySettings::ClosedCaptionFontFamily::UNSPECIFIED);
  ours.mutable_closed_caption_color_1()->set_color(AccessibilitySettings::ClosedCaptionColor::UNSPECIFIED);
  ours.set_closed_caption_value_1(100);
  // The display wrote 9 here and 8 to value 3, so 100 in both shows that the configured defaults
  // were written over them.
  ours.set_closed_caption_value_2(100);
  ours.mutable_closed_caption_char_edge_style()->set_char_edge_style(
      AccessibilitySettings::ClosedCaptionCharEdgeStyle::UNSPECIFIED);
  ours.mutable_closed_caption_color_2()->set_color(AccessibilitySettings::ClosedCaptionColor::UNSPECIFIED);
  ours.set_closed_caption_value_3(100);
  ours.mutable_closed_caption_color_3()->set_color(AccessibilitySettings::ClosedCaptionColor::UNSPECIFIED);
  ours.set_closed_caption_value_4(0);
  ours.set_accessibility_flag(false);
  EXPECT_EQ(properties.accessibility_settings().SerializeAsString(), ours.SerializeAsString());
  // The display's other singular fields win, as a merge after ours gives them.
  EXPECT_EQ(properties.current_time().seconds(), 1);
  EXPECT_TRUE(properties.system_volume_muted());
  EXPECT_EQ(properties.properties_status(), 3);
  // The builder had no mode to write, so this is the display's value untouched.
  EXPECT_EQ(properties.voiceless_mode(), 3);
  EXPECT_EQ(properties.device_id().glint_device_id(), "display-glint");
  EXPECT_EQ(properties.battery_properties().battery_status(), BatteryProperties::UNKNOWN);
  // An unknown battery writes only the status; the display's level is left as it is.
  EXPECT_EQ(properties.battery_properties().battery_percentage(), 1);
  const DeviceCapabilities capabilities = Read<DeviceCapabilities>(input, "vcri.device.capabilities");
  EXPECT_EQ(capabilities.surface_type_string(), "DISPLAY");
  EXPECT_EQ(capabilities.audio_output().volume_properties().max_volume_level(), 77);
  // The two module operations plus the one the display appended; a replaced list would have held
  // just one.
  EXPECT_EQ(capabilities.software_capabilities().supported_client_ops_size(), 3);
  EXPECT_EQ(capabilities.device_id().libvocari_id(), "display-id");
}

TEST_F(VocariInputBuilderTest, Battery) {
  // At 100 percent the status is 3 with either charging state, and at 50 percent 7 counts as
  // charging just as 1 does. The last row scripts a state and level that must be ignored because
  // the source reports failure.
  const struct {
    bool known;
    uint8_t charging;
    int32_t percent;
    int status;
    bool has_percent;
  } cases[] = {{true, 1, 100, 3, true}, {true, 0, 100, 3, true}, {true, 1, 50, 2, true},
               {true, 7, 50, 2, true},  {true, 0, 50, 1, true},  {false, 1, 50, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    runtime_.known = c.known;
    runtime_.charging = c.charging;
    runtime_.percent = c.percent;
    const BatteryProperties battery =
        Read<DeviceProperties>(BuildWith(Make().get()), "vcri.device.properties").battery_properties();
    EXPECT_EQ(battery.battery_status(), c.status);
    // The status is present in every row, even when it is 0. Only the percentage is left out when
    // the battery is unknown.
    EXPECT_TRUE(battery.has_battery_status());
    EXPECT_EQ(battery.has_battery_percentage(), c.has_percent);
    if (c.has_percent) {
      EXPECT_EQ(battery.battery_percentage(), c.percent);
    }
  }
}

TEST_F(VocariInputBuilderTest, DeviceConfigFlags) {
  // In these rows the first expected flag is true when option 1 is on and option 4 is off: the
  // third row turns it off through option 4 alone. The second flag needs options 2 and 3 together,
  // and the third follows option 6.
  const struct {
    bool d1, d2, d3, d4, d6;
    bool f9, f10, f19;
  } cases[] = {
      {true, false, false, false, false, true, false, false},
      {false, false, false, false, false, false, false, false},
      {true, true, true, true, false, false, true, false},
      {true, true, true, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    config_.dnd_option_1 = c.d1;
    config_.dnd_option_2 = c.d2;
    config_.dnd_option_3 = c.d3;
    config_.dnd_option_4 = c.d4;
    config_.dnd_option_6 = c.d6;
    // The alarm volume goes through the percentage conversion too: 0.33 gives 33 whatever the
    // options are.
    provider_.volume_control()->SetAlarmVolume(0.33f, 0);
    const auto device_config = Read<vocari::api::settings::DeviceConfig>(
        BuildWith(Make().get()), "vcri.device.config");
    EXPECT_EQ(device_config.alarm_volume_percentage(), 33);
    EXPECT_EQ(device_config.do_not_disturb_1(), c.f9);
    EXPECT_EQ(device_config.do_not_disturb_2(), c.f10);
    EXPECT_EQ(device_config.do_not_disturb_5(), c.f19);
  }
}

TEST_F(VocariInputBuilderTest, LegacyParametersOnlyForOneSurface) {
  host_.text = "host-tag";
  config_.user_agent = "agent/1";
  // The surface name is matched with its case, so the lower-case spelling adds no entry. For the
  // matching surface, the trigger decides between the source's name and the host's text.
  const struct {
    const char* surface;
    bool speech_request;
    const char* text;  // Null: no legacy entry.
  } cases[] = {{"LIBVOCARI", true, nullptr},
               {"PELMO_ZEPHROS", true, "MAGIC_MIC"},
               {"PELMO_ZEPHROS", false, "host-tag"},
               {"pelmo_zephros", false, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.surface);
    config_.surface_type_string = c.surface;
    std::unique_ptr<VocariInputBuilder> builder = Make();
    if (c.speech_request) {
      // The trigger flag must be set as well as the source, because without it the builder ignores
      // the source and asks the host.
      SpeechActivityRequest request;
      request.has_trigger = true;
      request.pipeline_state_change.source = AsrTriggerSource::MAGIC_MIC;
      builder->SetSpeechActivityRequest(request);
    }
    const speech::sonder::VocariInput input = BuildWith(builder.get());
    const std::vector<std::string> keys = Keys(input);
    const bool has_legacy = std::find(keys.begin(), keys.end(), "vcri.legacy.request.params") != keys.end();
    // Stops the test on a mismatch, because the checks below would read an entry that isn't there.
    ASSERT_EQ(has_legacy, c.text != nullptr);
    if (!c.text)
      continue;
    // Index 3 is the place right after the three device entries, which puts the legacy entry
    // before request logging.
    EXPECT_EQ(keys[3], "vcri.legacy.request.params");
    const auto legacy = Read<vocari::api::params::LegacyRequestParams>(input, "vcri.legacy.request.params");
    EXPECT_EQ(legacy.trigger_source(), c.text);
    EXPECT_EQ(legacy.legacy_client(), 75);
    EXPECT_EQ(legacy.headers().at("User-Agent"), "agent/1");
  }
}

TEST_F(VocariInputBuilderTest, RequestReasons) {
  // The override is matched with its case: the lower-case form is rejected with a warning and
  // falls back to GENERAL_TEST. An empty override takes the reason from the backend. GENERAL_TEST
  // comes with code 2 in one row and 6 in another, so both name and code are checked.
  const struct {
    const char* override_reason;
    ReleaseType backend;
    const char* name;
    int code;
    bool warning;
  } cases[] = {{"LOAD_TEST", ReleaseType::PRODUCTION, "LOAD_TEST", 3, false},
               {"load_test", ReleaseType::PRODUCTION, "GENERAL_TEST", 2, true},
               {"", ReleaseType::ENG, "GENERAL_TEST", 6, false},
               {"", ReleaseType::PRODUCTION, "REAL_USER", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_reason);
    // Removes what earlier rows logged, since the warning of the second row would otherwise make
    // the later rows fail.
    log_.Clear();
    config_.request_reason_override = c.override_reason;
    config_.backend_type = c.backend;
    const auto params = Read<vocari::api::params::RequestLoggingParams>(
        BuildWith(Make().get()), "vcri.request.logging.params");
    EXPECT_EQ(params.request_reason_name(), c.name);
    EXPECT_EQ(params.request_reason(), c.code);
    EXPECT_EQ(log_.Contains("Invalid request reason, using GENERAL_TEST"), c.warning);
  }
}

TEST_F(VocariInputBuilderTest, TokenAndState) {
  // The context holds a token and a state in every row, so the rows with only one value given
  // prove that the other isn't filled in from it. A terminated delta loses its token but still
  // supplies its state.
  const struct {
    const char* name;
    const char* token;
    const char* state;
    bool stored_terminated;
    const char* want_token;  // Null: field 1 unset.
    const char* want_state;  // Null: field 2 unset.
  } cases[] = {
      {"both given", "tok", "st", false, "tok", "st"},
      {"token only", "tok", "", false, "tok", nullptr},
      {"state only", "", "st", false, nullptr, "st"},
      {"from the context", "", "", false, "ctx-tok", "ctx-st"},
      {"terminated context", "", "", true, nullptr, "ctx-st"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDelta(c.stored_terminated, "ctx-tok", "ctx-st", false);
    std::unique_ptr<VocariInputBuilder> builder = Make();
    // An empty interaction is enough here, as SetInteraction is also the way to hand over the
    // token and state.
    vocari::api::Interaction interaction;
    builder->SetInteraction(interaction, c.token, c.state);
    const ConversationDelta delta = BuildWith(builder.get()).conversation_delta();
    EXPECT_EQ(delta.has_conversation_key(), c.want_token != nullptr);
    if (c.want_token) {
      EXPECT_EQ(delta.conversation_key(), c.want_token);
    }
    EXPECT_EQ(delta.has_server_state(), c.want_state != nullptr);
    if (c.want_state) {
      EXPECT_EQ(delta.server_state(), c.want_state);
    }
  }
  // Nothing stored: the state is written even though empty.
  ConversationContext empty;
  // Built directly because Make passes context_, which has stored deltas by now. SetInteraction
  // isn't called, so the given token and state are empty and the context is asked.
  VocariInputBuilder builder(config_, processor_.get(), &empty, &manager_, nullptr, &runtime_);
  speech::sonder::VocariInput input;
  builder.Build(&input);
  EXPECT_TRUE(input.conversation_delta().has_server_state());
  EXPECT_FALSE(input.conversation_delta().has_conversation_key());
}

// Two builders share one context, which shows that the numbering belongs to the conversation and
// goes on from one turn to the next.
TEST_F(VocariInputBuilderTest, InteractionsAreNumberedAndAppended) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<VocariInputBuilder> builder = Make();
    vocari::api::Interaction interaction;
    interaction.mutable_client_interaction()->mutable_client_input()->set_input_name("glint.READY");
    // A number the builder must replace; 500 showing up in the result would mean the caller's
    // value got through.
    interaction.set_interaction_id(500);
    builder->SetInteraction(interaction, "", "");
    const speech::sonder::VocariInput input = BuildWith(builder.get());
    ASSERT_EQ(input.conversation_delta().interactions_size(), 1);
    EXPECT_EQ(input.conversation_delta().interactions(0).client_interaction().client_input().input_name(),
              "glint.READY");
    ids.push_back(input.conversation_delta().interactions(0).interaction_id());
    // Build repeats without change.
    EXPECT_EQ(BuildWith(builder.get()).conversation_delta().interactions(0).interaction_id(), ids.back());
  }
  // The context's counter starts at 1 and moves on by 8. The repeated builds in the loop took no
  // numbers, or the second would be higher.
  EXPECT_THAT(ids, ElementsAre(1, 9));
  // An interaction without a client interaction is carried as it is.
  std::unique_ptr<VocariInputBuilder> builder = Make();
  builder->SetInteraction(vocari::api::Interaction(), "", "");
  EXPECT_EQ(BuildWith(builder.get()).conversation_delta().interactions_size(), 1);
}

TEST_F(VocariInputBuilderTest, MicReopenRequestedFromTheStoredDelta) {
  // The stored answer has a microphone operation asking to reopen. Neither a trigger nor an
  // interaction is set, so the flag can come only from the context.
  StoreDelta(false, "", "", false, /*open_mic=*/true);
  EXPECT_TRUE(BuildWith(Make().get()).mic_reopen_requested());
}

}  // namespace
}  // namespace vocari_client
