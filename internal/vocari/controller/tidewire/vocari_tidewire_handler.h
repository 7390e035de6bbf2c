// The product's own push handler: settings queries and data-key callbacks pushed by
// the service. Created by the manager's start-up, owned by the manager and called on
// the manager thread.
//
// Only the operations the manager calls are declared so far; the handler itself is
// filled in here later.
#ifndef INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_VOCARI_TIDEWIRE_HANDLER_H_
#define INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_VOCARI_TIDEWIRE_HANDLER_H_

#include <string>
#include <vector>

#include "base/callback.h"

#include "shared/auth/auth_types.h"

namespace vocari_client {

class VocariTidewireHandler {
 public:
  virtual ~VocariTidewireHandler() = default;

  virtual void UpdateAuthTokens(const std::vector<vocari::AuthToken>& tokens) = 0;
  // Asks the service for the device's settings.
  virtual void QuerySettings() = 0;
  // Files |callback| under |owner_id| and, within it, under |data_key|; it receives
  // (key, value) of each pushed entry of that key.
  virtual void AddDataKeyCallback(
      const std::string& owner_id, const std::string& data_key,
      base::RepeatingCallback<void(const std::string&, const std::string&)> callback) = 0;
  // Removes every callback filed under |owner_id|.
  virtual void RemoveDataKeyCallbacks(const std::string& owner_id) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_VOCARI_TIDEWIRE_HANDLER_H_
