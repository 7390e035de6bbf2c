// How a ringing activity tells the alarm/timer manager that an alarm or timer started
// and stopped ringing. Implemented by the alarm/timer manager; the ringing activity
// holds it through a weak pointer and posts each call to its own thread, so a call
// made after the manager is gone does nothing. The manager moves the work under its
// own lock; nothing is returned and no failure reaches the caller.
#ifndef INTERNAL_VOCARI_CONTROLLER_FIRING_EVENT_OBSERVER_H_
#define INTERNAL_VOCARI_CONTROLLER_FIRING_EVENT_OBSERVER_H_

#include "internal/vocari/scheduler/time_event.h"

namespace vocari_client {

class FiringEventObserver {
 public:
  // |event| (a copy) started ringing.
  virtual void OnFiringEventStarted(TimeEvent event) = 0;
  // Whatever rang has stopped.
  virtual void OnFiringEventStopped() = 0;
  virtual ~FiringEventObserver() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_FIRING_EVENT_OBSERVER_H_
