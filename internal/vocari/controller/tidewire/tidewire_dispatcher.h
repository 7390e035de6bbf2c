// The push dispatcher: holds the push connection and routes each pushed message to the
// handler registered for its application. Created by the manager's start-up and owned
// by the manager; the push handlers borrow it.
//
// Only the face the manager needs is declared so far; the dispatcher is filled in
// here later.
#ifndef INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_TIDEWIRE_DISPATCHER_H_
#define INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_TIDEWIRE_DISPATCHER_H_

namespace vocari_client {

class TidewireDispatcher {
 public:
  virtual ~TidewireDispatcher() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_TIDEWIRE_DISPATCHER_H_
