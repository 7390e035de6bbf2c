#include "base/message_loop/message_pump_for_io.h"

#include <event2/event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "base/logging.h"

namespace base {
namespace {

void ForwardLibeventLog(int severity, const char* message) {
  switch (severity) {
    case EVENT_LOG_ERR:
      LOG(ERROR) << "libevent: " << message;
      break;
    case EVENT_LOG_WARN:
      // Failed watches are reported to the caller, who logs them in context.
      VLOG(1) << "libevent: " << message;
      break;
    default:
      VLOG(2) << "libevent: " << message;
      break;
  }
}

void InitLibeventOnce() {
  static std::once_flag once;
  std::call_once(once, [] { event_set_log_callback(&ForwardLibeventLog); });
}

// libevent adds the wait to its clock in time_t arithmetic, which a wait of decades
// overflows where time_t has 32 bits (a timer then fires at once, and the loop
// spins). A wait is therefore capped at a day; the loop, woken early, simply waits
// again for what remains.
constexpr TimeDelta kLongestWait = TimeDelta::FromDays(1);

timeval ToTimeVal(TimeDelta delta) {
  const int64_t us = std::min(delta, kLongestWait).InMicroseconds();
  timeval tv;
  tv.tv_sec = static_cast<time_t>(us / kMicrosecondsPerSecond);
  tv.tv_usec = static_cast<suseconds_t>(us % kMicrosecondsPerSecond);
  return tv;
}

}  // namespace

MessagePumpForIO::FdWatchController::FdWatchController(const Location& from_here)
    : created_from_(from_here) {}

MessagePumpForIO::FdWatchController::~FdWatchController() {
  StopWatchingFileDescriptor();
  if (was_destroyed_) *was_destroyed_ = true;
}

bool MessagePumpForIO::FdWatchController::StopWatchingFileDescriptor() {
  ReleaseEvent();
  return true;
}

void MessagePumpForIO::FdWatchController::ReleaseEvent() {
  if (event_) {
    event_free(event_);  // Also removes it from the loop.
    event_ = nullptr;
  }
  if (pump_) {
    pump_->controllers_.erase(this);
    pump_ = nullptr;
  }
  watcher_ = nullptr;
  fd_ = -1;
  mode_ = 0;
}

// static
void MessagePumpForIO::FdWatchController::OnLibeventNotification(int fd, short flags,
                                                                 void* context) {
  auto* controller = static_cast<FdWatchController*>(context);
  FdWatcher* watcher = controller->watcher_;
  if (!watcher) return;
  if (!controller->persistent_) {
    // A one-shot watch is over once it fires; the watcher may start a new one.
    controller->ReleaseEvent();
  }
  bool destroyed = false;
  controller->was_destroyed_ = &destroyed;
  if (flags & EV_WRITE) watcher->OnFileCanWriteWithoutBlocking(fd);
  if (destroyed) return;
  // A persistent watch stopped by the write notification delivers nothing more.
  const bool still_wanted = !controller->persistent_ || controller->watcher_ == watcher;
  if ((flags & EV_READ) && still_wanted) watcher->OnFileCanReadWithoutBlocking(fd);
  if (destroyed) return;
  controller->was_destroyed_ = nullptr;
}

MessagePumpForIO::MessagePumpForIO(int wakeup_fd) {
  InitLibeventOnce();
  event_config* config = event_config_new();
  CHECK(config) << "event_config_new failed";
  // Each base is used by one thread only.
  event_config_set_flag(config, EVENT_BASE_FLAG_NOLOCK);
  base_ = event_base_new_with_config(config);
  event_config_free(config);
  CHECK(base_) << "event_base_new failed";
  wakeup_event_ = event_new(base_, wakeup_fd, EV_READ | EV_PERSIST, &OnWakeup, nullptr);
  CHECK(wakeup_event_);
  CHECK_EQ(event_add(wakeup_event_, nullptr), 0) << "cannot watch the wake-up descriptor";
  timer_event_ = evtimer_new(base_, &OnTimer, nullptr);
  CHECK(timer_event_);
}

MessagePumpForIO::~MessagePumpForIO() {
  // Controllers may outlive the pump; end their watches while the base still exists.
  while (!controllers_.empty()) (*controllers_.begin())->ReleaseEvent();
  event_free(timer_event_);
  event_free(wakeup_event_);
  event_base_free(base_);
}

bool MessagePumpForIO::WatchFileDescriptor(int fd, bool persistent, Mode mode,
                                           FdWatchController* controller,
                                           FdWatcher* watcher) {
  CHECK_GE(fd, 0);
  CHECK(controller);
  CHECK(watcher);
  CHECK(mode & WATCH_READ_WRITE);
  int combined_mode = mode;
  if (controller->event_) {
    CHECK_EQ(controller->fd_, fd) << "one controller watches one descriptor";
    CHECK_EQ(controller->persistent_, persistent) << "cannot mix persistent and one-shot watches";
    combined_mode |= controller->mode_;
    controller->ReleaseEvent();
  } else if (controller->pump_) {
    controller->ReleaseEvent();
  }

  short flags = 0;
  if (combined_mode & WATCH_READ) flags |= EV_READ;
  if (combined_mode & WATCH_WRITE) flags |= EV_WRITE;
  if (persistent) flags |= EV_PERSIST;

  struct event* ev = event_new(base_, fd, flags, &FdWatchController::OnLibeventNotification,
                               controller);
  if (!ev) {
    errno = ENOMEM;
    return false;
  }
  if (event_add(ev, nullptr) != 0) {
    const int saved_errno = errno;
    event_free(ev);
    errno = saved_errno;
    return false;
  }
  controller->event_ = ev;
  controller->pump_ = this;
  controller->watcher_ = watcher;
  controller->fd_ = fd;
  controller->mode_ = combined_mode;
  controller->persistent_ = persistent;
  controllers_.insert(controller);
  return true;
}

void MessagePumpForIO::Poll() {
  event_base_loop(base_, EVLOOP_NONBLOCK);
}

void MessagePumpForIO::WaitForWork(TimeTicks deadline) {
  bool timer_armed = false;
  if (!deadline.is_max()) {
    const TimeDelta delay = deadline - TimeTicks::Now();
    if (!delay.is_positive()) {
      Poll();
      return;
    }
    const timeval tv = ToTimeVal(delay);
    evtimer_add(timer_event_, &tv);
    timer_armed = true;
  }
  event_base_loop(base_, EVLOOP_ONCE);
  if (timer_armed) evtimer_del(timer_event_);
}

// static
void MessagePumpForIO::OnWakeup(int fd, short flags, void* context) {
  uint64_t count;
  // Non-blocking eventfd: one read resets the counter; EAGAIN means already drained.
  while (read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

// static
void MessagePumpForIO::OnTimer(int fd, short flags, void* context) {}

}  // namespace base
