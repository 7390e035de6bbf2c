// Keeps one record of state per action module from one run of the library to the
// next, under "vocari/module/<module name>" through the platform's file provider,
// in the scrambled-blob envelope. The manager creates one store at start-up and
// lends it to the modules that persist state; they must not outlive it.
//
// No lock and no thread of its own: both operations run synchronously on the
// caller's thread and call the module's GetName and GetModuleContexts there.
// Modules that save from several threads serialize their calls themselves.
#ifndef INTERNAL_VOCARI_ACTION_MODULE_PERSIST_STORE_H_
#define INTERNAL_VOCARI_ACTION_MODULE_PERSIST_STORE_H_

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vocari_client {

class ActionModule;

class ModulePersistStore {
 public:
  virtual ~ModulePersistStore() = default;

  // Fills |message| from |module|'s stored record. Nothing stored restores an empty
  // message and answers true; a record that does not parse answers false (with a log
  // line), and the module then starts without stored state.
  virtual bool Restore(ActionModule* module, google::protobuf::MessageLite* message) = 0;
  // Stores the value of |module|'s first module context (empty when it has none).
  // A refused write is logged and reported false; the module carries on.
  virtual bool Save(ActionModule* module) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_MODULE_PERSIST_STORE_H_
