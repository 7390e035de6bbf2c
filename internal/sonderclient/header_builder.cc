/*
 * Fills the header of a SonderRequest from a SonderClientConfig: recognizer settings, hotword
 * metadata, client and device details, audio format, user data and optional ready-made payloads.
 * Build works in numbered steps, and the recognizer and user extensions it gets in one step are
 * filled further in a later one. It leaves the speaker selection to AddSpeakerIdSelection, after
 * working out the two flags that method needs. Build does not clear the request it is given, so
 * passing the same one twice would add headers, tokens and other repeated entries again.
 */
#include "internal/sonderclient/header_builder.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/audio_signal_info.pb.h"
#include "internal/sonderclient/proto/audio_writer.pb.h"
#include "internal/sonderclient/proto/client_user_context.pb.h"
#include "internal/sonderclient/proto/device_info.pb.h"
#include "internal/sonderclient/proto/face_id.pb.h"
#include "internal/sonderclient/proto/heartbeat.pb.h"
#include "internal/sonderclient/proto/impersonation_id.pb.h"
#include "internal/sonderclient/proto/logging_info.pb.h"
#include "internal/sonderclient/proto/recognizer.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/speaker_id.pb.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/proto/video_writer.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/proto/vocari_api.pb.h"
#include "internal/sonderclient/proto/vocari_device_info.pb.h"
#include "internal/sonderclient/proto/vocari_request_metadata.pb.h"
#include "internal/sonderclient/proto/wicket.pb.h"
#include "shared/utils/log_helpers.h"

