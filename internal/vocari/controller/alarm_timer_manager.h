// The host's window on alarms and timers: lists them, creates alarms and timers,
// snoozes the ringing alarm, pauses, resumes and extends timers, removes any of them,
// stops the ringing and registers listeners. Obtained through the manager-internal
// interface after start-up; owned by the manager controller.
//
// Any thread may call. No operation reports a failure to its caller: a refused
// request becomes a log line, a failed dispatch a later log line, and what the
// getters return changes only when the scheduler has carried a request out.
// Listeners carry no data: they read the new state through the getters.
#ifndef INTERNAL_VOCARI_CONTROLLER_ALARM_TIMER_MANAGER_H_
#define INTERNAL_VOCARI_CONTROLLER_ALARM_TIMER_MANAGER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "internal/vocari/config/alarm_timer_state.h"
#include "internal/vocari/config/time_of_day.h"

namespace vocari_client {

// Value names scoped by their type; the values are plain int32 (the records store
// int32 fields).
struct AlarmTimerEventType {
  enum : int32_t { NONE = 0, ALARM = 1, TIMER = 2 };
};

struct AlarmState {
  enum : int32_t { NONE = 0, SCHEDULED = 1, SNOOZED = 2, FIRED = 3 };
};

struct TimerState {
  enum : int32_t { NONE = 0, RUNNING = 1, PAUSED = 2, FIRED = 3 };
};

struct Weekday {
  enum : int32_t {
    MONDAY = 0,
    TUESDAY = 1,
    WEDNESDAY = 2,
    THURSDAY = 3,
    FRIDAY = 4,
    SATURDAY = 5,
    SUNDAY = 6,
  };
};

// The alarm part of an event record is the host record of the manager delegate:
// alarm_id (event id), state (AlarmState), recurrence_days (Weekday values),
// fire_time (Unix milliseconds) and label.
using AlarmEventInfo = AlarmTimerState;

struct TimerEventInfo {
  int64_t timer_id = 0;  // The event id.
  int32_t state = TimerState::NONE;
  int64_t fire_time = 0;  // Unix milliseconds.
  int64_t original_duration_ms = 0;
  int64_t remaining_duration_ms = 0;
  std::string label;
};

// The empty event: type NONE, every number 0, every list and label empty.
struct AlarmTimerEvent {
  int32_t type = AlarmTimerEventType::NONE;
  AlarmEventInfo alarm;  // Meaningful when type is ALARM.
  TimerEventInfo timer;  // Meaningful when type is TIMER.
};

// A host callback. Moved, never copied (moving clears the source). Notifying calls
// |run| with |context| when |run| is set; destruction calls |release| with
// |context| when |context| is set.
struct AlarmTimerListener {
  AlarmTimerListener() = default;
  AlarmTimerListener(void* context, void (*run)(void*), void (*release)(void*))
      : context(context), run(run), release(release) {}
  AlarmTimerListener(AlarmTimerListener&& other) noexcept
      : context(other.context), run(other.run), release(other.release) {
    other.Clear();
  }
  AlarmTimerListener& operator=(AlarmTimerListener&& other) noexcept {
    if (this != &other) {
      Release();
      context = other.context;
      run = other.run;
      release = other.release;
      other.Clear();
    }
    return *this;
  }
  AlarmTimerListener(const AlarmTimerListener&) = delete;
  AlarmTimerListener& operator=(const AlarmTimerListener&) = delete;
  ~AlarmTimerListener() { Release(); }

  void Notify() const {
    if (run)
      run(context);
  }

  void* context = nullptr;
  void (*run)(void*) = nullptr;
  void (*release)(void*) = nullptr;

 private:
  void Release() {
    if (context && release)
      release(context);
    Clear();
  }
  void Clear() {
    context = nullptr;
    run = nullptr;
    release = nullptr;
  }
};

class AlarmTimerManager {
 public:
  // The visible alarms and timers; a ringing one comes first as its ringing record.
  virtual std::vector<AlarmTimerEvent> GetAllEvents() = 0;
  // The earliest active alarm or timer, or the empty event.
  virtual AlarmTimerEvent GetNextEvent() = 0;
  // The ringing record, or the empty event.
  virtual AlarmTimerEvent GetRingingEvent() = 0;
  virtual void RemoveEvent(int64_t event_id) = 0;
  // False when nothing rang.
  virtual bool StopRingingEvent() = 0;
  virtual void CreateAlarm(const TimeOfDay& time_of_day, const Date& date,
                           const std::string& label) = 0;
  virtual void SnoozeAlarm(int64_t event_id, int32_t snooze_seconds) = 0;
  virtual void CreateTimer(int32_t duration_seconds, const std::string& label) = 0;
  virtual void PauseTimer(int64_t event_id) = 0;
  virtual void ResumeTimer(int64_t event_id) = 0;
  virtual void AddTimeToTimer(int64_t event_id, int32_t seconds) = 0;
  // Told after the event list changed.
  virtual void RegisterEventListener(AlarmTimerListener listener) = 0;
  // Told after ringing started or stopped.
  virtual void RegisterRingingStateListener(AlarmTimerListener listener) = 0;

  virtual ~AlarmTimerManager() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_ALARM_TIMER_MANAGER_H_
