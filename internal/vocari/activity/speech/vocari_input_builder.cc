/*
 * Turns the values stored by the setters, the copied configuration and live readings into one
 * conversation delta. Build appends the device messages as typed values under fixed keys, then
 * lets the shared helpers, the action processor and the conversation context add theirs to the
 * same parameters, so the order of the calls sets the order of the entries. The token, state and
 * interaction follow as separate fields of the delta. Inside the device messages the display
 * delegate writes between the builder's own steps, and that position decides whose value survives.
 */
#include "internal/vocari/activity/speech/vocari_input_builder.h"

#include <cmath>
#include <utility>

#include "base/logging.h"
#include "base/time/time.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/conversation_context.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/config/device_info.h"
#include "internal/vocari/config/vocari_manager_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/display/display_delegate.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "shared/proto/capabilities.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/device_config.pb.h"
#include "shared/proto/device_properties.pb.h"
#include "shared/proto/request_params_util.h"
#include "shared/proto/typed_value.h"

namespace vocari_client {

namespace {

using vocari::api::params::AccessibilitySettings;
using vocari::api::params::BatteryProperties;
using vocari::api::params::DeviceProperties;

constexpr char kCapabilitiesKey[] = "vcri.device.capabilities";
constexpr char kPropertiesKey[] = "vcri.device.properties";
constexpr char kConfigKey[] = "vcri.device.config";
constexpr char kActionScriptOp[] = "trillo_action_script.EXECUTE";

}  // namespace

int32_t VolumeToPercent(float volume) {
  // NaN would pass both range tests below and reach the integer cast, which has no defined result
  // for it.
  if (std::isnan(volume))
    return 0;
  // The product is taken in double: 0.125 gives exactly 12.5 and rounds to 13, while the float
  // nearest to 0.42 gives just under 42 and still rounds to 42.
  const double percent = std::round(static_cast<double>(volume) * 100.0);
  // The range is cut before the cast, since converting a double outside int32_t, infinity
  // included, is undefined. 1.7 becomes 170 and then 100; -0.3 becomes -30 and then 0.
  if (percent <= 0.0)
    return 0;
  if (percent >= 100.0)
    return 100;
  return static_cast<int32_t>(percent);
}

// The configuration is copied into a const member, so later changes to the caller's object don't
// reach this builder. Of the borrowed pointers, only the display delegate is tested for null
// before use.
VocariInputBuilder::VocariInputBuilder(const InternalConfig& config,
                                       ActionProcessor* action_processor,
                                       ConversationContext* conversation_context,
                                       AudioOutputManager* audio_output_manager,
                                       DisplayDelegate* display_delegate,
                                       LibvocariRuntime* runtime)
    : config_(config),
      action_processor_(action_processor),
      conversation_context_(conversation_context),
      audio_output_manager_(audio_output_manager),
      display_delegate_(display_delegate),
      runtime_(runtime) {}

// Defined here because the header only forward-declares Interaction, and destroying the unique_ptr
// to it needs the complete type.
VocariInputBuilder::~VocariInputBuilder() = default;

// Each call draws a new number from the conversation context, so calling it twice uses up two
// although only the last interaction is kept.
void VocariInputBuilder::SetInteraction(const vocari::api::Interaction& interaction,
                                        const std::string& conversation_token,
                                        const std::string& conversation_state) {
  interaction_ = std::make_unique<vocari::api::Interaction>(interaction);
  // Replaces any number the caller had set. Drawing it here and not in Build lets repeated builds
  // send the same one.
  interaction_->set_interaction_id(conversation_context_->NextTurnIndex());
  conversation_token_ = conversation_token;
  conversation_state_ = conversation_state;
}

void VocariInputBuilder::SetSpeechActivityRequest(const SpeechActivityRequest& request) {
  has_speech_request_ = request.has_trigger;
  pipeline_state_change_ = request.pipeline_state_change;
}

void VocariInputBuilder::SetAuthError(int32_t auth_error) {
  auth_error_ = auth_error;
}

void VocariInputBuilder::SetDevicePropertiesMode(int32_t mode) {
  // Zero keeps the field out of the properties, so passing 3 after 2 also clears the 2.
  device_properties_mode_ = (mode == 1 || mode == 2) ? mode : 0;
}

void VocariInputBuilder::Build(speech::sonder::VocariInput* input) const {
  if (conversation_context_->ShouldOpenMic())
    input->set_mic_reopen_requested(true);
  vocari::api::ConversationDelta* delta = input->mutable_conversation_delta();

  // The entry order starts here: capabilities, properties, configuration, then the legacy entry if
  // there is one, ahead of request logging.
  AddDeviceCapabilities(delta);
  AddDevicePropertiesAndConfig(delta);
  AddLegacyParams(delta);
  vocari::AddRequestLoggingParams(config_.request_reason_override,
                                  static_cast<int>(config_.backend_type),
                                  delta->mutable_conversation_params());
  action_processor_->AddModuleParams(delta);
  conversation_context_->AddConversationParams(delta);

  // A token or state given with the interaction shuts out the context completely, so a given token
  // is not paired with a stored state. A token with an empty state goes out alone, and so does a
  // state with an empty token. The context's pair is used only when both are empty.
  if (!conversation_token_.empty()) {
    if (!conversation_state_.empty())
      delta->set_server_state(conversation_state_);
    delta->set_conversation_key(conversation_token_);
  } else if (!conversation_state_.empty()) {
    delta->set_server_state(conversation_state_);
  } else {
    const std::string token = conversation_context_->GetConversationToken();
    if (!token.empty())
      delta->set_conversation_key(token);
    // Set without the emptiness test the token gets, so in this branch the field is present even
    // when the stored state is empty.
    delta->set_server_state(conversation_context_->GetConversationState());
  }

  if (interaction_)
    *delta->add_interactions() = *interaction_;
}

void VocariInputBuilder::AddDeviceCapabilities(vocari::api::ConversationDelta* delta) const {
  vocari::api::DeviceCapabilities capabilities;
  vocari::api::VolumeProperties* volume =
      capabilities.mutable_audio_output()->mutable_volume_properties();
  volume->set_max_volume_level(config_.volume_max_level);
  volume->set_volume_step_fraction(static_cast<double>(config_.volume_max_level) /
                                   static_cast<double>(config_.number_of_volume_steps));
  volume->set_default_volume_level(config_.volume_default_level);
  volume->set_volume_level_1(config_.volume_level_1);
  volume->set_volume_level_2(config_.volume_level_2);
  volume->set_volume_level_3(config_.volume_level_3);
  volume->set_volume_level_4(config_.volume_level_4);
  volume->set_volume_level_5(config_.volume_level_5);

  vocari::api::SoftwareCapabilities* software = capabilities.mutable_software_capabilities();
  software->mutable_supported_conversation_version()->set_version(1);
  action_processor_->AddSupportedClientOps(software);
  capabilities.mutable_audio_input()->set_field_1(vocari::api::AudioInput::AUDIO_INPUT_FIELD1_2);
  capabilities.mutable_audio_output()->set_field_1(vocari::api::AudioOutput::AUDIO_OUTPUT_FIELD1_2);
  // Depends on AddSupportedClientOps having filled the list above. It is settled before the
  // display adds operations, so it reflects the modules alone, though the display may still set
  // the flag itself.
  bool action_script = false;
  for (const vocari::api::SupportedClientOp& op : software->supported_client_ops())
    action_script |= op.client_op_name() == kActionScriptOp;
  capabilities.mutable_glint_capabilities()->set_action_script_supported(action_script);
  software->mutable_supported_features()->set_feature_13_supported(true);
  capabilities.mutable_device_id()->set_libvocari_id(config_.libvocari_id);
  if (!config_.glint_device_id.empty())
    capabilities.mutable_device_id()->set_glint_device_id(config_.glint_device_id);
  capabilities.set_surface_type_string(config_.surface_type_string);
  vocari::api::LoggingOnlyData* logging = capabilities.mutable_logging_only_data();
  logging->set_device_model(GetSonderDeviceModel(config_.device_info));
  logging->set_app_version(GetSonderAppVersion(config_.device_info));
  logging->set_platform_id(GetSonderPlatformId(config_.device_info) + "/" +
                           GetSonderPlatformVersion(config_.device_info));

  // The display receives the message already filled: it can overwrite single values and append to
  // repeated ones such as client operations. Packing follows, so the entry holds the combined
  // result.
  if (display_delegate_)
    display_delegate_->GetDeviceCapabilities(&capabilities);
  vocari::AppendTypedValue(kCapabilitiesKey, capabilities,
                           delta->mutable_conversation_params()->mutable_entries());
}

void VocariInputBuilder::AddDevicePropertiesAndConfig(vocari::api::ConversationDelta* delta) const {
  DeviceProperties properties;
  const int64_t now_us = (base::Time::Now() - base::Time::UnixEpoch()).InMicroseconds();
  // Division truncates toward zero, so a clock before the epoch leaves a negative remainder. At -1
  // microsecond the parts are 0 and -1, corrected to -1 second and 999999 microseconds, which
  // keeps nanos from 0 to 999999000.
  int64_t seconds = now_us / 1000000;
  int64_t micros = now_us % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  properties.mutable_current_time()->set_seconds(seconds);
  properties.mutable_current_time()->set_nanos(static_cast<int32_t>(micros * 1000));
  properties.mutable_device_id()->set_libvocari_id(config_.libvocari_id);
  if (!config_.glint_device_id.empty())
    properties.mutable_device_id()->set_glint_device_id(config_.glint_device_id);
  properties.set_system_volume_percentage(VolumeToPercent(audio_output_manager_->GetSystemVolume()));
  properties.set_system_volume_muted(audio_output_manager_->IsSystemMuted());
  const std::string stored_text = conversation_context_->GetStoredText();
  if (!stored_text.empty())
    properties.set_conversation_context(stored_text);
  // Auth error 6 takes precedence over the configured mode and reports 4. Zero, or a number the
  // enum lacks, leaves the field unset.
  const int32_t status = auth_error_ == 6 ? 4 : config_.event_logging_mode;
  if (status != 0 && DeviceProperties::PropertiesStatus_IsValid(status))
    properties.set_properties_status(static_cast<DeviceProperties::PropertiesStatus>(status));
  if (device_properties_mode_ != 0 &&
      DeviceProperties::VoicelessMode_IsValid(device_properties_mode_)) {
    properties.set_voiceless_mode(static_cast<DeviceProperties::VoicelessMode>(device_properties_mode_));
  }

  // This position sets precedence: the display may replace what was written above, such as time,
  // volume and status, while the accessibility and battery values written below replace the
  // display's.
  if (display_delegate_)
    display_delegate_->GetDeviceProperties(&properties);

  AccessibilitySettings* a11y = properties.mutable_accessibility_settings();
  a11y->set_accessibility_switch_b(config_.accessibility_switch_b);
  a11y->set_accessibility_switch_a(config_.accessibility_switch_a);
  // The configured enum numbers are checked before each cast. One the enum lacks is skipped, which
  // leaves the display's value in place if it set one.
  if (AccessibilitySettings::ClosedCaptionFontFamily::FontFamily_IsValid(
          config_.closed_caption_font_family)) {
    a11y->mutable_closed_caption_font_family()->set_font_family(
        static_cast<AccessibilitySettings::ClosedCaptionFontFamily::FontFamily>(
            config_.closed_caption_font_family));
  }
  if (AccessibilitySettings::ClosedCaptionColor::Color_IsValid(config_.closed_caption_color_1)) {
    a11y->mutable_closed_caption_color_1()->set_color(
        static_cast<AccessibilitySettings::ClosedCaptionColor::Color>(config_.closed_caption_color_1));
  }
  a11y->set_closed_caption_value_1(config_.closed_caption_value_1);
  a11y->set_closed_caption_value_2(config_.closed_caption_value_2);
  if (AccessibilitySettings::ClosedCaptionCharEdgeStyle::CharEdgeStyle_IsValid(
          config_.closed_caption_char_edge_style)) {
    a11y->mutable_closed_caption_char_edge_style()->set_char_edge_style(
        static_cast<AccessibilitySettings::ClosedCaptionCharEdgeStyle::CharEdgeStyle>(
            config_.closed_caption_char_edge_style));
  }
  if (AccessibilitySettings::ClosedCaptionColor::Color_IsValid(config_.closed_caption_color_2)) {
    a11y->mutable_closed_caption_color_2()->set_color(
        static_cast<AccessibilitySettings::ClosedCaptionColor::Color>(config_.closed_caption_color_2));
  }
  a11y->set_closed_caption_value_3(config_.closed_caption_value_3);
  if (AccessibilitySettings::ClosedCaptionColor::Color_IsValid(config_.closed_caption_color_3)) {
    a11y->mutable_closed_caption_color_3()->set_color(
        static_cast<AccessibilitySettings::ClosedCaptionColor::Color>(config_.closed_caption_color_3));
  }
  a11y->set_closed_caption_value_4(config_.accessibility_switch_c);
  a11y->set_accessibility_flag(config_.accessibility_flag);

  BatteryProperties* battery = properties.mutable_battery_properties();
  uint8_t charging = 0;
  int32_t level = 0;
  // The outputs are used only on success. On failure just the status is written, so a percentage
  // from the display stays beside UNKNOWN.
  if (runtime_->GetSystemProviderState(&charging, &level)) {
    battery->set_battery_percentage(level);
    // The level is tested before the charging state, so 100 gives FULL whether or not the device
    // is charging. Below that, any nonzero state counts as charging.
    if (level >= 100)
      battery->set_battery_status(BatteryProperties::FULL);
    else
      battery->set_battery_status(charging != 0 ? BatteryProperties::CHARGING
                                                : BatteryProperties::NOT_CHARGING);
  } else {
    battery->set_battery_status(BatteryProperties::UNKNOWN);
  }
  vocari::AppendTypedValue(kPropertiesKey, properties,
                           delta->mutable_conversation_params()->mutable_entries());

  vocari::api::settings::DeviceConfig device_config;
  device_config.set_alarm_volume_percentage(VolumeToPercent(audio_output_manager_->GetAlarmVolume()));
  device_config.set_do_not_disturb_1(!AreDependentFlagsSet(config_));
  device_config.set_do_not_disturb_2(config_.dnd_option_2 && config_.dnd_option_3);
  device_config.set_do_not_disturb_5(config_.dnd_option_6);
  vocari::AppendTypedValue(kConfigKey, device_config,
                           delta->mutable_conversation_params()->mutable_entries());
}

void VocariInputBuilder::AddLegacyParams(vocari::api::ConversationDelta* delta) const {
  // The text is fetched for every surface, because the helper below decides whether an entry is
  // added. A turn without a trigger therefore needs a delegate on the runtime even when no entry
  // results.
  const std::string text = has_speech_request_
                               ? AsrTriggerSourceName(pipeline_state_change_.source)
                               : runtime_->GetVocariManagerDelegate()->GetHostText();
  vocari::AddLegacyRequestParams(config_.surface_type_string, text, config_.user_agent,
                                 delta->mutable_conversation_params());
}

}  // namespace vocari_client
