/*
 * Supplies the ready-made actions, the default behaviour of a module and the conversions between
 * messages and typed values. The module defaults fit together: CreateAction answers null, which
 * sends the caller on to HandleAction, and that reports UNIMPLEMENTED, so a module that overrides
 * neither still yields a result. The factory functions hide their action classes, which report
 * from inside Execute on the calling thread.
 */
#include "internal/vocari/action/action.h"

#include <utility>

#include <google/protobuf/message_lite.h>

#include "internal/vocari/config/action_context.h"

namespace vocari_client {

// static
ModuleContext ModuleContext::FromMessage(const std::string& key,
                                         const google::protobuf::MessageLite& message) {
  ModuleContext context;
  context.key = key;
  context.type_name = message.GetTypeName();
  message.SerializeToString(&context.value);
  return context;
}

namespace {

class StatusAction : public Action {
 public:
  explicit StatusAction(ActionResult result) : result_(std::move(result)) {}
  // The stored result is not consumed, so executing again reports the same result again.
  void Execute(ActionDoneCallback done) override { done.Run(result_); }

 private:
  const ActionResult result_;
};

class CallbackAction : public Action {
 public:
  explicit CallbackAction(base::OnceCallback<ActionResult()> callback)
      : callback_(std::move(callback)) {}
  void Execute(ActionDoneCallback done) override {
    // Moving the callback into a local empties the member before it runs. A second Execute
    // therefore finds it null and returns without calling done, and nothing after this line
    // touches the object again.
    base::OnceCallback<ActionResult()> callback = std::move(callback_);
    if (!callback)
      return;
    ActionResult result = std::move(callback).Run();
    done.Run(result);
  }

 private:
  base::OnceCallback<ActionResult()> callback_;
};

}  // namespace

std::string ActionStatusToString(int32_t status) {
  switch (status) {
    case OK:
      return "OK";
    case CANCELLED:
      return "CANCELLED";
    case UNKNOWN_ERROR:
      return "UNKNOWN_ERROR";
    case INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case INTERNAL_ERROR:
      return "INTERNAL_ERROR";
    case IGNORE:
      return "IGNORE";
    // The processor's status for a name without a module, 5, has no case here and prints as "5".
    default:
      return std::to_string(status);
  }
}

ActionDescriptor::ActionDescriptor(std::string action_name,
                                   int32_t version,
                                   std::string param_type_name,
                                   std::string param_value,
                                   bool supported_execution)
    : action_name(std::move(action_name)),
      version(version),
      param_type_name(std::move(param_type_name)),
      param_value(std::move(param_value)),
      supported_execution(supported_execution) {}

std::vector<ModuleContext> ActionModule::GetModuleContexts() {
  std::string type_name;
  std::string value;
  // The two outputs are read only after a true answer. An empty type name is not filtered here;
  // ActionProcessor::GetModuleContexts drops such an entry.
  if (!GetContext(&type_name, &value))
    return {};
  return {ModuleContext{GetName(), type_name, value}};
}

std::unique_ptr<Action> ActionModule::CreateAction(const std::string& action_name,
                                                   const ActionContext& context) {
  return nullptr;
}

bool ActionModule::GetContext(std::string* type_name, std::string* value) {
  return false;
}

std::unique_ptr<LegacyActionHandle> ActionModule::HandleAction(const std::string& action_name,
                                                               const ActionContext& context,
                                                               bool has_tts,
                                                               ReadyForTtsCallback ready_for_tts,
                                                               ActionDoneCallback done) {
  // The report happens before this call returns, so the caller must be ready to receive a result
  // while still inside HandleAction.
  done.Run(ActionResult{UNIMPLEMENTED, ""});
  return nullptr;
}

bool GetActionArgs(const ActionContext& context,
                   const std::string& key,
                   google::protobuf::MessageLite* message) {
  std::string bytes;
  // The type name comes from the message passed in, so a value stored under the same key with
  // another type does not match. When nothing matches, the message is left as it was; a failed
  // parse below may already have changed it.
  if (!context.GetArg(key, message->GetTypeName(), &bytes))
    return false;
  return message->ParseFromString(bytes);
}

std::unique_ptr<Action> CreateStatusAction(int32_t status, const std::string& message) {
  return std::make_unique<StatusAction>(ActionResult{status, message});
}

std::unique_ptr<Action> CreateStatusAction(const ActionResult& result) {
  return std::make_unique<StatusAction>(result);
}

std::unique_ptr<Action> CreateCallbackAction(base::OnceCallback<ActionResult()> callback) {
  return std::make_unique<CallbackAction>(std::move(callback));
}

}  // namespace vocari_client
