// Options of one voiceless request: a request to the conversation service that is
// not started by speech (text queries, presets, the boot-up check-in, requests made
// by action modules). A plain value record; copies are independent and both may run
// |on_done|, which is why it is a repeating (copyable) callback.
#ifndef SHARED_UTILS_VOICELESS_OPTIONS_H_
#define SHARED_UTILS_VOICELESS_OPTIONS_H_

#include <cstdint>
#include <string>

#include "base/callback.h"

namespace vocari {

struct VoicelessOptions {
  // Sent with the request; when both are empty the request builder uses the stored
  // conversation context instead.
  std::string conversation_token;
  std::string conversation_state;
  // The user asked for this request (text queries and presets).
  bool user_initiated = false;
  bool force_guest_mode = false;
  // Handed to the activity that carries the request.
  std::string activity_label;
  // Recognised speaker attached to the request when not empty, with its score.
  std::string speaker;
  float speaker_score = -1.0f;
  // Texts copied into the speech-activity request; the second only when not empty.
  std::string extra_text1;
  std::string extra_text2;
  // Request mode for the request builder: 1 and 2 pass through, others become 0.
  int32_t mode = 0;
  // Run by the request's activity when the request is finished.
  base::RepeatingClosure on_done;
  // Kind of the speech-activity request made for a user-initiated request.
  int32_t kind = 2;
};

}  // namespace vocari

#endif  // SHARED_UTILS_VOICELESS_OPTIONS_H_
