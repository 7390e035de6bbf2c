// The built-in action module "storybooks": "storybooks.PERFORM_OPERATION" starts and
// stops a storybook reading. A start stores the reading progress the service sent
// and asks the manager for a new spoken interaction in storybooks mode; while a
// reading is stored the module contributes it as its context "storybooks", from which
// the long-form speech-service client takes its storybook parameters. Progress
// updates in later responses are taken by that client itself; the module only
// acknowledges them. A stop forgets the progress.
//
// Owned by the manager; the runtime registry is borrowed and outlives the module.
// Every call, and the actions' callbacks, run on the action processor's (and queue's)
// thread, so the module has no lock. State changes when an action executes, not when
// it is created. The progress is not persisted and survives a soft reset. The
// actions borrow the module, which outlives every action queue.
#ifndef INTERNAL_VOCARI_ACTION_STORYBOOKS_STORYBOOKS_MODULE_H_
#define INTERNAL_VOCARI_ACTION_STORYBOOKS_STORYBOOKS_MODULE_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/action/action.h"

namespace vocari {
namespace api {
namespace core_types {
namespace v4k {
class ReadingProgress;
}  // namespace v4k
}  // namespace core_types
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class LibvocariRuntime;

class StorybooksModule : public ActionModule {
 public:
  explicit StorybooksModule(LibvocariRuntime* runtime);
  StorybooksModule(const StorybooksModule&) = delete;
  StorybooksModule& operator=(const StorybooksModule&) = delete;
  ~StorybooksModule() override;

  // One {"storybooks", StorybooksParams} while a reading is stored, else none.
  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  // Start (with its progress) and stop act when executed; an update is acknowledged
  // with OK; anything else is UNIMPLEMENTED "Cannot handle the args."; missing
  // arguments are INVALID_ARGUMENT; another name creates nothing.
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

 private:
  ActionResult EnterStorybooksFlow(
      const vocari::api::core_types::v4k::ReadingProgress& reading_progress);
  ActionResult StopStorybooksFlow();

  LibvocariRuntime* const runtime_;
  std::unique_ptr<vocari::api::core_types::v4k::ReadingProgress> reading_progress_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_STORYBOOKS_STORYBOOKS_MODULE_H_
