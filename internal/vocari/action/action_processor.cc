/*
 * Turns operation names into actions by asking the registered modules, and gathers what those
 * modules offer for outgoing requests. Both ways of creating actions first rebuild the
 * name-to-module map from the modules' current lists; Dispatch then finds the owner and falls back
 * from CreateAction to a LegacyAction. Registration keeps two views of the same modules: a list in
 * registration order, which settles who owns a contested name, and a map by name, which gives the
 * exports their order.
 */
#include "internal/vocari/action/action_processor.h"

#include <set>
#include <utility>

#include "base/logging.h"
#include "base/no_destructor.h"
#include "internal/vocari/action/action_queue.h"
#include "internal/vocari/action/legacy_action.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/monitoring/variable_base.h"
#include "shared/proto/capabilities.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/request_params_util.h"
#include "shared/proto/typed_value.h"

namespace vocari_client {
namespace {

constexpr char kTtsOutput[] = "tts.OUTPUT";

struct PolicyTable {
  std::map<std::string, int32_t> exact;
  std::string skip_prefix;
};

// The table is built on the first call and never destroyed, so the returned reference stays valid
// until the process ends.
const PolicyTable& GetPolicyTable() {
  static const base::NoDestructor<PolicyTable> table(PolicyTable{
      {{"call.CALL", INTERRUPT_IF_RUNNING},
       {"client.RECONNECT", INTERRUPT_OR_SKIP},
       {kTtsOutput, INTERRUPT_OR_SKIP}},
      "ui."});
  return *table;
}

// The client operation of an interaction that carries one with a name (an
// explicitly empty name counts); null otherwise.
const vocari::api::ClientOp* QualifyingClientOp(const vocari::api::Interaction& interaction) {
  if (!interaction.has_vocari_interaction())
    return nullptr;
  const vocari::api::VocariInteraction& side = interaction.vocari_interaction();
  if (!side.has_client_op() || !side.client_op().has_name())
    return nullptr;
  return &side.client_op();
}

}  // namespace

int32_t GetInterruptPolicy(const std::string& action_name) {
  const PolicyTable& table = GetPolicyTable();
  auto it = table.exact.find(action_name);
  if (it != table.exact.end())
    return it->second;
  // Comparing at most the prefix length also copes with shorter names: "ui" differs from "ui." and
  // falls through, while "ui." itself matches. An empty name compares as different and does not
  // throw.
  if (action_name.compare(0, table.skip_prefix.size(), table.skip_prefix) == 0)
    return INTERRUPT_OR_SKIP;
  return RUN_TO_COMPLETION;
}

// static
std::unique_ptr<ActionProcessor> ActionProcessor::Create(
    monitoring::MetricsManager* metrics_manager) {
  // The constructor is protected, so std::make_unique could not call it.
  return std::unique_ptr<ActionProcessor>(new ActionProcessor(metrics_manager));
}

ActionProcessor::ActionProcessor(monitoring::MetricsManager* metrics_manager)
    : last_action_(monitoring::StringVariable::Create(metrics_manager, "Last Action")) {}

ActionProcessor::~ActionProcessor() = default;

void ActionProcessor::RebuildActionPaths() {
  action_paths_.clear();
  // Walking the list rather than the name map makes the earliest registered module the owner of a
  // contested name.
  for (ActionModule* module : modules_) {
    for (const ActionDescriptor& descriptor : module->GetSupportedActions()) {
      // emplace leaves an existing entry alone, so the first owner stays. The conflict is logged
      // again at each rebuild, and a module that lists one name twice is reported as shadowing
      // itself.
      auto inserted = action_paths_.emplace(descriptor.action_name, module);
      if (!inserted.second) {
        LOG(ERROR) << "Module \"" << module->GetName() << "\" tried to shadow action_path \""
                   << descriptor.action_name << "\", but it is already registered by \""
                   << inserted.first->second->GetName() << "\"";
      }
    }
  }
}

std::unique_ptr<Action> ActionProcessor::Dispatch(const std::string& action_name,
                                                  std::unique_ptr<ActionContext> context,
                                                  bool has_tts) {
  LOG(INFO) << "Dispatching action: " << action_name;
  auto it = action_paths_.find(action_name);
  if (it == action_paths_.end()) {
    std::string message = "Module not found for action: " + action_name;
    LOG(ERROR) << message;
    // This returns before "Last Action" is set, so the variable keeps the last name that had an
    // owner.
    return CreateStatusAction(5, message);
  }
  ActionModule* module = it->second;
  last_action_->Set(action_name);
  // The module only borrows the context here. If it returns an action, the context is destroyed
  // when Dispatch returns, so that action must have copied what it needs.
  std::unique_ptr<Action> action = module->CreateAction(action_name, *context);
  if (action)
    return action;
  // The wrapper takes over the context, because HandleAction runs later and its module may go on
  // reading it.
  return std::make_unique<LegacyAction>(module, action_name, std::move(context), has_tts);
}

void ActionProcessor::ProcessInteractions(const vocari::api::ConversationDelta& delta,
                                          const std::string& source_id,
                                          const std::string& extra_string,
                                          const std::string& activity_id,
                                          ActionQueue* queue) {
  LOG(INFO) << "Processing interaction(s)...";
  // One rebuild serves the whole response, and it picks up names that modules added or withdrew
  // since the last one.
  RebuildActionPaths();

  // This needs a pass of its own, since an operation placed before tts.OUTPUT must see the flag
  // too. For alarm.CREATE_ALARM followed by tts.OUTPUT, both are dispatched with has_tts true.
  bool has_tts = false;
  for (const vocari::api::Interaction& interaction : delta.interactions()) {
    const vocari::api::ClientOp* op = QualifyingClientOp(interaction);
    if (op && op->name() == kTtsOutput) {
      has_tts = true;
      break;
    }
  }

  for (const vocari::api::Interaction& interaction : delta.interactions()) {
    const vocari::api::ClientOp* op = QualifyingClientOp(interaction);
    if (!op)
      continue;
    // An interaction without an id is still dispatched, with -1, so its module is asked for an
    // action even if the queue then has no place for that id.
    int32_t interaction_id = -1;
    if (interaction.has_interaction_id()) {
      interaction_id = interaction.interaction_id();
    } else {
      LOG(ERROR) << "VC interaction does not have an interaction_id";
    }
    vocari::UserProfile profile = vocari::ReadUserProfile(delta.conversation_params());

    ActionContext::Builder builder;
    // The activity id travels as the second extra string, which is where a module finds the
    // identifier of the turn's TTS queue.
    builder.SetArgs(op->args())
        .SetConversationParams(delta.conversation_params())
        .SetConversationId(delta.conversation_key())
        .SetInteractionId(interaction_id)
        .SetSourceId(source_id)
        .SetUserProfile(profile.profile_text_1, profile.profile_text_2)
        .SetExtraString1(extra_string)
        .SetExtraString2(activity_id);
    std::unique_ptr<Action> action = Dispatch(op->name(), builder.Build(), has_tts);
    queue->AddAction(interaction_id, op->name(), std::move(action),
                     GetInterruptPolicy(op->name()));
  }
}

std::unique_ptr<Action> ActionProcessor::CreateAction(const std::string& action_name,
                                                      std::unique_ptr<ActionContext> context) {
  RebuildActionPaths();
  // There is no surrounding response in which to look for tts.OUTPUT, so has_tts is false.
  return Dispatch(action_name, std::move(context), false);
}

std::vector<ModuleContext> ActionProcessor::GetModuleContexts(
    const std::vector<std::string>& module_names) {
  std::vector<ModuleContext> result;
  // The keys are shared across the requested modules, so the first module in the request that
  // returns a key wins. Naming a module twice logs an error for each of its complete values the
  // second time.
  std::set<std::string> keys;
  for (const std::string& name : module_names) {
    auto it = modules_by_name_.find(name);
    if (it == modules_by_name_.end()) {
      LOG(WARNING) << "ActionProcessor::GetModuleContexts: Module not found: " << name;
      continue;
    }
    for (ModuleContext& context : it->second->GetModuleContexts()) {
      // Incomplete values are skipped before the key is recorded, so they cannot block a later
      // complete value with the same key.
      if (context.key.empty() || context.type_name.empty())
        continue;
      if (!keys.insert(context.key).second) {
        LOG(ERROR) << "Module \"" << name << "\" returned context with key \"" << context.key
                   << "\", but a context with that key was already returned.";
        continue;
      }
      result.push_back(std::move(context));
    }
  }
  return result;
}

void ActionProcessor::AddSupportedClientOps(vocari::api::SoftwareCapabilities* capabilities) {
  for (const auto& entry : modules_by_name_) {
    for (const ActionDescriptor& descriptor : entry.second->GetSupportedActions()) {
      vocari::api::SupportedClientOp* op = capabilities->add_supported_client_ops();
      op->set_client_op_name(descriptor.action_name);
      op->set_client_op_version(descriptor.version);
      // A parameter value without a type name is left out, and the properties submessage then
      // stays absent instead of being sent empty.
      if (!descriptor.param_type_name.empty()) {
        op->mutable_client_op_properties()->set_type_name(descriptor.param_type_name);
        op->mutable_client_op_properties()->set_value(descriptor.param_value);
      }
      if (descriptor.supported_execution)
        op->mutable_supported_execution()->set_field_1(true);
    }
  }
}

void ActionProcessor::AddModuleParams(vocari::api::ConversationDelta* delta) {
  std::map<std::string, std::vector<vocari::ModuleParam>> params_by_module;
  for (const auto& entry : modules_by_name_) {
    // Indexing creates an entry even for a module that contributes no values.
    std::vector<vocari::ModuleParam>& params = params_by_module[entry.first];
    for (ModuleContext& context : entry.second->GetModuleContexts()) {
      params.push_back(vocari::ModuleParam{std::move(context.key), std::move(context.type_name),
                                           std::move(context.value)});
    }
  }
  // Incomplete values are passed on unfiltered; the merge leaves them out and settles key
  // conflicts, with modules visited in name order.
  vocari::MergeModuleParams(params_by_module, delta);
}

void ActionProcessor::RegisterModule(ActionModule* module) {
  std::string name = module->GetName();
  auto insert_pair = modules_by_name_.emplace(name, module);
  // The check comes before the list is extended, so the list and the map hold the same modules.
  CHECK(insert_pair.second) << "Module " << name << " was registered twice.";
  modules_.push_back(module);
}

}  // namespace vocari_client
