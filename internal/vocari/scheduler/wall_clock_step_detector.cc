/*
 * Runs one watching thread over two descriptors: the first signals a step, the second, an eventfd,
 * tells the thread to end. The factories build the object, then start the thread, and return the
 * detector only if that worked; otherwise its destructor releases what was opened. The destructor
 * signals, joins and then closes, in that order.
 */
#include "internal/vocari/scheduler/wall_clock_step_detector.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "base/logging.h"

namespace vocari_client {

namespace {

// Far enough ahead never to expire while the device runs; only a set of the wall
// clock makes the descriptor readable.
bool ArmCancelOnSet(int timer_fd) {
  struct itimerspec spec = {};
  spec.it_value.tv_sec = static_cast<time_t>(INT32_MAX);
  // Cancel-on-set takes effect only for an absolute timer on a realtime clock, so both flags are
  // needed together.
  return timerfd_settime(timer_fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec,
                         nullptr) == 0;
}

}  // namespace

// static
std::unique_ptr<WallClockStepDetector> WallClockStepDetector::Create(Callback on_step) {
  const int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0 || !ArmCancelOnSet(fd)) {
    // Logged before close(), which may overwrite errno.
    LOG(ERROR) << "Wall clock steps go unnoticed: timerfd: " << strerror(errno);
    if (fd >= 0)
      close(fd);
    return nullptr;
  }
  std::unique_ptr<WallClockStepDetector> detector(
      new WallClockStepDetector(fd, /*is_timer=*/true, std::move(on_step)));
  if (!detector->Start())
    return nullptr;
  return detector;
}

// static
std::unique_ptr<WallClockStepDetector> WallClockStepDetector::CreateForDescriptor(
    int fd, Callback on_step) {
  std::unique_ptr<WallClockStepDetector> detector(
      new WallClockStepDetector(fd, /*is_timer=*/false, std::move(on_step)));
  if (!detector->Start())
    return nullptr;
  return detector;
}

WallClockStepDetector::WallClockStepDetector(int fd, bool is_timer, Callback on_step)
    : fd_(fd), is_timer_(is_timer), on_step_(std::move(on_step)) {}

// On failure started_ stays false, so the destructor skips the join and still closes fd_, also one
// passed in by the caller.
bool WallClockStepDetector::Start() {
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ < 0 || !base::PlatformThread::Create(0, this, &thread_)) {
    LOG(ERROR) << "Wall clock steps go unnoticed: no watching thread";
    return false;
  }
  started_ = true;
  return true;
}

WallClockStepDetector::~WallClockStepDetector() {
  if (started_) {
    const uint64_t one = 1;
    // The thread polls this descriptor too; a write ends its loop.
    ssize_t written = write(stop_fd_, &one, sizeof(one));
    (void)written;
    base::PlatformThread::Join(thread_);
  }
  // Closed only after the join, because the thread polls both descriptors until it ends. stop_fd_
  // is still -1 if eventfd() failed.
  if (stop_fd_ >= 0)
    close(stop_fd_);
  close(fd_);
}

void WallClockStepDetector::ThreadMain() {
  base::PlatformThread::SetName("ClockStepWatch");
  for (;;) {
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      LOG(ERROR) << "Wall clock steps go unnoticed: poll: " << strerror(errno);
      return;
    }
    // Checked before the step, so when both descriptors are ready the thread ends without another
    // callback.
    if (fds[1].revents & POLLIN)
      return;
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP)))
      continue;
    // A cancelled timerfd reads ECANCELED once; anything else is drained the same way.
    uint64_t buffer;
    // Reads until nothing is left, so |fd_| has to be non-blocking; otherwise the read after the
    // last data would hang the thread.
    while (read(fd_, &buffer, sizeof(buffer)) > 0) {
    }
    // Armed before the callback runs, so that a step during the callback wakes the next poll.
    if (is_timer_ && !ArmCancelOnSet(fd_)) {
      LOG(ERROR) << "Wall clock steps go unnoticed: timerfd: " << strerror(errno);
      // The step that woke the thread is still reported before the watch ends.
      on_step_();
      return;
    }
    on_step_();
  }
}

}  // namespace vocari_client
