/*
 * Turns a reconnect operation into a deferred reply; no reconnecting is done here. CreateAction
 * does the parsing up front: it copies the argument's data into a result message and binds that,
 * with the interaction id and the send options, into a one-shot callback. When the action runs,
 * SendReconnectReply passes the bound values to SendClientOpResultReply, and its return value
 * becomes the action's outcome.
 */
#include "internal/vocari/action/device/client_control_module.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "internal/vocari/action/device/client_op_result_reply.h"
#include "internal/vocari/config/action_context.h"
#include "shared/proto/client_reconnect_args.pb.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {

namespace {

constexpr char kReconnect[] = "client.RECONNECT";

ActionResult SendReconnectReply(VocariManagerInternal* vocari_manager_internal,
                                int32_t interaction_id,
                                const vocari::api::client_op::ClientReconnectResult& result,
                                const vocari::VoicelessOptions& options) {
  SendClientOpResultReply(vocari_manager_internal, interaction_id, "client_reconnect_result",
                          result, "workflow", options);
  return ActionResult{IGNORE, ""};
}

}  // namespace

ClientControlModule::ClientControlModule(VocariManagerInternal* vocari_manager_internal)
    : vocari_manager_internal_(vocari_manager_internal) {
  // Checked at construction, so a missing manager stops the process here rather than at the first
  // reply.
  CHECK(vocari_manager_internal_);
}

ClientControlModule::~ClientControlModule() = default;

std::string ClientControlModule::GetName() {
  return "client";
}

std::vector<ActionDescriptor> ClientControlModule::GetSupportedActions() {
  return {ActionDescriptor(kReconnect, 2, "", "", false)};
}

std::unique_ptr<Action> ClientControlModule::CreateAction(const std::string& action_name,
                                                          const ActionContext& context) {
  if (action_name != kReconnect) {
    LOG(WARNING) << "Unable to handle action: " << action_name;
    return nullptr;
  }
  vocari::api::client_op::ClientReconnectArgs args;
  // Returning a status action, not null, lets the service see INVALID_ARGUMENT; null is kept for
  // names this module does not handle.
  if (!GetActionArgs(context, "client_reconnect_args", &args))
    return CreateStatusAction(INVALID_ARGUMENT, "No reconnect arguments");

  vocari::api::client_op::ClientReconnectResult result;
  result.set_data(args.data());
  vocari::VoicelessOptions options;
  options.user_initiated = true;
  // The user-id text: the reply speaks for the user of the operation.
  options.extra_text2 = context.GetSourceId();
  // BindOnce stores copies of the id, result and options, so these locals may go out of scope
  // before the action runs. The manager is bound as a raw pointer and must still exist then.
  return CreateCallbackAction(base::BindOnce(&SendReconnectReply, vocari_manager_internal_,
                                             context.GetInteractionId(), result, options));
}

}  // namespace vocari_client
