/*
 * Walks the interactions of a response in order and gathers the texts of its speech operations
 * into one string, leaving the search for matching typed arguments to ForEachProtobufMapValue.
 */
#include "shared/proto/speech_output_util.h"

#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/tts_args.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari {

std::string CollectSpeechOutputText(const api::ConversationDelta& delta) {
  std::string text;
  api::client_op::SpeechOutputArgs args;
  for (const api::Interaction& interaction : delta.interactions()) {
    if (!interaction.has_vocari_interaction()) continue;
    const api::ClientOp& op = interaction.vocari_interaction().client_op();
    if (op.name() != "tts.OUTPUT") continue;
    // The downcast in the callback relies on |parsed| having the type of |args|, the message
    // passed in here.
    ForEachProtobufMapValue(op.args().entries(), "speech_output_args", &args,
                            [&](const google::protobuf::MessageLite& parsed) {
                              text += static_cast<const api::client_op::SpeechOutputArgs&>(
                                          parsed)
                                          .text();
                              text += '\n';
                            });
  }
  return text;
}

}  // namespace vocari
