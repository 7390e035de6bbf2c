// Keeps one record of state per action module from one run of the library to the
// next: the value of the module's first module context, stored under
// "vocari/module/<module name>" through the platform's scrambled-file operations, in
// the scrambled-blob envelope with the process-wide key. The manager creates one
// store at start-up and lends it to the modules that persist state (alarm, timer,
// scheduler); they must not outlive it.
//
// No lock and no thread of its own: both operations run synchronously on the
// caller's thread and call the module's GetName and GetModuleContexts there.
// Modules that save from several threads serialize their calls themselves.
#ifndef INTERNAL_VOCARI_ACTION_MODULE_PERSIST_STORE_H_
#define INTERNAL_VOCARI_ACTION_MODULE_PERSIST_STORE_H_

#include <memory>
#include <string>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vocari {
class PlatformApi;
}  // namespace vocari

namespace vocari_client {

class ActionModule;

class ModulePersistStore {
 public:
  // |platform_api| is borrowed and outlives the store.
  static std::unique_ptr<ModulePersistStore> Create(vocari::PlatformApi* platform_api);

  ModulePersistStore(const ModulePersistStore&) = delete;
  ModulePersistStore& operator=(const ModulePersistStore&) = delete;
  virtual ~ModulePersistStore();

  // Fills |message| from |module|'s stored record. Nothing stored restores an empty
  // message and answers true; a record that does not parse answers false (WARNING
  // "Restore failed: Unable to get proto from state."), and the module then starts
  // without stored state. The module "scheduler" falls back to its older record
  // "vocari/scheduler/scheduler_params" while nothing is stored under its key.
  virtual bool Restore(ActionModule* module, google::protobuf::MessageLite* message);
  // Stores the value of |module|'s first module context (empty when it has none).
  // A refused write logs WARNING "Failed to save state." and answers false.
  virtual bool Save(ActionModule* module);

  // "vocari/module/<name>".
  static std::string StorageKey(const std::string& module_name);

 protected:
  // Tests fake the store through this constructor; it holds no platform.
  ModulePersistStore();

 private:
  explicit ModulePersistStore(vocari::PlatformApi* platform_api);

  vocari::PlatformApi* const platform_api_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_MODULE_PERSIST_STORE_H_
