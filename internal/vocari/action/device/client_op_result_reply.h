// The client-op result reply: how a built-in module answers the service itself with a
// result message for one client operation, as a voiceless interaction that carries a
// `vocari.api.ClientOpResult` {code 0, one result entry} for the operation's
// interaction. The action that sends it then reports IGNORE, so that its own outcome
// is not reported to the service a second time. A free function; any thread.
#ifndef INTERNAL_VOCARI_ACTION_DEVICE_CLIENT_OP_RESULT_REPLY_H_
#define INTERNAL_VOCARI_ACTION_DEVICE_CLIENT_OP_RESULT_REPLY_H_

#include <cstdint>
#include <string>

#include "contrib/platform/portable_callback.h"
#include "shared/utils/voiceless_options.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vocari {
namespace api {
class Interaction;
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class VocariManagerInternal;

// The interaction of the reply: field 2 is |interaction_id|; its client interaction
// holds the result with response code 0 and the one entry {|result_key|, |result|
// packed under its full type name}.
vocari::api::Interaction BuildClientOpResultInteraction(
    int32_t interaction_id, const std::string& result_key,
    const google::protobuf::MessageLite& result);

// Sends that interaction through |vocari_manager_internal| (borrowed) under
// |interaction_name|. The outcome is reported only through |done|, which may be
// empty; callers do not wait for it.
void SendClientOpResultReply(VocariManagerInternal* vocari_manager_internal,
                             int32_t interaction_id, const std::string& result_key,
                             const google::protobuf::MessageLite& result,
                             const std::string& interaction_name,
                             const vocari::VoicelessOptions& options = vocari::VoicelessOptions(),
                             vocari::PortableCallback<bool>&& done = {});

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_DEVICE_CLIENT_OP_RESULT_REPLY_H_
