// SonderClientConfig: the plain record that describes one exchange with the speech
// service: audio format and packet size, service and application names, server
// address and access tokens, device and user identity, the turn's hotword and
// speaker-identification results, and ready-made payload messages.
//
// Producers fill it; the speech-service client copies it at construction and
// hands copies to the header builder and the packet producers, and never changes
// its copy. A member-wise copyable value; a default record is not valid
// (`is_valid` false), which the client's constructor checks.
#ifndef INTERNAL_SONDERCLIENT_SONDER_CLIENT_CONFIG_H_
#define INTERNAL_SONDERCLIENT_SONDER_CLIENT_CONFIG_H_

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/sonderclient/proto/audio_signal_info.pb.h"
#include "internal/sonderclient/proto/impersonation_id.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/proto/vocari_request_metadata.pb.h"
#include "internal/vocari/audio_input/pipeline_state.h"
#include "internal/vocari/config/device_info.h"

namespace vocari {

// Parameters of an enrollment fetch exchange.
struct EnrollmentFetchParams {
  bool enabled = false;  // An exchange without audio: the header sends no audio info.
  std::string user_id;
  bool enrollment_flag = false;
  bool fetch_flag = false;
  std::vector<int32_t> ids;
  std::vector<std::string> first_names;
  std::string detail;
  std::vector<std::string> second_names;
  int32_t kind = 1;
};

// One signed-in user as speaker identification sees it.
struct UserSpeakerIdInfo {
  std::map<std::string, int32_t> model_versions;  // Speaker-model key → version.
  std::string user_id;
};

struct SonderClientConfig {
  static constexpr int64_t kUnsetTime = std::numeric_limits<int64_t>::min();
  static constexpr const char kDefaultOAuthScopeHost[] = "https://www.orvaneapis.com";

  SonderClientConfig();
  SonderClientConfig(const SonderClientConfig&);
  SonderClientConfig& operator=(const SonderClientConfig&);
  ~SonderClientConfig();

  int32_t sample_rate_hz = 16000;
  int32_t num_channels = 1;
  bool flac_encoding_enabled = false;
  std::string audio_encoding_type = "FLAC";
  int32_t encoding_bitrate_kbps = 24;
  int32_t packet_duration_ms = 100;
  int32_t max_packet_bytes = -1;  // Compared as unsigned: -1 means no limit.
  bool use_trigger_kind = false;
  vocari_client::AsrTriggerSource trigger_source = vocari_client::AsrTriggerSource::HOTWORD;
  int32_t trigger_kind = 2;
  bool decode_and_drop_preamble_audio = true;
  int64_t preamble_time = kUnsetTime;
  int64_t preamble_time_extra = 0;
  std::string hotword_model_id;
  float hotword_score = 0.0f;
  float hotword_speaker_score = 0.0f;
  bool hotword_low_confidence = false;
  std::string hotword_phrase;
  vocari_client::HotwordDetectionInfo hotword_detection;
  int32_t recognizer_domain = 1;
  std::vector<std::string> experiment_ids;
  std::string server_uri;
  std::string sonder_grpc_server_uri;
  std::string user_agent;
  std::string service_name;
  std::string application_id;
  std::string trigger_application_id;
  std::string request_id;
  vocari_client::DeviceInfo device_info;
  int32_t backend_type = 4;
  std::vector<std::string> access_tokens;  // Secrets: never logged.
  int32_t auth_error = 0;
  int32_t speaker_user_index = -1;
  bool speaker_id_users_enabled = false;
  int32_t confidence_user_index = -1;
  std::vector<float> speaker_scores;
  std::vector<UserSpeakerIdInfo> users;
  int64_t hotword_start_time_ms = kUnsetTime;
  int32_t hotword_latency_ms = 0;
  int32_t hotword_processing_lag_ms = 0;
  int32_t hotword_duration_ms = 0;
  std::string identifier_string;
  bool has_vocari_input = false;
  speech::sonder::VocariInput vocari_input;
  bool has_request_metadata = false;
  speech::sonder::VocariRequestMetadata request_metadata;
  bool has_device_selection_input = false;
  speech::sonder::DeviceSelectionInput device_selection_input;
  bool has_audio_signal_info = false;
  speech::sonder::AudioSignalInfo audio_signal_info;
  bool has_impersonation_id_info = false;
  speech::sonder::ImpersonationIdInfo impersonation_id_info;
  std::string audio_writer_id;
  bool is_valid = false;
  bool enable_sonder_request_debugging = false;
  bool alarm_on = false;
  bool timer_on = false;
  bool hotword_beep_enabled = false;
  std::string locale;
  std::string factory_locale;
  bool magic_mic_triggered = false;
  EnrollmentFetchParams enrollment_fetch;
  bool speaker_id_flag = false;
  bool speaker_id_enabled = false;
  bool video_enabled = false;
  std::string video_identifier;
  int64_t request_trigger_relative_time_ms = 0;
  std::string video_request_id;
  int32_t request_trigger = 4;
  bool has_face_id_info = false;
  float face_id_score = -1.0f;
  int32_t face_id_auth_index = -1;
  std::string microphone_version;
  bool magic_mic_barged_in = false;
  bool send_client_user_context = false;
  bool should_merge_header_and_first_request = false;
  // The turn sends a client discourse context of its own after the start; set by
  // the user-initiated voiceless activity, not read by the client.
  bool has_client_discourse_context = false;
  std::string surface_name;
  bool requires_auth = true;
  bool speaker_id_enrollment_mode = false;
  // Scheme and host of the OAuth scope sent with every access token; the path is
  // fixed. A setting, so that a maker's account service can be named.
  std::string oauth_scope_host = kDefaultOAuthScopeHost;
  // How long the service may stay silent (no response since the exchange opened, or
  // since its last response) before the exchange has timed out (HasDataTimedOut).
  int64_t no_data_timeout_ms = 20000;
  // The owner polls HasDataTimedOut and ends a silent exchange itself (the speech
  // session, whose turn then ends with its own timeout). Otherwise the client ends it
  // on its own, as a communication error "DEADLINE_EXCEEDED", so that no exchange
  // waits for a silent service for ever.
  bool owner_watches_data_timeout = false;
};

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_SONDER_CLIENT_CONFIG_H_
