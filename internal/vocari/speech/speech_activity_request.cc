/*
 * Moves a turn's request between owners. The move constructor fills a default object through the
 * move assignment, so the fields are listed once, and a new field must be added there.
 */
#include "internal/vocari/speech/speech_activity_request.h"

#include <utility>

#include "internal/vocari/audio_output/audio_output_manager.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

SpeechActivityRequest::SpeechActivityRequest() = default;

SpeechActivityRequest::SpeechActivityRequest(SpeechActivityRequest&& other) {
  *this = std::move(other);
}

SpeechActivityRequest& SpeechActivityRequest::operator=(SpeechActivityRequest&& other) {
  // A self-move would otherwise destroy its own focus and preamble.
  if (this == &other)
    return *this;
  audio_focus_holder.reset();
  preamble_audio.reset();
  service_name = std::move(other.service_name);
  // A moved-from string has unspecified contents; clearing guarantees it is empty.
  other.service_name.clear();
  has_trigger = other.has_trigger;
  pipeline_state_change = std::move(other.pipeline_state_change);
  other.pipeline_state_change = PipelineStateChange();
  is_mic_reopen = other.is_mic_reopen;
  face_id_user_id = std::move(other.face_id_user_id);
  other.face_id_user_id.clear();
  face_id_score = other.face_id_score;
  audio_focus_holder = std::move(other.audio_focus_holder);
  preamble_audio = std::move(other.preamble_audio);
  force_guest_mode = other.force_guest_mode;
  user_id = std::move(other.user_id);
  other.user_id.clear();
  impersonation_id_info = std::move(other.impersonation_id_info);
  other.impersonation_id_info.clear();
  trigger_kind = other.trigger_kind;
  return *this;
}

// Defined here because the header only forward-declares the types its unique_ptrs delete.
SpeechActivityRequest::~SpeechActivityRequest() = default;

}  // namespace vocari_client
