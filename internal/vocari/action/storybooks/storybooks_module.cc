/*
 * Turns the one storybooks action into a change of the stored reading progress. CreateAction
 * checks the arguments and picks the outcome: a callback action for a start or a stop, or an
 * action that merely reports a fixed status. The callbacks run later and set or clear
 * reading_progress_, which is null while no reading is active. GetModuleContexts reads the same
 * pointer, so the context comes and goes with it.
 */
#include "internal/vocari/action/storybooks/storybooks_module.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "shared/proto/storybooks.pb.h"
#include "shared/proto/storybooks_params.pb.h"
#include "shared/proto/storybooks_perform_operation_args.pb.h"

namespace vocari_client {

namespace {

using vocari::api::client_op::StorybooksPerformOperationArgs;
using vocari::api::core_types::v4k::ReadingProgress;

constexpr char kPerformOperation[] = "storybooks.PERFORM_OPERATION";

}  // namespace

StorybooksModule::StorybooksModule(LibvocariRuntime* runtime) : runtime_(runtime) {
  // A start uses the registry without checking it, so a null one has to stop the program here.
  CHECK(runtime_);
}

StorybooksModule::~StorybooksModule() = default;

std::vector<ModuleContext> StorybooksModule::GetModuleContexts() {
  if (!reading_progress_)
    return {};
  vocari::api::params::StorybooksParams params;
  // Present even when the stored progress is empty.
  *params.mutable_reading_progress() = *reading_progress_;
  return {ModuleContext::FromMessage("storybooks", params)};
}

std::string StorybooksModule::GetName() {
  return "storybooks";
}

std::vector<ActionDescriptor> StorybooksModule::GetSupportedActions() {
  return {ActionDescriptor(kPerformOperation, 1, "", "", false)};
}

std::unique_ptr<Action> StorybooksModule::CreateAction(const std::string& action_name,
                                                       const ActionContext& context) {
  if (action_name != kPerformOperation) {
    LOG(WARNING) << "Unable to handle action: " << action_name;
    return nullptr;
  }
  StorybooksPerformOperationArgs args;
  // Fails on a missing argument, on another type under the key and on bytes that don't parse; all
  // three give the same status.
  if (!GetActionArgs(context, "storybooks_perform_operation_args", &args))
    return CreateStatusAction(INVALID_ARGUMENT, "No Storybooks perform operation arguments");

  // A start without progress is not taken here. With no update or stop beside it, it reaches the
  // UNIMPLEMENTED return at the end.
  if (args.has_start() && args.start().has_reading_progress()) {
    LOG(INFO) << "Entering Storybooks flow...";
    // The callback holds its own copy of the progress, because args dies when this method returns.
    return CreateCallbackAction(base::BindOnce(&StorybooksModule::EnterStorybooksFlow,
                                               base::Unretained(this),
                                               args.start().reading_progress()));
  }
  if (args.has_update()) {
    LOG(INFO) << "Received StorybooksPerformOperationArgs.update result. "
              << "Longform sonder client is going to handle it so skip "
              << "handling it in the module";
    return CreateStatusAction(OK, "");
  }
  if (args.has_stop()) {
    LOG(INFO) << "Stopping Storybooks flow...";
    return CreateCallbackAction(
        base::BindOnce(&StorybooksModule::StopStorybooksFlow, base::Unretained(this)));
  }
  LOG(ERROR) << "Cannot handle the args. has_start() = " << args.has_start()
             << ", has_stop() = " << args.has_stop() << ", has_update() = " << args.has_update();
  return CreateStatusAction(UNIMPLEMENTED, "Cannot handle the args.");
}

ActionResult StorybooksModule::EnterStorybooksFlow(const ReadingProgress& reading_progress) {
  // Stored before the interaction is requested, so that contexts gathered for it can already
  // contain the progress. A second start replaces the earlier value.
  reading_progress_ = std::make_unique<ReadingProgress>(reading_progress);
  // The manager opens the interaction on its own thread; not awaited.
  runtime_->StartVocariInteractionInStorybooksMode();
  return ActionResult{OK, ""};
}

ActionResult StorybooksModule::StopStorybooksFlow() {
  // Resetting a null pointer does nothing, so a stop with no reading stored is OK too.
  reading_progress_.reset();
  return ActionResult{OK, ""};
}

}  // namespace vocari_client
