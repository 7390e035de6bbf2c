// The event source under every message loop: waits on libevent for file-descriptor
// readiness, the loop's wake-up descriptor and the next timer, and dispatches
// readiness to watchers. Only IO loops offer WatchFileDescriptor to their users
// (through CurrentIOThread).
//
// Thread rules: a pump, its watch controllers and its watchers live on the loop's
// thread; every method below and every watcher call happens there. Waking a sleeping
// loop from another thread goes through the wake-up descriptor that the loop's task
// queue owns, never through the pump.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_FOR_IO_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_FOR_IO_H_

#include <unordered_set>

#include "base/location.h"
#include "base/time/time.h"

struct event;
struct event_base;

namespace base {

class MessagePumpForIO {
 public:
  // Receives readiness of a watched descriptor. It may stop the watch, start another,
  // or destroy its controller from inside these calls.
  class FdWatcher {
   public:
    virtual void OnFileCanReadWithoutBlocking(int fd) = 0;
    virtual void OnFileCanWriteWithoutBlocking(int fd) = 0;

   protected:
    virtual ~FdWatcher() = default;
  };

  enum Mode {
    WATCH_READ = 1 << 0,
    WATCH_WRITE = 1 << 1,
    WATCH_READ_WRITE = WATCH_READ | WATCH_WRITE,
  };

  // One watch on one descriptor. Owned by the watching object; destroying it (or
  // StopWatchingFileDescriptor) ends the watch. Outliving the pump is allowed: the
  // watch simply ends with the pump.
  class FdWatchController {
   public:
    explicit FdWatchController(const Location& from_here);
    FdWatchController(const FdWatchController&) = delete;
    FdWatchController& operator=(const FdWatchController&) = delete;
    ~FdWatchController();

    // Ends the watch; true also when nothing was watched.
    bool StopWatchingFileDescriptor();
    bool is_watching() const { return event_ != nullptr; }
    const Location& created_from_location() const { return created_from_; }

   private:
    friend class MessagePumpForIO;
    static void OnLibeventNotification(int fd, short flags, void* context);
    void ReleaseEvent();

    const Location created_from_;
    struct event* event_ = nullptr;
    MessagePumpForIO* pump_ = nullptr;
    FdWatcher* watcher_ = nullptr;
    int fd_ = -1;
    int mode_ = 0;
    bool persistent_ = false;
    // Set while a notification runs, so it can tell whether the watcher deleted us.
    bool* was_destroyed_ = nullptr;
  };

  // |wakeup_fd| is a readable-when-woken descriptor (an eventfd) owned by the caller;
  // the pump drains it whenever it becomes readable.
  explicit MessagePumpForIO(int wakeup_fd);
  MessagePumpForIO(const MessagePumpForIO&) = delete;
  MessagePumpForIO& operator=(const MessagePumpForIO&) = delete;
  ~MessagePumpForIO();

  // Watches |fd| for |mode| with |controller|, calling |watcher| on readiness.
  // |persistent| keeps the watch after each notification; otherwise it ends after the
  // first one. Calling again with the same controller and descriptor adds the new mode
  // to the watch. Returns false (errno set) when the descriptor cannot be watched.
  bool WatchFileDescriptor(int fd, bool persistent, Mode mode, FdWatchController* controller,
                           FdWatcher* watcher);

  // Dispatches whatever is ready now, without blocking.
  void Poll();
  // Blocks until a watched descriptor is ready, the wake-up descriptor is signaled, or
  // |deadline| passes (TimeTicks::Max(): no deadline); dispatches what became ready.
  void WaitForWork(TimeTicks deadline);

 private:
  static void OnWakeup(int fd, short flags, void* context);
  static void OnTimer(int fd, short flags, void* context);

  struct event_base* base_ = nullptr;
  struct event* wakeup_event_ = nullptr;
  struct event* timer_event_ = nullptr;
  std::unordered_set<FdWatchController*> controllers_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_FOR_IO_H_