namespace vocari {

namespace {

namespace sonder = speech::sonder;

constexpr char kOAuthScopePath[] = "/auth/taloraathome";
constexpr char kPelmoZephros[] = "PELMO_ZEPHROS";

// The service's backend numbering differs from the configuration's.
sonder::VocariBackend MapBackend(int32_t backend_type) {
  // Values outside 1 to 4, including 0, are sent as unspecified, so an unexpected configuration
  // value is never passed on as a raw number.
  switch (backend_type) {
    case 1:
      return sonder::BACKEND_ENG;
    case 2:
      return sonder::BACKEND_BETA_TEAMFOOD;
    case 3:
      return sonder::BACKEND_BETA_DOGFOOD;
    case 4:
      return sonder::BACKEND_PRODUCTION;
    default:
      return sonder::BACKEND_UNSPECIFIED;
  }
}

// Shared by both audio info extensions in Build, so that they cannot disagree on encoding, rate or
// channels.
void FillAudioInfo(const SonderClientConfig& config, sonder::SonderAudioInfo* info) {
  info->set_encoding(config.flac_encoding_enabled ? sonder::AUDIO_ENCODING_FLAC
                                                  : sonder::AUDIO_ENCODING_RAW);
  info->set_sample_rate_hz(static_cast<float>(config.sample_rate_hz));
  info->set_channel_count(config.num_channels);
}

}  // namespace

// A plain join: the path brings its own leading slash, so a host that ends in one would give a
// double slash.
std::string SonderOAuthScope(const std::string& host) { return host + kOAuthScopePath; }

// The with_access_tokens argument only decides whether the tokens themselves are written. Speaker
// selection, face id and the logging flag depend on the configuration holding tokens, so they are
// still sent when the tokens are held back.
HeaderBuilder::HeaderBuilder(const SonderClientConfig& config, bool has_preamble,
                             bool with_access_tokens)
    : config_(config), has_preamble_(has_preamble), with_access_tokens_(with_access_tokens) {}

HeaderBuilder::~HeaderBuilder() = default;

void HeaderBuilder::Build(sonder::SonderRequest* request) const {
  // 1. Recognizer info and the preamble kind.
  sonder::SonderRecognizerInfo* recognizer =
      request->MutableExtension(sonder::sonder_recognizer_info);
  recognizer->set_flag_5(true);
  recognizer->set_flag_20(true);
  recognizer->set_flag_14(true);
  recognizer->set_value_3(5);
  if (config_.recognizer_domain == 1) recognizer->set_text_10("home");
  using Preamble = sonder::SonderRecognizerInfo::PreambleMetadata;
  // The first match wins: enrollment gives type 16, a triggered magic mic type 8, and a plain
  // preamble type 6 with the hotword beep or 4 without. decode_and_drop_preamble_audio is written
  // only in that last branch, so it stays unset for the first two even when has_preamble_ is true.
  // If nothing matches, no preamble metadata is sent.
  if (config_.speaker_id_enrollment_mode) {
    recognizer->mutable_preamble_metadata()->set_preamble_type(Preamble::PREAMBLE_TYPE_16);
  } else if (config_.magic_mic_triggered) {
    recognizer->mutable_preamble_metadata()->set_preamble_type(Preamble::PREAMBLE_TYPE_8);
  } else if (has_preamble_) {
    recognizer->mutable_preamble_metadata()->set_preamble_type(
        config_.hotword_beep_enabled ? Preamble::PREAMBLE_TYPE_6 : Preamble::PREAMBLE_TYPE_4);
    recognizer->set_decode_and_drop_preamble_audio(config_.decode_and_drop_preamble_audio);
    LOG(INFO) << (config_.decode_and_drop_preamble_audio
                      ? "Enabling decode_and_drop_preamble_audio"
                      : "Disabling decode_and_drop_preamble_audio");
  }

  // 2. The request id travels as a pass-through header.
  if (!config_.request_id.empty()) {
    sonder::WicketHeader* header =
        request->MutableExtension(sonder::wicket_params)->add_headers();
    header->set_name("X-Speech-RequestId");
    header->set_value(config_.request_id);
  }

  // 3. Hotword metadata, always present.
  sonder::HotwordMetadata* hotword = recognizer->mutable_hotword_metadata();
  hotword->set_hotword_model_id(config_.hotword_model_id);
  hotword->set_hotword_score(config_.hotword_score);
  hotword->set_speaker_id_score(config_.hotword_speaker_score);
  hotword->set_low_confidence(config_.hotword_low_confidence);
  hotword->add_fired_model(config_.hotword_phrase);
  hotword->set_detected_during_recognition(config_.magic_mic_barged_in);
  // An unset start time leaves out all four timings, even if latency, lag or duration hold values.
  // Keeping the low 32 bits means that a start of 4294967301, which is 2^32 + 5, goes out as 5,
  // and 2147483648 goes out negative.
  if (config_.hotword_start_time_ms != SonderClientConfig::kUnsetTime) {
    // The service takes the low 32 bits of the start time.
    hotword->set_hotword_start_offset_ms(
        static_cast<int32_t>(static_cast<uint32_t>(config_.hotword_start_time_ms)));
    hotword->set_detection_latency_ms(config_.hotword_latency_ms);
    hotword->set_processing_lag_ms(config_.hotword_processing_lag_ms);
    hotword->set_hotword_duration_ms(config_.hotword_duration_ms);
  }
  sonder::CleanerStats* cleaner = hotword->mutable_cleaner_stats();
  cleaner->set_cleaner_flag_1(config_.hotword_detection.cleaner_active);
  cleaner->set_cleaner_flag_2(config_.hotword_detection.fired_due_to_cleaner);

  // 4. Service.
  request->set_service(config_.service_name);

  // 5. A new session id for every header.
  const std::string session_id = base::GenerateGUID();
  // The id goes into the request either way but reaches the log only when PII logging is on. Two
  // Build calls on one builder give two different ids.
  if (IsPiiLoggingEnabled()) LOG(INFO) << "Setting Sonder session id: " << session_id;
  request->MutableExtension(sonder::sonder_session_info)->set_session_id(session_id);

  // 6, 7.
  request->set_request_debugging(config_.enable_sonder_request_debugging);
  request->MutableExtension(sonder::tts_service_request)
      ->set_audio_encoding(sonder::TTS_AUDIO_OPUS_IN_OGG);

  // 8. Client info.
  sonder::SonderClientInfo* client = request->MutableExtension(sonder::sonder_client_info);
  client->set_client_id("kwv-talora");
  // A default that a configured application id replaces below, so this has to stay ahead of that
  // check. The trigger application id has no default and is left unset when empty.
  client->set_application_id("voice-search");
  client->set_user_agent(config_.user_agent);
  if (!config_.application_id.empty()) client->set_application_id(config_.application_id);
  if (!config_.trigger_application_id.empty()) {
    client->set_trigger_application_id(config_.trigger_application_id);
  }
  client->set_device_model(vocari_client::GetSonderDeviceModel(config_.device_info));
  client->set_platform_id(vocari_client::GetSonderPlatformId(config_.device_info));
  client->set_platform_version(vocari_client::GetSonderPlatformVersion(config_.device_info));
  client->set_app_version(vocari_client::GetSonderAppVersion(config_.device_info));
  for (const std::string& id : config_.experiment_ids) {
    LOG(INFO) << "Sending experiment id: " << id;
    client->add_experiment_ids(id);
  }

  // 9. Audio format, except for an enrollment fetch, which sends no audio.
  if (!config_.enrollment_fetch.enabled) {
    sonder::SonderAudioInfo* preamble_info =
        request->MutableExtension(sonder::sonder_audio_info_full);
    // This extension alone may carry the preamble time and its extra value, which are set together
    // or not at all. The second extension gets just the shared format fields.
    FillAudioInfo(config_, preamble_info);
    if (config_.preamble_time != SonderClientConfig::kUnsetTime) {
      preamble_info->set_config_value_a(static_cast<uint64_t>(config_.preamble_time));
      preamble_info->set_config_value_b(config_.preamble_time_extra);
    }
    FillAudioInfo(config_, request->MutableExtension(sonder::sonder_audio_info));
  }

  // 10. User info; the extension exists even without a locale.
  sonder::SonderUserInfo* user = request->MutableExtension(sonder::sonder_user_info);
  if (!config_.locale.empty()) {
    user->mutable_locale()->set_language_code(config_.locale);
    user->mutable_locale()->set_locale_type(1);
    // The copy must come after language code and type are set, or it would miss them. Without a
    // locale, enrollment gets no secondary one either.
    if (config_.speaker_id_enrollment_mode) {
      *user->mutable_secondary_locale() = user->locale();
    }
  }

  // 11. Signed-in users.
  if (!config_.access_tokens.empty()) {
    // Starts true, so an empty score list counts as having no positive score. Scores 0 and -0.2
    // keep it true, and a single 0.1 makes it false.
    bool all_scores_non_positive = true;
    for (float score : config_.speaker_scores) {
      if (score > 0) all_scores_non_positive = false;
    }
    bool any_user_id = false;
    for (const UserSpeakerIdInfo& info : config_.users) {
      if (!info.user_id.empty()) any_user_id = true;
    }

    const std::string scope = SonderOAuthScope(config_.oauth_scope_host);
    for (size_t i = 0; with_access_tokens_ && i < config_.access_tokens.size(); ++i) {
      sonder::AuthToken* token = user->add_auth_tokens();
      token->set_oauth_scope(scope);
      token->set_access_token(config_.access_tokens[i]);
      // With speaker id enabled no token is marked as selected. With it off, only the first is:
      // three tokens get true, false, false.
      token->set_is_selected_user(i == 0 && !config_.speaker_id_enabled);
    }
    if (config_.speaker_id_enabled) {
      AddSpeakerIdSelection(request, all_scores_non_positive, any_user_id);
    }
    if (config_.has_face_id_info) {
      sonder::FaceIdInfo* face = request->MutableExtension(sonder::face_id_info);
      face->set_score(config_.face_id_score);
      // An auth index of -1 stands for no selection; it is still sent, with selected false beside
      // it.
      face->set_selected(config_.face_id_auth_index != -1);
      face->set_auth_index(config_.face_id_auth_index);
      if (IsPiiLoggingEnabled()) {
        LOG(INFO) << "Sending face id info: auth_index=" << face->auth_index()
                  << ", score =" << face->score() << ", selected=" << face->selected();
      }
    }
    request->MutableExtension(sonder::sonder_logging_info)->set_logging_enabled(true);
  }

  // 12. Device.
  sonder::DeviceInfo* device = request->MutableExtension(sonder::device_info);
  device->set_alarm_on(config_.alarm_on);
  device->set_timer_on(config_.timer_on);
  device->set_identifier_string(config_.identifier_string);
  const vocari_client::DeviceInfo& info = config_.device_info;
  sonder::VocariDeviceInfo* vocari_device = request->MutableExtension(sonder::vocari_device_info);
  vocari_device->set_manufacturer(info.manufacturer);
  vocari_device->set_product_name(info.product_name);
  vocari_device->set_device_model(info.device_model);
  vocari_device->set_board_name(info.board_name);
  vocari_device->set_board_revision(info.board_revision);
  vocari_device->set_factory_locale(config_.factory_locale);
  vocari_device->set_build_type(info.libvocari_build_type);
  vocari_device->set_embedder_build_info(info.embedder_build_info);
  vocari_device->set_build_number(info.libvocari_build_number);
  vocari_device->set_backend(MapBackend(config_.backend_type));
  device->add_microphones()->set_version(config_.microphone_version);
  VLOG(4) << "DeviceInfo: " << ", alarm_on=" << config_.alarm_on
          << ", timer_on=" << config_.timer_on
          << ", identifier_string=" << config_.identifier_string << " Microphone info: "
          << ", version= " << config_.microphone_version;

  // 13.
  request->MutableExtension(sonder::sonder_heartbeat_request)->set_interval_ms(1000);

  // 14. Ready-made payloads.
  if (config_.has_vocari_input) {
    // CopyFrom replaces whatever the request already held in this extension. The has_ flag alone
    // decides, so an empty payload is still sent as present.
    request->MutableExtension(sonder::vocari_input)->CopyFrom(config_.vocari_input);
  }
  if (config_.has_request_metadata) {
    request->MutableExtension(sonder::vocari_request_metadata)->CopyFrom(config_.request_metadata);
  }
  if (config_.has_device_selection_input) {
    request->MutableExtension(sonder::device_selection_input)
        ->CopyFrom(config_.device_selection_input);
  }
  if (config_.has_audio_signal_info) {
    request->MutableExtension(sonder::audio_signal_info)->CopyFrom(config_.audio_signal_info);
  }
  if (config_.has_impersonation_id_info) {
    request->MutableExtension(sonder::impersonation_id_info)
        ->CopyFrom(config_.impersonation_id_info);
  }

  // 15.
  if (!config_.audio_writer_id.empty()) {
    request->MutableExtension(sonder::audio_writer_info)->set_audio_id(config_.audio_writer_id);
  }

  // 16.
  if (config_.video_enabled) {
    sonder::VideoWriterInfo* video = request->MutableExtension(sonder::video_writer_info);
    video->set_video_identifier(config_.video_identifier);
    video->set_device_model(info.device_model_id);
    video->set_platform_version(vocari_client::GetSonderPlatformVersion(info));
    video->set_app_version(vocari_client::GetSonderAppVersion(info));
    // The video request id, the trigger and its relative time appear only in this log line; the
    // video extension carries just the identifier, model and versions.
    VLOG(4) << "Sending video request: " << "video_identifier=" << video->video_identifier()
            << ", request_id=" << config_.video_request_id
            << ", request_trigger=" << config_.request_trigger
            << ", request_trigger_relative_time_ms=" << config_.request_trigger_relative_time_ms;
  }

  // 17. Client user context.
  if (config_.send_client_user_context) {
    assist::ScreenAssistClient* screen =
        request->MutableExtension(assist::client_user_context)->mutable_screen_assist_client();
    screen->set_random_id(static_cast<int64_t>(base::RandUint64()));
    screen->set_screen_search(true);
    screen->set_client_kind(config_.surface_name == kPelmoZephros ? assist::SCREEN_CLIENT_KIND_10
                                                                  : assist::SCREEN_CLIENT_KIND_0);
    // Build does not set this extension itself, so if it is present it came with the request and
    // is left as it is. Otherwise the chained mutable calls create empty nested messages, whose
    // presence is all that is sent.
    if (!request->HasExtension(vocari::api::vocari_request)) {
      request->MutableExtension(vocari::api::vocari_request)
          ->mutable_card_api_request_context()
          ->mutable_client_discourse_context();
    }
  }
}

// Build calls this only when the configuration has access tokens and speaker id is enabled. The
// intervals come first because the labels gathered from them are attached to one user in the
// second loop.
void HeaderBuilder::AddSpeakerIdSelection(sonder::SonderRequest* request,
                                          bool all_scores_non_positive, bool any_user_id) const {
  sonder::SpeakerIdSelectionInfo* selection =
      request->MutableExtension(sonder::speaker_id_selection_info);

  std::vector<sonder::ConfidenceLabel> fired_labels;
  for (const auto& interval : config_.hotword_detection.confidence_intervals) {
    sonder::ConfidenceInterval* out = selection->add_confidence_intervals();
    // A label the schema does not know is sent without one rather than invented.
    const bool known_label = sonder::ConfidenceLabel_IsValid(interval.label);
    if (known_label) out->set_label(static_cast<sonder::ConfidenceLabel>(interval.label));
    out->set_left_boundary_inclusive(interval.left);
    out->set_right_boundary_exclusive(interval.right);
    // Being inside is taken from the configuration, not worked out from the boundaries here. An
    // interval with an unknown label still goes out with its boundaries but adds no fired label.
    if (interval.inside && known_label) {
      fired_labels.push_back(static_cast<sonder::ConfidenceLabel>(interval.label));
    }
  }

  const int32_t speaker = config_.speaker_user_index;
  bool add_users = true;
  // Only -1 together with no positive score reports no match. The user list is then dropped if no
  // user has an id; if one does, users are still listed, none of them as identified. With speaker
  // -1 and a score of 0.3, no_speaker_match stays unset and the users are listed.
  if (speaker == -1 && all_scores_non_positive) {
    selection->set_no_speaker_match(true);
    if (!any_user_id) add_users = false;
  }
  if (add_users) {
    for (size_t i = 0; i < config_.users.size(); ++i) {
      const UserSpeakerIdInfo& user = config_.users[i];
      // A configuration with fewer scores than users reads the missing ones as 0.
      const float score = i < config_.speaker_scores.size() ? config_.speaker_scores[i] : 0.0f;
      const bool is_speaker = static_cast<int64_t>(i) == speaker;
      // A user is left out only when the id is empty, the score is 0 and this is not the speaker.
      // The index sent is the place in the configuration, not in the output: if user 1 of three is
      // skipped, the others still go out as 0 and 2.
      if (user.user_id.empty() && !is_speaker && score == 0) continue;
      sonder::SpeakerIdInfo* out = selection->add_speaker_id_infos();
      out->set_user_index(static_cast<int32_t>(i));
      out->set_identified(is_speaker);
      out->set_score(score);
      out->set_enrollment_marker(user.user_id);
      // Keys and versions are parallel lists, so both must be added in the same round to keep each
      // version at the index of its key.
      for (const auto& model : user.model_versions) {
        out->add_model_keys(model.first);
        out->add_model_versions(model.second);
      }
      // If this user was skipped above, or the index matches no user, the fired labels are
      // attached to nobody, though their intervals are still sent.
      if (static_cast<int64_t>(i) == config_.confidence_user_index) {
        for (sonder::ConfidenceLabel label : fired_labels) out->add_fired_labels(label);
      }
    }
  }
  // With a negative speaker index the flag stays unset, whatever the configuration holds.
  if (speaker >= 0) selection->set_verifier_flag(config_.speaker_id_flag);
}

}  // namespace vocari
