// The kinds of message loop a thread can run.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_

namespace base {

enum class MessagePumpType {
  DEFAULT,  // Tasks and timers only.
  IO,       // Tasks, timers and file-descriptor watching (CurrentIOThread).
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_
