// The vocabulary through which every part of the system handles the client
// operations the speech service asks for: an ActionModule owns a family of operation
// names and turns one operation into an Action; an Action is driven by the action
// queue (Start, Execute, Interrupt, Finish) and reports exactly one ActionResult
// through the done callable it receives. Older modules handle an operation through
// HandleAction and may return a LegacyActionHandle for deferred work.
//
// Modules and actions run on the action processor's and queue's thread; done and
// ready-for-TTS callables may be run from any thread (their receivers re-post).
#ifndef INTERNAL_VOCARI_ACTION_ACTION_H_
#define INTERNAL_VOCARI_ACTION_ACTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "internal/vocari/action/action_result.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vocari_client {

class ActionContext;

// The status name the queue prints: the named codes, the number otherwise.
std::string ActionStatusToString(int32_t status);

// Copyable; may be run from any thread.
using ActionDoneCallback = base::RepeatingCallback<void(const ActionResult&)>;
using ReadyForTtsCallback = base::RepeatingClosure;

// One entry of a module's supported-operation list.
struct ActionDescriptor {
  ActionDescriptor(std::string action_name,
                   int32_t version,
                   std::string param_type_name,
                   std::string param_value,
                   bool supported_execution);

  std::string action_name;
  // The operation's version as announced to the service; 1 unless a module states
  // another.
  int32_t version;
  // A parameter message announced with the operation; empty when there is none.
  std::string param_type_name;
  std::string param_value;
  // The module can take part in the operation's optional execution mode.
  bool supported_execution;
};

// One typed value a module contributes to requests. Counts only when both key and
// type name are non-empty.
struct ModuleContext {
  // |message| serialized under |key| with its type name.
  static ModuleContext FromMessage(const std::string& key,
                                   const google::protobuf::MessageLite& message);

  std::string key;
  std::string type_name;
  std::string value;
};

class Action {
 public:
  virtual ~Action() = default;
  // Must call |done| exactly once when the work ends, now or later, from any thread.
  virtual void Execute(ActionDoneCallback done) = 0;
  // Called once on every action of a queue before any of them executes.
  virtual void Start() {}
  // Asks a running action to stop; it should then report (typically CANCELLED).
  virtual void Interrupt() {}
  // Called once on every action of a queue when the queue ends.
  virtual void Finish() {}
};

// Deferred work of a module handled through HandleAction.
class LegacyActionHandle {
 public:
  virtual ~LegacyActionHandle() = default;
  // Reports {CANCELLED, ""} through the module's done callable when the work has not
  // reported yet.
  virtual void Interrupt() = 0;
  // Performs the deferred work and reports its result.
  virtual void Run() = 0;
};

class ActionModule {
 public:
  virtual ~ActionModule() = default;

  // By default one entry {GetName(), type name, value} when GetContext answers true.
  virtual std::vector<ModuleContext> GetModuleContexts();
  // The module's unique name.
  virtual std::string GetName() = 0;
  // Asked again before every dispatch.
  virtual std::vector<ActionDescriptor> GetSupportedActions() = 0;
  // An action for |action_name|, or null to be handled through HandleAction.
  // |context| is valid only during the call.
  virtual std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                               const ActionContext& context);
  // The module's single context value; false by default, outputs untouched.
  virtual bool GetContext(std::string* type_name, std::string* value);
  // The legacy path. |context| stays valid for the life of the wrapping action. By
  // default reports {UNIMPLEMENTED, ""} and returns null.
  virtual std::unique_ptr<LegacyActionHandle> HandleAction(const std::string& action_name,
                                                           const ActionContext& context,
                                                           bool has_tts,
                                                           ReadyForTtsCallback ready_for_tts,
                                                           ActionDoneCallback done);
  // The manager's soft reset.
  virtual void OnSoftReset() {}
};

// Parses the argument stored under |key| with |message|'s type into |message|.
// False when there is none or it does not parse.
bool GetActionArgs(const ActionContext& context,
                   const std::string& key,
                   google::protobuf::MessageLite* message);

// An action that reports a fixed result at once.
std::unique_ptr<Action> CreateStatusAction(int32_t status, const std::string& message);
std::unique_ptr<Action> CreateStatusAction(const ActionResult& result);

// An action that runs |callback| once when executed and reports what it returns.
std::unique_ptr<Action> CreateCallbackAction(base::OnceCallback<ActionResult()> callback);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_ACTION_H_
