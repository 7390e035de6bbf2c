// The built-in action module "device": "device.STOP" stops what the user can stop
// (a ringing alarm or timer, else an ongoing call), "device.UPDATE_VOLUME" changes or
// mutes the system volume through the audio output manager, and
// "device.GET_DEVICE_TIME" reports the device's wall clock to the service in a
// client-op result reply. A stop that finds nothing to stop publishes
// DeviceStateEvent 4 under the publisher "DeviceControlModule".
//
// Owned by the manager. The registry, the audio output manager, the alarm sound
// player, the call controller (may be null) and the clock are borrowed and outlive
// the module and its actions. Created on the manager thread; the module and its
// actions then run on the action processor's thread. Bad arguments end an operation
// at once with INVALID_ARGUMENT; an unknown name with UNIMPLEMENTED.
#ifndef INTERNAL_VOCARI_ACTION_DEVICE_DEVICE_CONTROL_MODULE_H_
#define INTERNAL_VOCARI_ACTION_DEVICE_DEVICE_CONTROL_MODULE_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/action/action.h"

namespace base {
class Clock;
}  // namespace base

namespace vocari_client {

class AlarmSoundPlayer;
class AudioOutputManager;
class CommunicationManager;
class LibvocariRuntime;

namespace monitoring {
class EventPublisher;
}  // namespace monitoring

class DeviceControlModule : public ActionModule {
 public:
  // The publisher is made on |runtime|'s metrics manager. |clock| (the default wall
  // clock when null) is what "device.GET_DEVICE_TIME" reads.
  DeviceControlModule(LibvocariRuntime* runtime,
                      AudioOutputManager* audio_output_manager,
                      AlarmSoundPlayer* alarm_sound_player,
                      CommunicationManager* communication_manager,
                      const base::Clock* clock = nullptr);
  DeviceControlModule(const DeviceControlModule&) = delete;
  DeviceControlModule& operator=(const DeviceControlModule&) = delete;
  ~DeviceControlModule() override;

  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

 private:
  LibvocariRuntime* const runtime_;
  AudioOutputManager* const audio_output_manager_;
  AlarmSoundPlayer* const alarm_sound_player_;
  CommunicationManager* const communication_manager_;
  const base::Clock* const clock_;
  const std::unique_ptr<monitoring::EventPublisher> publisher_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_DEVICE_DEVICE_CONTROL_MODULE_H_
