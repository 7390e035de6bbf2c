// Told by the ringing activities when an alarm or timer starts and stops ringing;
// the alarm/timer manager implements it to show the ringing event to the host.
// Calls come from tasks the activities post; the implementation locks what it reads
// and re-posts its listener calls. Holders keep a weak pointer to it.
#ifndef INTERNAL_VOCARI_CONTROLLER_FIRING_EVENT_OBSERVER_H_
#define INTERNAL_VOCARI_CONTROLLER_FIRING_EVENT_OBSERVER_H_

namespace vocari_client {

class TimeEvent;

class FiringEventObserver {
 public:
  // |event| rings now; it replaces whatever rang before.
  virtual void OnFiringEventStarted(const TimeEvent& event) = 0;
  // The ringing stopped (also when nothing was known to ring).
  virtual void OnFiringEventStopped() = 0;

  virtual ~FiringEventObserver() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_FIRING_EVENT_OBSERVER_H_
