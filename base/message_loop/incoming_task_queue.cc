/*
 * Hands tasks from posting threads to the loop's thread, and decides under one mutex when a post
 * must write the eventfd. The loop calls PrepareToSleep, blocks, then calls DidWake; between the
 * two, the first accepted post writes the descriptor and later ones find wakeup_written_ set.
 * Posts to a loop that is awake make no system call.
 */
#include "base/message_loop/incoming_task_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/logging.h"

namespace base {

IncomingTaskQueue::IncomingTaskQueue() : wakeup_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  PCHECK(wakeup_fd_ >= 0) << "eventfd";
}

IncomingTaskQueue::~IncomingTaskQueue() {
  close(wakeup_fd_);
}

bool IncomingTaskQueue::AddToIncomingQueue(const Location& from_here, OnceClosure&& task,
                                           TimeDelta delay) {
  DCHECK(task) << "posting a null task from " << from_here.ToString();
  // A zero or negative delay gives a null run time, which marks the task as immediate.
  const TimeTicks run_time = delay.is_positive() ? TimeTicks::Now() + delay : TimeTicks();
  bool wake_loop = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!accepting_) return false;
    queue_.emplace_back(from_here, std::move(task), run_time, next_sequence_num_++);
    if (loop_sleeping_ && !wakeup_written_) {
      wakeup_written_ = true;
      wake_loop = true;
    }
  }
  if (wake_loop) {
    const uint64_t one = 1;
    // EAGAIN only when the counter is saturated, i.e. a wake-up is pending anyway.
    while (write(wakeup_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }
  return true;
}

void IncomingTaskQueue::TakeAll(std::vector<PendingTask>* out) {
  DCHECK(out->empty());
  std::lock_guard<std::mutex> hold(lock_);
  out->swap(queue_);
}

bool IncomingTaskQueue::PrepareToSleep() {
  std::lock_guard<std::mutex> hold(lock_);
  // Checked under the same lock hold that sets loop_sleeping_: a post lands either before, and is
  // seen here, or after, and writes the descriptor. Split in two, a post could slip between and
  // leave the loop asleep.
  if (!queue_.empty()) return false;
  loop_sleeping_ = true;
  return true;
}

void IncomingTaskQueue::DidWake() {
  std::lock_guard<std::mutex> hold(lock_);
  loop_sleeping_ = false;
  wakeup_written_ = false;
}

void IncomingTaskQueue::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  accepting_ = false;
}

}  // namespace base
