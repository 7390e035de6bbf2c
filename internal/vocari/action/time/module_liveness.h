// Lets callbacks that run on other threads (time-event callbacks on
// "EventSchedulerThread", deferred updates, timers) reach a module only while it
// lives. The module makes one token at construction and clears it first thing in
// its destructor; clearing waits for a callback that is running at that moment.
// Ref-counted: every bound callback keeps the token, never the module.
#ifndef INTERNAL_VOCARI_ACTION_TIME_MODULE_LIVENESS_H_
#define INTERNAL_VOCARI_ACTION_TIME_MODULE_LIVENESS_H_

#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"

namespace vocari_client {

template <typename Module>
class ModuleLiveness : public base::RefCountedThreadSafe<ModuleLiveness<Module>> {
 public:
  explicit ModuleLiveness(Module* module) : module_(module) {}
  ModuleLiveness(const ModuleLiveness&) = delete;
  ModuleLiveness& operator=(const ModuleLiveness&) = delete;

  // Runs |fn| with the module, holding the token's lock; false when the module is
  // gone. |fn| must not destroy the module or run another call of this token.
  template <typename Fn>
  bool Run(Fn&& fn) {
    base::AutoLock hold(lock_);
    if (!module_)
      return false;
    fn(module_);
    return true;
  }

  void Clear() {
    base::AutoLock hold(lock_);
    module_ = nullptr;
  }

 private:
  friend class base::RefCountedThreadSafe<ModuleLiveness<Module>>;
  ~ModuleLiveness() = default;

  base::Lock lock_;
  Module* module_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_TIME_MODULE_LIVENESS_H_
