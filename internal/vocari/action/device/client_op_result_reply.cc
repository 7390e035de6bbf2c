/*
 * Builds the reply to one client operation as an Interaction message, serializes it and hands the
 * bytes to the manager for sending. Building is kept apart from sending, so the message can be
 * made without a manager.
 */
#include "internal/vocari/action/device/client_op_result_reply.h"

#include <utility>

#include "base/logging.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari_client {

vocari::api::Interaction BuildClientOpResultInteraction(
    int32_t interaction_id, const std::string& result_key,
    const google::protobuf::MessageLite& result) {
  vocari::api::Interaction interaction;
  interaction.set_reply_to_interaction_id(interaction_id);
  // The mutable accessors create the nested messages on the way down, so op_result points into
  // interaction and must not outlive it.
  vocari::api::ClientOpResult* op_result =
      interaction.mutable_client_interaction()->mutable_client_op_result();
  // Set explicitly so that the response code is present in the message, although OK is also its
  // zero value.
  op_result->mutable_response_code()->set_code(vocari::api::ResponseCode::OK);
  vocari::AppendTypedValue(result_key, result,
                           op_result->mutable_results()->mutable_entries());
  return interaction;
}

void SendClientOpResultReply(VocariManagerInternal* vocari_manager_internal,
                             int32_t interaction_id, const std::string& result_key,
                             const google::protobuf::MessageLite& result,
                             const std::string& interaction_name,
                             const vocari::VoicelessOptions& options,
                             vocari::PortableCallback<bool>&& done) {
  CHECK(vocari_manager_internal);
  // Serialized before the send, so result need only live until this call returns.
  const std::string bytes =
      BuildClientOpResultInteraction(interaction_id, result_key, result).SerializeAsString();
  vocari_manager_internal->SendVoicelessInteraction(bytes, interaction_name, options,
                                                    std::move(done));
}

}  // namespace vocari_client
