// The thread-safe entry of a message loop: tasks posted from any thread wait here
// until the loop's thread takes them in a batch. Owns the loop's wake-up descriptor
// (an eventfd), which is written when a task arrives in an empty queue, so a sleeping
// loop wakes once per batch rather than once per task.
//
// Shared (reference counted) by the loop and its task runners, so a runner that
// outlives its loop still has a valid queue, which then refuses tasks (Close()).
// Internal to MessageLoop.
#ifndef BASE_MESSAGE_LOOP_INCOMING_TASK_QUEUE_H_
#define BASE_MESSAGE_LOOP_INCOMING_TASK_QUEUE_H_

#include <mutex>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/message_loop/pending_task.h"

namespace base {

class IncomingTaskQueue : public RefCountedThreadSafe<IncomingTaskQueue> {
 public:
  IncomingTaskQueue();
  IncomingTaskQueue(const IncomingTaskQueue&) = delete;
  IncomingTaskQueue& operator=(const IncomingTaskQueue&) = delete;

  // Any thread. False once closed; the task is then destroyed by the caller.
  bool AddToIncomingQueue(const Location& from_here, OnceClosure&& task, TimeDelta delay);

  // Loop thread: swaps everything queued into |out| (which must be empty).
  void TakeAll(std::vector<PendingTask>* out);
  // From now on every post is refused.
  void Close();
  // Loop thread, before blocking: false (do not sleep) when tasks are waiting;
  // otherwise the next post will write the wake-up descriptor.
  bool PrepareToSleep();
  // Loop thread, after blocking.
  void DidWake();

  int wakeup_fd() const { return wakeup_fd_; }

 private:
  friend class RefCountedThreadSafe<IncomingTaskQueue>;
  ~IncomingTaskQueue();

  const int wakeup_fd_;
  std::mutex lock_;
  std::vector<PendingTask> queue_;
  uint64_t next_sequence_num_ = 0;
  bool accepting_ = true;
  bool loop_sleeping_ = false;
  bool wakeup_written_ = false;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_INCOMING_TASK_QUEUE_H_
