// Polls the service for the persistent display's zero-state suggestions while the
// display asks for them. Created by the manager's start-up, owned by the manager and
// called on the manager thread.
//
// Only the operation the manager calls is declared so far; the class itself is filled
// in here later.
#ifndef INTERNAL_VOCARI_CONTROLLER_ZERO_STATE_SUGGESTION_MANAGER_ZERO_STATE_SUGGESTION_MANAGER_H_
#define INTERNAL_VOCARI_CONTROLLER_ZERO_STATE_SUGGESTION_MANAGER_ZERO_STATE_SUGGESTION_MANAGER_H_

namespace vocari_client {

struct InternalConfig;

class ZeroStateSuggestionManager {
 public:
  virtual ~ZeroStateSuggestionManager() = default;

  // Starts or stops the polling after the persistent-display switch.
  virtual void UpdateConfig(const InternalConfig& config) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_ZERO_STATE_SUGGESTION_MANAGER_ZERO_STATE_SUGGESTION_MANAGER_H_
