// The home-device registration handler: registers the device with the maker's
// home-device service and, on a factory reset, unlinks the signed-in users and
// unregisters the device. Created by the manager's start-up, owned by the manager,
// used on the manager thread.
//
// Only the operation the factory reset calls is declared so far; the handler itself
// is filled in here later.
#ifndef INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_DOVECOTE_TIDEWIRE_HANDLER_H_
#define INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_DOVECOTE_TIDEWIRE_HANDLER_H_

#include <vector>

#include "base/callback.h"
#include "shared/auth/auth_types.h"

namespace vocari_client {

class DovecoteTidewireHandler {
 public:
  virtual ~DovecoteTidewireHandler() = default;

  // Asks the service to unlink every user of |tokens| and then to unregister the
  // device. |done| runs once, on any thread, when those requests have ended (answered,
  // failed or given up); it may also be dropped unrun if the handler goes first.
  virtual void UnlinkUsersAndUnregister(const std::vector<vocari::AuthToken>& tokens,
                                        bool factory_reset, base::OnceClosure done) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_DOVECOTE_TIDEWIRE_HANDLER_H_
