// The product's own push handler: settings queries and data-key callbacks pushed by
// the service. Created by the manager's start-up, owned by the manager and called on
// the manager thread.
//
// Only the operations the manager calls are declared so far; the handler itself is
// filled in here later.
#ifndef INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_VOCARI_TIDEWIRE_HANDLER_H_
#define INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_VOCARI_TIDEWIRE_HANDLER_H_

#include <vector>

#include "shared/auth/auth_types.h"

namespace vocari_client {

class VocariTidewireHandler {
 public:
  virtual ~VocariTidewireHandler() = default;

  virtual void UpdateAuthTokens(const std::vector<vocari::AuthToken>& tokens) = 0;
  // Asks the service for the device's settings.
  virtual void QuerySettings() = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_VOCARI_TIDEWIRE_HANDLER_H_
