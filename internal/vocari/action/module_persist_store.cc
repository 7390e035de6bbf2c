/*
 * Moves one serialized message per module between the module and secure files. Save takes the
 * bytes the module gives as its first context, wraps them and writes them under StorageKey;
 * Restore reads the same key, unwraps and parses into the caller's message. The only state is the
 * borrowed platform pointer, and the file provider is fetched anew on each call.
 */
#include "internal/vocari/action/module_persist_store.h"

#include <vector>

#include "base/logging.h"
#include "contrib/platform/file_provider.h"
#include "contrib/platform/platform_api.h"
#include "google/protobuf/message_lite.h"
#include "internal/vocari/action/action.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace {

constexpr char kSchedulerName[] = "scheduler";
constexpr char kOldSchedulerKey[] = "vocari/scheduler/scheduler_params";

}  // namespace

// static
std::unique_ptr<ModulePersistStore> ModulePersistStore::Create(
    vocari::PlatformApi* platform_api) {
  CHECK(platform_api);
  // std::make_unique cannot reach the private constructor.
  return std::unique_ptr<ModulePersistStore>(new ModulePersistStore(platform_api));
}

// platform_api_ is null here, so a fake must override both Restore and Save, which dereference it.
ModulePersistStore::ModulePersistStore() : platform_api_(nullptr) {}

ModulePersistStore::ModulePersistStore(vocari::PlatformApi* platform_api)
    : platform_api_(platform_api) {}

ModulePersistStore::~ModulePersistStore() = default;

// static
std::string ModulePersistStore::StorageKey(const std::string& module_name) {
  return "vocari/module/" + module_name;
}

bool ModulePersistStore::Restore(ActionModule* module, google::protobuf::MessageLite* message) {
  vocari::FileProvider* files = platform_api_->GetFileProvider();
  const std::string name = module->GetName();
  std::string value = files->ReadSecureFile(StorageKey(name));
  // State written before modules had a key of their own.
  if (value.empty() && name == kSchedulerName)
    value = files->ReadSecureFile(kOldSchedulerKey);
  // An empty record parses as the empty message: the module starts from defaults.
  if (!message->ParseFromString(vocari::UnwrapScrambledBlob(value, files))) {
    // A failed parse may leave |message| partly filled, so callers must not use it after false.
    LOG(WARNING) << "Restore failed: Unable to get proto from state.";
    return false;
  }
  return true;
}

bool ModulePersistStore::Save(ActionModule* module) {
  const std::vector<ModuleContext> contexts = module->GetModuleContexts();
  // An empty payload is still written, replacing whatever record was there.
  const std::string payload = contexts.empty() ? std::string() : contexts[0].value;
  vocari::FileProvider* files = platform_api_->GetFileProvider();
  if (!files->WriteSecureFile(StorageKey(module->GetName()),
                              vocari::WrapScrambledBlob(payload, files))) {
    LOG(WARNING) << "Failed to save state.";
    return false;
  }
  return true;
}

}  // namespace vocari_client
