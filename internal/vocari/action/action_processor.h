// The registry of action modules and the dispatcher of client operations: maps
// each operation name to the first module that announces it, turns every client
// operation of a service response into an Action queued on that response's
// ActionQueue, exports the modules' supported operations and context values into
// outgoing requests, and answers module-context queries. Operations of modules that
// create no action are wrapped in a LegacyAction around the module's HandleAction.
//
// Owned by the activity manager; modules are borrowed and must outlive it. Lives on
// one thread ("ActivityThread") and has no lock: every method runs there. Only the
// legacy wrapper's reports may come from other threads; they are re-posted.
#ifndef INTERNAL_VOCARI_ACTION_ACTION_PROCESSOR_H_
#define INTERNAL_VOCARI_ACTION_ACTION_PROCESSOR_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/action/action.h"

namespace vocari {
namespace api {
class ConversationDelta;
class SoftwareCapabilities;
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class ActionQueue;

namespace monitoring {
class MetricsManager;
class StringVariable;
}  // namespace monitoring

// The interrupt policy of one operation name: "call.CALL" 1; "client.RECONNECT",
// "tts.OUTPUT" and every name starting with "ui." (case-sensitive) 2; others 0.
int32_t GetInterruptPolicy(const std::string& action_name);

class ActionProcessor {
 public:
  // Registers the "Last Action" variable with |metrics_manager|, which must outlive
  // the processor and hold no other variable of that name.
  static std::unique_ptr<ActionProcessor> Create(monitoring::MetricsManager* metrics_manager);

  ActionProcessor(const ActionProcessor&) = delete;
  ActionProcessor& operator=(const ActionProcessor&) = delete;
  virtual ~ActionProcessor();

  // Queues one action per client operation of |delta| on |queue|. The three strings
  // go into every action's context; |activity_id| is the identifier under which the
  // turn's TTS queue is registered.
  virtual void ProcessInteractions(const vocari::api::ConversationDelta& delta,
                                   const std::string& source_id,
                                   const std::string& extra_string,
                                   const std::string& activity_id,
                                   ActionQueue* queue);
  // One requested action outside any response; never null.
  virtual std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                               std::unique_ptr<ActionContext> context);
  // The context values of the named modules, in the requested order; an unknown name
  // logs a WARNING, a key already returned logs an ERROR and is dropped.
  virtual std::vector<ModuleContext> GetModuleContexts(
      const std::vector<std::string>& module_names);
  // Appends one supported operation per descriptor of every module, modules in name
  // order; nothing is deduplicated.
  virtual void AddSupportedClientOps(vocari::api::SoftwareCapabilities* capabilities);
  // Adds every module's context values to |delta|'s params without shadowing a key.
  virtual void AddModuleParams(vocari::api::ConversationDelta* delta);
  // A name registered twice is a programming error (CHECK).
  virtual void RegisterModule(ActionModule* module);

 protected:
  explicit ActionProcessor(monitoring::MetricsManager* metrics_manager);

 private:
  void RebuildActionPaths();
  std::unique_ptr<Action> Dispatch(const std::string& action_name,
                                   std::unique_ptr<ActionContext> context,
                                   bool has_tts);

  std::vector<ActionModule*> modules_;
  std::map<std::string, ActionModule*> modules_by_name_;
  // Valid only between a rebuild and the dispatch that follows it.
  std::map<std::string, ActionModule*> action_paths_;
  std::unique_ptr<monitoring::StringVariable> last_action_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_ACTION_PROCESSOR_H_
