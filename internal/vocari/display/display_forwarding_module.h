// The action module of the client operations that the display client carries out
// itself. The display names them in its SetCapabilities request; the action
// processor then asks this module for their actions, and each action forwards its
// client operation to the display: as a server result to render (fire mode), or as
// an execution that the display must complete (wait mode). The module also keeps the
// conversation parameters the display sets and offers them as module contexts.
//
// Owned by the display delegate, created with it; the manager registers it with the
// activity manager. Every operation runs on the delegate's runner ("ActivityThread"):
// the posted SetConversationParams task (through GetWeakPtr), the SetCapabilities
// handler, action creation, execution and completion. Nothing is locked.
#ifndef INTERNAL_VOCARI_DISPLAY_DISPLAY_FORWARDING_MODULE_H_
#define INTERNAL_VOCARI_DISPLAY_DISPLAY_FORWARDING_MODULE_H_

#include <memory>
#include <string>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "internal/vocari/action/action.h"
#include "shared/proto/capabilities.pb.h"
#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/conversation_params.pb.h"
#include "shared/proto/display_protocol.pb.h"

namespace vocari_client {

class DisplayDelegate;

namespace monitoring {
class EventPublisher;
class MetricsManager;
}  // namespace monitoring

// One forwarded client operation, executed once by the action queue.
class DisplayForwardingAction : public Action {
 public:
  // |delegate| is borrowed and outlives the action; |publisher| is the action's own.
  DisplayForwardingAction(DisplayDelegate* delegate, bool wait_for_completion,
                          std::unique_ptr<monitoring::EventPublisher> publisher);
  DisplayForwardingAction(const DisplayForwardingAction&) = delete;
  DisplayForwardingAction& operator=(const DisplayForwardingAction&) = delete;
  ~DisplayForwardingAction() override;

  // Wait mode: keeps |done| until the display completes the execution or the action
  // is interrupted. Fire mode: sends a server result and reports OK at once.
  void Execute(ActionDoneCallback done) override;
  // Reports CANCELLED when a completion is pending; a later completion does nothing.
  void Interrupt() override;
  // The display's answer: {ResponseCode's code, its message}, {0, ""} without one.
  void OnExecutionComplete(const vocari::api::ClientOpResult& result);

  vocari::api::Interaction* mutable_interaction() { return &interaction_; }
  vocari::api::ConversationParams* mutable_params() { return &params_; }
  const vocari::api::Interaction& interaction() const { return interaction_; }
  const vocari::api::ConversationParams& params() const { return params_; }
  bool wait_for_completion() const { return wait_for_completion_; }
  monitoring::EventPublisher* publisher() { return publisher_.get(); }

 private:
  DisplayDelegate* const delegate_;
  ActionDoneCallback done_;
  const bool wait_for_completion_;
  vocari::api::Interaction interaction_;
  vocari::api::ConversationParams params_;
  const std::unique_ptr<monitoring::EventPublisher> publisher_;
  base::WeakPtrFactory<DisplayForwardingAction> weak_ptr_factory_{this};
};

class DisplayForwardingModule : public ActionModule {
 public:
  // |delegate| must not be null (CHECK "delegate_"); both are borrowed and outlive
  // the module.
  DisplayForwardingModule(DisplayDelegate* delegate, monitoring::MetricsManager* metrics_manager);
  DisplayForwardingModule(const DisplayForwardingModule&) = delete;
  DisplayForwardingModule& operator=(const DisplayForwardingModule&) = delete;
  ~DisplayForwardingModule() override;

  // ActionModule:
  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

  // Adds or replaces one descriptor per entry, in order; logs "Registering ClientOp for
  // DisplayConnection: " and the name for a new one.
  void SetSupportedClientOps(
      const google::protobuf::RepeatedPtrField<vocari::api::SupportedClientOp>& ops);
  // Applies to actions created from now on.
  void SetWaitForCompletion(bool wait_for_completion);
  // An entry with a type name adds or replaces its key's context; one without removes
  // it.
  void UpdateContexts(const vocari::display::DisplayRequest::SetConversationParamsRequest& request);
  // Back to fire mode, no operations, no contexts.
  void Reset();

  base::WeakPtr<DisplayForwardingModule> GetWeakPtr();

 private:
  DisplayDelegate* const delegate_;
  bool wait_for_completion_ = false;
  std::vector<ActionDescriptor> supported_actions_;
  std::vector<ModuleContext> contexts_;
  monitoring::MetricsManager* const metrics_manager_;
  base::WeakPtrFactory<DisplayForwardingModule> weak_ptr_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_DISPLAY_DISPLAY_FORWARDING_MODULE_H_
