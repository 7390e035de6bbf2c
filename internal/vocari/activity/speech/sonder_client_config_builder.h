// Builds the speech-service client configuration of every turn from the manager
// configuration, the signed-in users, the turn's SpeechActivityRequest and its request
// input builder. Between turns it remembers the face-id user, the audio signal
// statistics of the last hotword-triggered turn, extra experiment ids, the ringing
// alarm or timer and the text of the last speaker scores (monitoring variable
// "Speaker Id Scores").
//
// Owned by the activity manager; the metrics manager, the user-info manager and the
// conversation context are borrowed and outlive it. Runs on "ActivityThread".
//
// Also here: the interaction-name helpers that decide how a voiceless interaction is
// named and whether it may speak.
#ifndef INTERNAL_VOCARI_ACTIVITY_SPEECH_SONDER_CLIENT_CONFIG_BUILDER_H_
#define INTERNAL_VOCARI_ACTIVITY_SPEECH_SONDER_CLIENT_CONFIG_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/sonderclient/proto/audio_signal_info.pb.h"
#include "internal/vocari/config/internal_config.h"

namespace vocari {
struct SonderClientConfig;
namespace api {
class Interaction;
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class ConversationContext;
class TimeEvent;
class UserInfoManager;
class VocariInputBuilder;
struct SpeechActivityRequest;

namespace monitoring {
class MetricsManager;
class StringVariable;
}  // namespace monitoring

// "UnknownWithoutClientInteraction", "ActionFeedbackResult", "UnknownClientOp", the
// client input's name, "UnknownClientInput" or "UnknownInteraction".
std::string GetInteractionName(const vocari::api::Interaction& interaction);
// The name is one of the interactions that may speak; "notification.TRIGGER" and
// "scheduler.TRIGGER" may speak when the configuration lets triggered notifications
// speak.
bool IsTtsAllowedForInteraction(const vocari::api::Interaction& interaction,
                                const InternalConfig& config);
bool IsRingInfoInteraction(const vocari::api::Interaction& interaction);

class SonderClientConfigBuilder {
 public:
  SonderClientConfigBuilder(monitoring::MetricsManager* metrics_manager,
                            UserInfoManager* user_info_manager,
                            ConversationContext* conversation_context);
  SonderClientConfigBuilder(const SonderClientConfigBuilder&) = delete;
  SonderClientConfigBuilder& operator=(const SonderClientConfigBuilder&) = delete;
  ~SonderClientConfigBuilder();

  // Also derives FLAC encoding (more than one channel) and the bytes of 100 ms of
  // audio per packet (two thirds of the raw size with FLAC).
  void SetManagerConfig(const InternalConfig& config);
  void SetHotwordModelId(const std::string& hotword_model_id);
  // Null clears the ringing event.
  void SetActiveTimeEvent(std::unique_ptr<TimeEvent> time_event);
  void AddExtraExperimentIds(const std::vector<std::string>& experiment_ids);
  // Removes every occurrence of each id.
  void RemoveExtraExperimentIds(const std::vector<std::string>& experiment_ids);

  // Fills |config| for one turn. |input_builder| may be null.
  void Build(vocari::SonderClientConfig* config, const std::string& application_id_override,
             const std::string& trigger_application_id_override,
             const SpeechActivityRequest& request, VocariInputBuilder* input_builder);

  bool flac_encoding() const { return flac_encoding_; }
  int32_t bytes_per_packet() const { return bytes_per_packet_; }
  const std::string& face_id_user() const { return face_id_user_; }

 private:
  UserInfoManager* const user_info_manager_;
  [[maybe_unused]] ConversationContext* const conversation_context_;
  InternalConfig manager_config_;
  std::string hotword_model_id_;
  std::unique_ptr<TimeEvent> active_time_event_;
  std::vector<std::string> extra_experiment_ids_;
  bool flac_encoding_ = false;
  const bool speaker_id_supported_;
  int32_t bytes_per_packet_ = 0;
  speech::sonder::AudioSignalInfo last_audio_signal_info_;
  std::string face_id_user_ = "Unknown";
  std::unique_ptr<monitoring::StringVariable> speaker_scores_variable_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SPEECH_SONDER_CLIENT_CONFIG_BUILDER_H_
