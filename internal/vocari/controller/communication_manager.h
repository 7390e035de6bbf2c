// The host's call controller, reached through the host's communication entrypoint.
// The library only calls it: the call activity tells it when the call loses and
// regains the foreground, the built-in modules ask whether a call runs and end one.
// Borrowed from the host, which keeps it alive while the manager runs; called on the
// activity thread.
#ifndef INTERNAL_VOCARI_CONTROLLER_COMMUNICATION_MANAGER_H_
#define INTERNAL_VOCARI_CONTROLLER_COMMUNICATION_MANAGER_H_

namespace vocari_client {

class CommunicationManager {
 public:
  virtual ~CommunicationManager() = default;

  virtual bool HasOngoingCall() = 0;
  virtual void StopCall(int first, int second) = 0;
  // True while a higher-priority activity holds the foreground over the call.
  virtual void SetPaused(bool paused) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_COMMUNICATION_MANAGER_H_
