/*
 * Turns display client operations into actions and hands their results back to whoever runs them.
 * The module keeps the operations and conversation contexts the display has announced, and
 * CreateAction packs an operation name, its arguments and the known params into an action.
 * Executing that action either sends the data as a server result and reports OK at once, or asks
 * the delegate to run it and holds the done callback until completion or interruption. The wait
 * flag is copied at creation, so the module's settings must be in place before an action is made.
 */
#include "internal/vocari/display/display_forwarding_module.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/display/conversation_param_types.h"
#include "internal/vocari/display/display_delegate.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "shared/proto/protobuf.pb.h"
#include "shared/proto/response_code.pb.h"

namespace vocari_client {
namespace {

constexpr char kModuleName[] = "DisplayForwardingModule";
constexpr int32_t kDisplayEventActionCreated = 0;

}  // namespace

DisplayForwardingAction::DisplayForwardingAction(
    DisplayDelegate* delegate, bool wait_for_completion,
    std::unique_ptr<monitoring::EventPublisher> publisher)
    : delegate_(delegate),
      wait_for_completion_(wait_for_completion),
      publisher_(std::move(publisher)) {}

DisplayForwardingAction::~DisplayForwardingAction() = default;

// In wait mode the result arrives later through OnExecutionComplete or Interrupt, whichever comes
// first. Otherwise the callback runs before Execute returns and done_ stays empty, so a later
// Interrupt does nothing.
void DisplayForwardingAction::Execute(ActionDoneCallback done) {
  if (wait_for_completion_) {
    // Stored before the delegate call, because a completion delivered during that call would
    // otherwise find done_ empty and be dropped.
    done_ = std::move(done);
    // Bound to a weak pointer, so a completion arriving after the action is destroyed is ignored.
    delegate_->ExecuteClientOp(interaction_, params_,
                               base::BindOnce(&DisplayForwardingAction::OnExecutionComplete,
                                              weak_ptr_factory_.GetWeakPtr()));
    return;
  }
  vocari::api::ConversationDelta delta;
  *delta.add_interactions() = interaction_;
  *delta.mutable_conversation_params() = params_;
  delegate_->SendServerResult(delta);
  done.Run(ActionResult{OK, ""});
}

void DisplayForwardingAction::Interrupt() {
  if (!done_)
    return;
  // Moved out and cleared before running, so a call back into this action from the callback cannot
  // report a second result.
  ActionDoneCallback done = std::move(done_);
  done_.Reset();
  done.Run(ActionResult{CANCELLED, ""});
}

void DisplayForwardingAction::OnExecutionComplete(const vocari::api::ClientOpResult& result) {
  if (!done_)
    return;
  ActionResult action_result;
  // Without a response code the default ActionResult is passed on, which the tests expect to be OK
  // with an empty message.
  if (result.has_response_code()) {
    action_result.status = result.response_code().code();
    action_result.message = result.response_code().message();
  }
  ActionDoneCallback done = std::move(done_);
  done_.Reset();
  done.Run(action_result);
}

DisplayForwardingModule::DisplayForwardingModule(DisplayDelegate* delegate,
                                                 monitoring::MetricsManager* metrics_manager)
    : delegate_(delegate), metrics_manager_(metrics_manager) {
  CHECK(delegate_);
}

DisplayForwardingModule::~DisplayForwardingModule() = default;

std::vector<ModuleContext> DisplayForwardingModule::GetModuleContexts() {
  return contexts_;
}

std::string DisplayForwardingModule::GetName() {
  return kModuleName;
}

std::vector<ActionDescriptor> DisplayForwardingModule::GetSupportedActions() {
  return supported_actions_;
}

std::unique_ptr<Action> DisplayForwardingModule::CreateAction(const std::string& action_name,
                                                              const ActionContext& context) {
  auto action = std::make_unique<DisplayForwardingAction>(
      delegate_, wait_for_completion_,
      metrics_manager_->CreatePublisher<monitoring::DisplayEvent>(kModuleName));

  vocari::api::Interaction* interaction = action->mutable_interaction();
  interaction->set_interaction_id(context.GetInteractionId());
  vocari::api::ClientOp* client_op = interaction->mutable_vocari_interaction()->mutable_client_op();
  client_op->set_name(action_name);

  action->publisher()->Publish(
      std::make_unique<monitoring::DisplayEvent>(kDisplayEventActionCreated, action_name));

  // Entries follow the order of the known-types table, not that of the context. A key that is
  // absent or held under another type name is skipped.
  for (const auto& row : GetConversationParamTypes()) {
    std::string bytes;
    if (!context.GetConversationParam(row.first, row.second, &bytes))
      continue;
    vocari::api::ProtobufMapEntry* entry = action->mutable_params()->add_entries();
    entry->set_key(row.first);
    entry->mutable_value()->set_type_name(row.second);
    entry->mutable_value()->set_value(bytes);
  }

  std::string args;
  context.SerializeArgs(&args);
  // The context's own serialization: it parses back unless the context is broken, in
  // which case the operation goes out without arguments.
  if (!client_op->mutable_args()->ParseFromString(args))
    client_op->mutable_args()->Clear();
  return action;
}

// Merges by name: a known operation keeps its position and has its version, type and value
// overwritten, while operations missing from the list stay registered. Relisting one without
// properties therefore blanks its old type and value.
void DisplayForwardingModule::SetSupportedClientOps(
    const google::protobuf::RepeatedPtrField<vocari::api::SupportedClientOp>& ops) {
  for (const vocari::api::SupportedClientOp& op : ops) {
    const int32_t kind = op.client_op_version();
    std::string type_name;
    std::string value;
    if (op.has_client_op_properties()) {
      type_name = op.client_op_properties().type_name();
      value = op.client_op_properties().value();
    }
    bool replaced = false;
    for (ActionDescriptor& descriptor : supported_actions_) {
      if (descriptor.action_name != op.client_op_name())
        continue;
      descriptor.version = kind;
      descriptor.param_type_name = type_name;
      descriptor.param_value = value;
      replaced = true;
      break;
    }
    if (replaced)
      continue;
    LOG(INFO) << "Registering ClientOp for DisplayConnection: " << op.client_op_name();
    supported_actions_.emplace_back(op.client_op_name(), kind, type_name, value, false);
  }
}

void DisplayForwardingModule::SetWaitForCompletion(bool wait_for_completion) {
  wait_for_completion_ = wait_for_completion;
}

// An empty type name means removal. With k1 and k2 stored, sending k2 with no type leaves k1, and
// an unknown key with no type is ignored.
void DisplayForwardingModule::UpdateContexts(
    const vocari::display::DisplayRequest::SetConversationParamsRequest& request) {
  for (const vocari::api::ProtobufMapEntry& entry : request.params()) {
    const std::string& key = entry.key();
    const std::string& type_name = entry.value().type_name();
    auto it = contexts_.begin();
    while (it != contexts_.end() && it->key != key)
      ++it;
    if (it != contexts_.end()) {
      if (type_name.empty()) {
        contexts_.erase(it);
      } else {
        it->type_name = type_name;
        it->value = entry.value().value();
      }
      continue;
    }
    if (!type_name.empty())
      contexts_.push_back(ModuleContext{key, type_name, entry.value().value()});
  }
}

// Affects actions created from now on; existing ones keep the wait flag they were built with.
void DisplayForwardingModule::Reset() {
  wait_for_completion_ = false;
  supported_actions_.clear();
  contexts_.clear();
}

base::WeakPtr<DisplayForwardingModule> DisplayForwardingModule::GetWeakPtr() {
  return weak_ptr_factory_.GetWeakPtr();
}

}  // namespace vocari_client
