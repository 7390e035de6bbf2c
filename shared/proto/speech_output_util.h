// Reads the speech texts of a service response, for the session's log of what the
// device is about to say.
//
// A free function without state; any thread may call it.
#ifndef SHARED_PROTO_SPEECH_OUTPUT_UTIL_H_
#define SHARED_PROTO_SPEECH_OUTPUT_UTIL_H_

#include <string>

namespace vocari {
namespace api {
class ConversationDelta;
}  // namespace api

// For every service-side interaction whose client operation is named "tts.OUTPUT",
// in order: the text of every "speech_output_args" argument of type
// `vocari.api.client_op.SpeechOutputArgs` (among entries with key and value) that
// parses, each followed by "\n". Entries that do not parse are skipped. Empty when
// the response speaks nothing.
std::string CollectSpeechOutputText(const api::ConversationDelta& delta);

}  // namespace vocari

#endif  // SHARED_PROTO_SPEECH_OUTPUT_UTIL_H_
