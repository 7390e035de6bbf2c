// The one seam through which the manager implementation creates the collaborators
// that other components provide, plus the few settings of its own teardown. Each
// creation callable may be empty: the collaborator is then absent and every
// operation that would reach it does nothing. Production uses Default(); tests
// install recording fakes.
#ifndef INTERNAL_VOCARI_CONTROLLER_MANAGER_COLLABORATORS_H_
#define INTERNAL_VOCARI_CONTROLLER_MANAGER_COLLABORATORS_H_

#include <memory>

#include "base/callback.h"
#include "base/time/time.h"

namespace vocari_client {

namespace monitoring {
class MetricsManager;
}  // namespace monitoring

class AsrAudioInput;
class DeviceActionDispatcher;

struct ManagerCollaborators {
  // The fan-out of recognition audio; created in the manager's constructor.
  base::RepeatingCallback<std::unique_ptr<AsrAudioInput>()> create_asr_audio_input;
  // The device-action dispatcher over the manager's metrics manager; created in the
  // manager's constructor.
  base::RepeatingCallback<std::unique_ptr<DeviceActionDispatcher>(monitoring::MetricsManager*)>
      create_device_action_dispatcher;

  // How long a factory reset waits for the unlink and unregister requests before it
  // deletes the data anyway.
  base::TimeDelta unregister_timeout = base::Seconds(5);

  // The classes that exist in this build; none of the two collaborators yet.
  static ManagerCollaborators Default() { return ManagerCollaborators(); }
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_MANAGER_COLLABORATORS_H_
