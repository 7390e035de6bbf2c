// Fills the conversation payload that opens every request to the speech service: a
// `speech.sonder.VocariInput` whose delta carries the conversation token and state, the
// interaction that starts a voiceless turn, and the request parameters that describe
// the device (capabilities, properties, configuration, request-logging reason, legacy
// parameters for one surface), followed by the modules' and the previous turn's.
//
// One builder per turn: the activity manager makes it and gives it the trigger (a
// speech request) or the interaction (a voiceless request); the activity owns it; the
// speech-client configuration builder sets the auth error and calls Build when the
// session starts. The action processor, conversation context, audio output manager,
// display delegate (may be null) and runtime are borrowed and outlive the builder.
// Runs on "ActivityThread". Build changes nothing in the builder and can be repeated;
// volumes, mute, battery, time and the conversation context are read at Build time.
#ifndef INTERNAL_VOCARI_ACTIVITY_SPEECH_VOCARI_INPUT_BUILDER_H_
#define INTERNAL_VOCARI_ACTIVITY_SPEECH_VOCARI_INPUT_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "internal/vocari/audio_input/pipeline_state.h"
#include "internal/vocari/config/internal_config.h"

namespace speech {
namespace sonder {
class VocariInput;
}  // namespace sonder
}  // namespace speech

namespace vocari {
namespace api {
class ConversationDelta;
class Interaction;
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class ActionProcessor;
class AudioOutputManager;
class ConversationContext;
class DisplayDelegate;
class LibvocariRuntime;
struct SpeechActivityRequest;

// A volume reading (nominally 0 to 1) as a percentage: × 100 rounded half away from
// zero, saturated to 0 … 100; NaN gives 0.
int32_t VolumeToPercent(float volume);

class VocariInputBuilder {
 public:
  VocariInputBuilder(const InternalConfig& config, ActionProcessor* action_processor,
                     ConversationContext* conversation_context,
                     AudioOutputManager* audio_output_manager, DisplayDelegate* display_delegate,
                     LibvocariRuntime* runtime);
  VocariInputBuilder(const VocariInputBuilder&) = delete;
  VocariInputBuilder& operator=(const VocariInputBuilder&) = delete;
  ~VocariInputBuilder();

  // Keeps a copy of |interaction| numbered with the context's next interaction id.
  void SetInteraction(const vocari::api::Interaction& interaction,
                      const std::string& conversation_token,
                      const std::string& conversation_state);
  void SetSpeechActivityRequest(const SpeechActivityRequest& request);
  void SetAuthError(int32_t auth_error);
  // 1 or 2 from a voiceless request's options; anything else is stored as 0.
  void SetDevicePropertiesMode(int32_t mode);

  void Build(speech::sonder::VocariInput* input) const;

 private:
  void AddDeviceCapabilities(vocari::api::ConversationDelta* delta) const;
  void AddDevicePropertiesAndConfig(vocari::api::ConversationDelta* delta) const;
  void AddLegacyParams(vocari::api::ConversationDelta* delta) const;

  const InternalConfig config_;
  ActionProcessor* const action_processor_;
  ConversationContext* const conversation_context_;
  AudioOutputManager* const audio_output_manager_;
  int32_t auth_error_ = 0;
  DisplayDelegate* const display_delegate_;
  LibvocariRuntime* const runtime_;
  std::unique_ptr<vocari::api::Interaction> interaction_;
  std::string conversation_token_;
  std::string conversation_state_;
  int32_t device_properties_mode_ = 0;
  bool has_speech_request_ = false;
  PipelineStateChange pipeline_state_change_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SPEECH_VOCARI_INPUT_BUILDER_H_
