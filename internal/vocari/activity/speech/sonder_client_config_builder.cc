/*
 * Turns the manager configuration, the signed-in users and one turn's request into the
 * configuration a speech session runs with, and names interactions to decide which of them may
 * speak. SetManagerConfig stores its input and derives the packet size; the other setters store
 * what later turns need, and Build combines it all. Build starts from an empty result and works in
 * numbered steps whose order matters, since later steps overwrite values from earlier ones. It
 * also updates the remembered face user and the last hotword signal, so one call influences the
 * next.
 */
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "base/guid.h"
#include "base/logging.h"
#include "base/no_destructor.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/vocari/activity/speech/manager_config_fill.h"
#include "internal/vocari/activity/speech/vocari_input_builder.h"
#include "internal/vocari/monitoring/variable_base.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "internal/vocari/users/speaker_id_helpers.h"
#include "internal/vocari/users/user_info_manager.h"
#include "shared/proto/conversation.pb.h"
#include "speech/audio/base/sample_format.h"

namespace vocari_client {

namespace {

// The list is built on the first call and never destroyed, so the returned reference stays valid
// even while other statics are torn down at exit.
const std::vector<std::string>& TtsAllowedNames() {
  static const base::NoDestructor<std::vector<std::string>> names(std::vector<std::string>{
      "vcri.input.GENERATE_LABEL_TTS", "ActionFeedbackResult", "family_whereabouts.CHECKIN",
      "media.STATUS", "vocari.api.client_op.BluetoothOperationResult", "glint.READY",
      "vision.PROACTIVE_ROUTINE", "preset.UPDATE", "preset.EXECUTE", "communication.RING_INFO"});
  return *names;
}

const std::vector<std::string>& RingInfoNames() {
  static const base::NoDestructor<std::vector<std::string>> names(
      std::vector<std::string>{"communication.RING_INFO"});
  return *names;
}

// Both lists are built while the library loads, before any thread asks for them.
const auto& kTtsAllowedNamesAtLoad = TtsAllowedNames();
const auto& kRingInfoNamesAtLoad = RingInfoNames();

// The match is exact and case-sensitive. An empty name matches nothing, because neither list holds
// an empty entry.
bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Maps a surface to its class by exact, case-sensitive comparison. "PELMO_ZEPHROS" gives 5, while
// "pelmo_zephros" falls through the table and keeps the default 9, as does any other unlisted
// surface.
speech::sonder::SelectionDeviceClass DeviceClass(const std::string& surface_type) {
  const struct {
    const char* surface;
    int value;
  } kTable[] = {{"TALORA_BRIX_PRISMA", 10},
                {"TALORA_BRIX_OBELIN", 10},
                {"GLIMMERBOX_HARBORVALE", 10},
                {"PELMO_ZEPHROS", 5},
                {"ORVANE_HEARTH", 2}};
  int value = 9;
  for (const auto& entry : kTable) {
    if (surface_type == entry.surface) {
      value = entry.value;
      break;
    }
  }
  return static_cast<speech::sonder::SelectionDeviceClass>(value);
}

// These are the triggers for which Build may replace the turn's own speaker scores with the stored
// result. HOTWORD is left out, so a fresh hotword keeps the scores of its own detection.
bool IsSpeakerFollowUpTrigger(AsrTriggerSource source) {
  return source == AsrTriggerSource::CONTINUED_CONVERSATION ||
         source == AsrTriggerSource::HOTGESTURE || source == AsrTriggerSource::MAGIC_MIC ||
         source == AsrTriggerSource::STORYBOOKS;
}

}  // namespace

std::string GetInteractionName(const vocari::api::Interaction& interaction) {
  if (!interaction.has_client_interaction())
    return "UnknownWithoutClientInteraction";
  const vocari::api::ClientInteraction& client = interaction.client_interaction();
  // Only the presence of the response code counts, so an empty one still yields
  // "ActionFeedbackResult".
  if (client.has_client_op_result())
    return client.client_op_result().has_response_code() ? "ActionFeedbackResult" : "UnknownClientOp";
  if (client.has_client_input()) {
    const std::string& name = client.client_input().input_name();
    // The placeholder stands in for an empty name, so callers get a non-empty string on every
    // path.
    return name.empty() ? "UnknownClientInput" : name;
  }
  return "UnknownInteraction";
}

// The fixed list is tried first, so its names may speak whatever the configuration says. Only the
// two trigger names depend on dnd_option_1; everything else, the "Unknown..." placeholders
// included, stays silent.
bool IsTtsAllowedForInteraction(const vocari::api::Interaction& interaction,
                                const InternalConfig& config) {
  const std::string name = GetInteractionName(interaction);
  if (Contains(TtsAllowedNames(), name))
    return true;
  if (name == "notification.TRIGGER" || name == "scheduler.TRIGGER")
    return config.dnd_option_1;
  return false;
}

// The one name in this list is also in the speaking list, so an interaction accepted here may
// speak too.
bool IsRingInfoInteraction(const vocari::api::Interaction& interaction) {
  return Contains(RingInfoNames(), GetInteractionName(interaction));
}

// |user_info_manager| is dereferenced here and must not be null. Speaker-id support is read this
// once and kept in a const member, so a later change shows only in a newly made builder.
SonderClientConfigBuilder::SonderClientConfigBuilder(monitoring::MetricsManager* metrics_manager,
                                                     UserInfoManager* user_info_manager,
                                                     ConversationContext* conversation_context)
    : user_info_manager_(user_info_manager),
      conversation_context_(conversation_context),
      speaker_id_supported_(user_info_manager->IsSpeakerIdSupported()),
      speaker_scores_variable_(
          monitoring::StringVariable::Create(metrics_manager, "Speaker Id Scores")) {}

SonderClientConfigBuilder::~SonderClientConfigBuilder() = default;

void SonderClientConfigBuilder::SetManagerConfig(const InternalConfig& config) {
  manager_config_ = config;
  const speech::audio::BufferFormat& format = config.audio_input.input_format;
  flac_encoding_ = format.channel_count() > 1;
  // The cast comes first so that the whole product is computed in 64 bits. 16000 Hz, one channel
  // and two bytes per sample give 32000 bytes a second.
  int64_t bytes = static_cast<int64_t>(format.sample_rate()) * format.channel_count() *
                  speech::audio::BytesPerSample(format.sample_format());
  // Multiplying before dividing loses less to truncation. Two channels at 16000 Hz make 64000 raw
  // bytes a second, which become 42666 here and 4266 per packet below.
  if (flac_encoding_)
    bytes = bytes * 2 / 3;
  // A tenth of a second of audio, which has to agree with the packet_duration_ms of 100 that Build
  // writes.
  bytes_per_packet_ = static_cast<int32_t>(bytes / 10);
}

void SonderClientConfigBuilder::SetHotwordModelId(const std::string& hotword_model_id) {
  hotword_model_id_ = hotword_model_id;
}

// Takes ownership and destroys the event held before. Build reads nothing but its type.
void SonderClientConfigBuilder::SetActiveTimeEvent(std::unique_ptr<TimeEvent> time_event) {
  active_time_event_ = std::move(time_event);
}

// Ids are appended without a check for duplicates, so an id added twice is sent twice until it is
// removed.
void SonderClientConfigBuilder::AddExtraExperimentIds(
    const std::vector<std::string>& experiment_ids) {
  extra_experiment_ids_.insert(extra_experiment_ids_.end(), experiment_ids.begin(),
                               experiment_ids.end());
}

void SonderClientConfigBuilder::RemoveExtraExperimentIds(
    const std::vector<std::string>& experiment_ids) {
  for (const std::string& id : experiment_ids) {
    // std::remove only moves the kept ids forward, in their order; erase then cuts off the
    // leftover tail. An id that is not in the list changes nothing.
    extra_experiment_ids_.erase(
        std::remove(extra_experiment_ids_.begin(), extra_experiment_ids_.end(), id),
        extra_experiment_ids_.end());
  }
}

// |config| must not be null, and whatever it held is discarded. The order of the steps is part of
// the result: the face step overrides the speaker chosen before it, and impersonation switches
// speaker id off after both.
void SonderClientConfigBuilder::Build(vocari::SonderClientConfig* config,
                                      const std::string& application_id_override,
                                      const std::string& trigger_application_id_override,
                                      const SpeechActivityRequest& request,
                                      VocariInputBuilder* input_builder) {
  const PipelineStateChange& change = request.pipeline_state_change;
  const HotwordDetectionInfo& detection = change.hotword_detection_info;
  // Valid gains mark a turn that came from a real trigger. Without them the hotword scores,
  // powers, timings and signal statistics are not copied, although the detection's top speaker is
  // still looked up below.
  const bool real = change.gains_valid;
  const AudioInputSettings& audio = manager_config_.audio_input;

  // 1-3: identity of the request, audio, trigger.
  *config = vocari::SonderClientConfig();
  // Every call draws a new id, so building twice from the same request gives two different request
  // ids.
  config->request_id = base::GenerateGUID();
  config->sample_rate_hz = audio.input_format.sample_rate();
  config->num_channels = audio.input_format.channel_count();
  config->flac_encoding_enabled = flac_encoding_;
  config->packet_duration_ms = 100;
  config->max_packet_bytes = bytes_per_packet_;
  config->audio_encoding_type = audio.audio_encoding_type;
  config->encoding_bitrate_kbps = audio.encoding_bitrate_kbps;
  config->recognizer_domain = audio.mic_type;
  config->microphone_version = audio.microphone_version;
  config->trigger_source = change.source;
  config->hotword_model_id = hotword_model_id_;

  // 4-7: manager configuration, experiments, names.
  FillFromManagerConfig(manager_config_, config);
  // This assignment replaces the list instead of extending it, so it has to precede the two
  // additions below. The server's id is appended even when it is empty.
  config->experiment_ids = extra_experiment_ids_;
  config->experiment_ids.push_back(GetServerExperimentId(manager_config_));
  const std::string extra = GetExtraExperimentId(manager_config_);
  // The configured extra id goes out last, and only to backends other than production.
  if (!extra.empty() && manager_config_.backend_type != ReleaseType::PRODUCTION)
    config->experiment_ids.push_back(extra);
  config->service_name = request.service_name;
  config->application_id = manager_config_.application_id;
  // An empty override means that there is none, and the manager's own id stays.
  if (!application_id_override.empty()) {
    LOG(INFO) << "Overriding application_id with: " << application_id_override;
    config->application_id = application_id_override;
  }
  config->trigger_application_id = manager_config_.trigger_application_id;
  if (!trigger_application_id_override.empty()) {
    LOG(INFO) << "Overriding trigger_application_id with: " << trigger_application_id_override;
    config->trigger_application_id = trigger_application_id_override;
  }

  // 8: face identification; a reopened turn keeps the previous turn's face.
  if (!request.face_id_user_id.empty() && request.face_id_user_id != "Unknown")
    face_id_user_ = request.face_id_user_id;
  else if (!request.is_mic_reopen)
    face_id_user_ = "Unknown";
  // A negative index means that the name is not among the signed-in users, as with "Unknown" or a
  // stranger. The turn then carries no face info and the face fields keep their defaults.
  const int32_t face_index = user_info_manager_->GetUserIndex(face_id_user_);
  if (face_index >= 0) {
    config->has_face_id_info = true;
    config->face_id_score = request.face_id_score;
    config->face_id_auth_index = face_index;
  }

  // 9-10: speaker identification of the trigger.
  config->speaker_id_users_enabled = speaker_id_supported_;
  for (const UserInfoManager::EnrollmentStatus& status :
       user_info_manager_->GetEnrollmentStatuses()) {
    vocari::UserSpeakerIdInfo info;
    info.model_versions = status.utterance_statuses;
    info.user_id = status.data_version;
    config->users.push_back(std::move(info));
  }
  // Scores are written in the order of this list, one per user, so that a position identifies the
  // user. A user the detection did not score gets 0: with only user-0 scored 0.25, two users give
  // 0.25 and 0.
  const std::vector<std::string> user_ids = user_info_manager_->GetUserIds();
  if (config->speaker_id_users_enabled && real) {
    std::ostringstream text;
    for (size_t i = 0; i < user_ids.size(); ++i) {
      auto it = detection.speaker_scores.find(user_ids[i]);
      const float score = it == detection.speaker_scores.end() ? 0.0f : it->second;
      config->speaker_scores.push_back(score);
      text << i << ": " << score << "\n";
    }
    // The whole detection is copied only in this branch. A follow-up trigger may still replace its
    // confidence intervals further down.
    config->hotword_detection = detection;
    // The variable changes only on real triggers, so between them it keeps showing the scores of
    // the last one.
    speaker_scores_variable_->Set(text.str());
    config->speaker_id_flag = detection.should_adapt;
    config->magic_mic_barged_in = change.magic_mic_barged_in;
  }

  // 11-12: tokens and the turn's speaker.
  config->access_tokens = user_info_manager_->GetAccessTokens();
  config->auth_error = user_info_manager_->GetAuthError();
  if (config->speaker_id_users_enabled) {
    const std::optional<HotwordDetectionInfo> stored = user_info_manager_->GetSpeakerIdResult();
    std::string speaker;
    if (!request.force_guest_mode)
      speaker = !request.user_id.empty() ? request.user_id : GetIdentifiedSpeaker(stored);
    // Guest mode leaves the name empty and so ignores both other sources. Otherwise an explicit
    // user in the request wins over the speaker found in the stored result.
    config->speaker_user_index = user_info_manager_->GetUserIndex(speaker);
    config->confidence_user_index = user_info_manager_->GetUserIndex(detection.top_speaker);
    config->speaker_id_enabled = user_info_manager_->GetSpeakerIdModelCount() >= 1;
    // Without a real trigger no scores were added above, so the list is filled with one zero per
    // access token: two tokens give two zeros.
    if (!real) {
      config->speaker_scores.insert(config->speaker_scores.end(), config->access_tokens.size(),
                                    0.0f);
    } else if (IsSpeakerFollowUpTrigger(change.source) && stored && !HasIdentifiedSpeaker(stored)) {
      // The stored result identified nobody, yet its figures replace those of this trigger. The
      // rest of the copied detection and the monitoring text still describe the trigger itself.
      config->confidence_user_index = user_info_manager_->GetUserIndex(GetTopSpeaker(stored));
      config->hotword_detection.confidence_intervals = GetSpeakerIdDetails(stored);
      config->speaker_scores = GetSpeakerScores(stored, user_ids);
    }
  }

  // 13: the face-identified user speaks with their own token first. The user list may
  // have changed since the index was read; a token outside the list sends no face.
  if (config->has_face_id_info) {
    // The cast cannot wrap, because has_face_id_info is set only for an index of zero or more.
    const size_t index = static_cast<size_t>(config->face_id_auth_index);
    if (index < config->access_tokens.size()) {
      config->speaker_id_enabled = false;
      // Read the index before it is reset below. The speaker keeps the position in the user list,
      // while the face index describes the reordered tokens: for user 1 they end as 1 and 0.
      config->speaker_user_index = config->face_id_auth_index;
      // With index 1, token-0, token-1 becomes token-1, token-0. For index 0 the swap changes
      // nothing.
      std::swap(config->access_tokens[index], config->access_tokens[0]);
      config->face_id_auth_index = 0;
    } else {
      LOG(WARNING) << "Face-identified user has no access token; the turn is sent without face";
      // All three face fields filled in step 8 are taken back together, while the speaker chosen
      // in step 12 stays in force.
      config->has_face_id_info = false;
      config->face_id_score = -1.0f;
      config->face_id_auth_index = -1;
    }
  }

  // 14: the conversation payload.
  if (input_builder) {
    // The error has to be handed over before Build runs on the input builder, because the payload
    // made there reports it.
    input_builder->SetAuthError(config->auth_error);
    config->has_vocari_input = true;
    speech::sonder::VocariInput input;
    input_builder->Build(&input);
    config->vocari_input = std::move(input);
  }

  // 15: the trigger's hotword, power and gain figures.
  if (real) {
    // These figures are copied even when speaker id is unsupported, a case in which
    // hotword_detection stays empty.
    config->hotword_score = detection.hotword_score;
    config->hotword_speaker_score = detection.speaker_score;
    config->hotword_low_confidence = detection.low_confidence;
    config->hotword_phrase = detection.model_text;
    // A power of exactly zero counts as not measured, and one such value is enough to leave out
    // the selection input.
    if (!manager_config_.disable_multi_device_selection && detection.hotword_power != 0.0f &&
        detection.background_power != 0.0f) {
      config->has_device_selection_input = true;
      config->device_selection_input.set_hotword_power(detection.hotword_power);
      config->device_selection_input.set_background_power(detection.background_power);
      config->device_selection_input.set_device_class(
          DeviceClass(manager_config_.surface_type_string));
    }
    speech::sonder::AudioSignalInfo& signal = config->audio_signal_info;
    config->has_audio_signal_info = true;
    signal.set_hotword_power(detection.hotword_power);
    signal.set_background_power(detection.background_power);
    signal.set_fixed_gain_multiplier(change.fixed_gain);
    signal.set_asr_dynamic_gain(change.main_utterance_dynamic_gain);
    signal.set_signal_value_5(change.dynamic_gain_target_level);
    signal.set_hotword_triggered(change.source == AsrTriggerSource::HOTWORD);
    signal.set_eraser_flag(change.eraser_stats.matching);
    // One false entry sets the flag, whatever the channel count of the format. An empty list
    // counts as healthy.
    const std::vector<bool>& healthy = change.mic_status.healthy;
    signal.set_has_unhealthy_channel(
        std::find(healthy.begin(), healthy.end(), false) != healthy.end());
    // There is one entry per configured channel even when the detection or the microphone status
    // lists fewer. A value without a source stays unset, which the merge below tells apart from
    // false.
    for (int i = 0; i < audio.input_format.channel_count(); ++i) {
      speech::sonder::ChannelStatistics* channel = signal.add_channel_statistics();
      const size_t index = static_cast<size_t>(i);
      channel->set_channel_index(i);
      if (index < detection.detected_channels.size())
        channel->set_hotword_detected(detection.detected_channels[index]);
      if (index < change.mic_status.power_db.size())
        channel->set_power(change.mic_status.power_db[index]);
      channel->set_is_eraser_aligned(change.eraser_stats.aligned);
    }
    // A hotword turn is remembered with its channels complete. A later turn from another source is
    // reported as hotword-triggered and borrows the per-channel flags; until a hotword turn has
    // been stored it keeps its own.
    if (change.source == AsrTriggerSource::HOTWORD) {
      last_audio_signal_info_ = signal;
    } else if (last_audio_signal_info_.channel_statistics_size() > 0) {
      signal.set_hotword_triggered(true);
      // The channel count may have changed since. With one stored channel and two now, channel 0
      // takes the stored flag and channel 1 keeps its own.
      const int shared = std::min(signal.channel_statistics_size(),
                                  last_audio_signal_info_.channel_statistics_size());
      for (int i = 0; i < shared; ++i) {
        const speech::sonder::ChannelStatistics& last = last_audio_signal_info_.channel_statistics(i);
        // An unset flag is carried over as unset, so that "not known" does not turn into "not
        // heard".
        if (last.has_hotword_detected())
          signal.mutable_channel_statistics(i)->set_hotword_detected(last.hotword_detected());
        else
          signal.mutable_channel_statistics(i)->clear_hotword_detected();
      }
    }
    config->magic_mic_triggered = change.source == AsrTriggerSource::MAGIC_MIC;
    if (config->magic_mic_triggered) {
      config->has_device_selection_input = true;
      // Drops the powers and the class that may have been set above. This branch does not look at
      // disable_multi_device_selection, so a magic-mic turn carries the input even with selection
      // switched off.
      config->device_selection_input.Clear();
      config->device_selection_input.set_device_class(
          static_cast<speech::sonder::SelectionDeviceClass>(2));
      config->device_selection_input.set_magic_mic(true);
    }
    config->hotword_start_time_ms = change.hotword_start_time_ms;
    config->hotword_latency_ms = change.hotword_latency_ms;
    config->hotword_processing_lag_ms = change.hotword_processing_lag_ms;
    config->hotword_duration_ms = change.hotword_duration_ms;
  }

  // 16: impersonation of a signed-in user.
  if (!request.impersonation_id_info.empty()) {
    speech::sonder::ImpersonationIdInfo impersonation;
    // Bytes that do not parse, or a user who is not signed in, leave the turn as it was, without
    // impersonation.
    if (impersonation.ParseFromString(request.impersonation_id_info)) {
      const int32_t index = user_info_manager_->GetUserIndex(impersonation.user_id());
      if (index >= 0) {
        // The position in the local user list replaces whatever index the request carried.
        impersonation.set_auth_index(index);
        config->impersonation_id_info = impersonation;
        config->has_impersonation_id_info = true;
        // Has to follow step 12, which sets the flag from the number of stored models.
        config->speaker_id_enabled = false;
      }
    }
  }

  // 17-21.
  config->requires_auth = manager_config_.authentication_mode != 3;
  config->hotword_beep_enabled = manager_config_.hotword_beep_enabled;
  if (!manager_config_.disable_multi_device_selection && manager_config_.send_device_state &&
      active_time_event_) {
    // An event of another type, such as HOLD, leaves both flags false.
    config->timer_on = active_time_event_->type == TimeEventType::TIMER;
    config->alarm_on = active_time_event_->type == TimeEventType::ALARM;
  }
  // The override argument is compared, not the resulting application id, so a manager configured
  // with "screen-search" as its own id does not qualify.
  config->send_client_user_context = manager_config_.enable_screen_search &&
                                     manager_config_.surface_type_string == "PELMO_ZEPHROS" &&
                                     application_id_override == "screen-search";
  // Set on every call. A dropped face or a rejected impersonation does not make the configuration
  // invalid.
  config->is_valid = true;
}

}  // namespace vocari_client
