// The record that asks the activity manager to run one speech turn. The speech
// processor builds one for every pipeline trigger and every microphone reopen; the
// activity manager builds one for voiceless interactions. The speech activity that
// takes it keeps it for the whole turn (and with it the carried audio focus), hands it
// to the speech-client configuration builder and gives its preamble to the session.
//
// Owns its audio focus holder and its preamble buffer, so it is move-only; it is
// passed by move at every hand-over. Not thread-bound: whoever holds it uses it.
#ifndef INTERNAL_VOCARI_SPEECH_SPEECH_ACTIVITY_REQUEST_H_
#define INTERNAL_VOCARI_SPEECH_SPEECH_ACTIVITY_REQUEST_H_

#include <cstdint>
#include <memory>
#include <string>

#include "internal/vocari/audio_input/pipeline_state.h"

namespace speech {
namespace audio {
class AudioBuffer;
}  // namespace audio
}  // namespace speech

namespace vocari_client {

class AudioFocusHolder;

struct SpeechActivityRequest {
  SpeechActivityRequest();
  // Takes over every field; the source keeps empty strings, a default state change
  // and no focus or preamble; its plain fields keep their values.
  SpeechActivityRequest(SpeechActivityRequest&& other);
  // Destroys the target's focus holder and preamble first, then takes the source's.
  SpeechActivityRequest& operator=(SpeechActivityRequest&& other);
  SpeechActivityRequest(const SpeechActivityRequest&) = delete;
  SpeechActivityRequest& operator=(const SpeechActivityRequest&) = delete;
  ~SpeechActivityRequest();

  // The turn's speech-service name.
  std::string service_name;
  // The request comes from a pipeline trigger.
  bool has_trigger = false;
  // The change that started the turn; a default one (gains not valid) means the turn
  // has no real trigger.
  PipelineStateChange pipeline_state_change;
  bool is_mic_reopen = false;
  // "Unknown" or empty: no face identification.
  std::string face_id_user_id = "Unknown";
  float face_id_score = -1.0f;
  // Focus kept from the previous turn across a microphone reopen; may be null.
  std::unique_ptr<AudioFocusHolder> audio_focus_holder;
  // Audio captured before the trigger; may be null.
  std::unique_ptr<speech::audio::AudioBuffer> preamble_audio;
  // The turn must not be attributed to a signed-in user.
  bool force_guest_mode = false;
  // The user the turn is explicitly attributed to; may be empty.
  std::string user_id;
  // A serialized speech.sonder.ImpersonationIdInfo; may be empty.
  std::string impersonation_id_info;
  int32_t trigger_kind = 2;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SPEECH_SPEECH_ACTIVITY_REQUEST_H_
