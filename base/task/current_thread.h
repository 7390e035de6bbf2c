// Access to the calling thread's IO message loop, for code that watches descriptors:
//
//   base::CurrentIOThread::Get()->WatchFileDescriptor(
//       fd, true, base::MessagePumpForIO::WATCH_READ, &read_controller_, this);
//
// Only on a thread that runs an IO loop (a Thread started with MessagePumpType::IO, or
// a test environment with an IO main thread); Get() CHECKs that. The returned value is
// a thin handle for immediate use, not to be kept.
#ifndef BASE_TASK_CURRENT_THREAD_H_
#define BASE_TASK_CURRENT_THREAD_H_

#include "base/message_loop/message_pump_for_io.h"

namespace base {

class CurrentIOThread {
 public:
  static bool IsSet();
  static CurrentIOThread Get();

  CurrentIOThread* operator->() { return this; }

  // See MessagePumpForIO::WatchFileDescriptor.
  bool WatchFileDescriptor(int fd, bool persistent, MessagePumpForIO::Mode mode,
                           MessagePumpForIO::FdWatchController* controller,
                           MessagePumpForIO::FdWatcher* watcher) {
    return pump_->WatchFileDescriptor(fd, persistent, mode, controller, watcher);
  }

 private:
  explicit CurrentIOThread(MessagePumpForIO* pump) : pump_(pump) {}
  MessagePumpForIO* pump_;
};

}  // namespace base

#endif  // BASE_TASK_CURRENT_THREAD_H_
