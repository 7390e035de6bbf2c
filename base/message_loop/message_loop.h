// A thread's task loop: runs the tasks posted to its task runner, its delayed tasks
// when due, and (IO type) file-descriptor notifications, sleeping in libevent when
// there is nothing to do. One wake-up descriptor wakes it; it never polls busily.
//
// Order: tasks posted without delay run in posting order; delayed tasks run when due,
// in order of due time, ties in posting order.
//
// Thread rules: created, run and destroyed on one thread, which it binds to: while it
// exists it is that thread's current loop, and its runner is the thread's
// ThreadTaskRunnerHandle. The runner is thread-safe and may outlive the loop; once the
// loop is destroyed, posts are refused (return false). Destruction destroys every task
// still pending, on this thread. Loops do not nest.
//
// Threads own their loop (base/threading/thread.h); tests use the helpers in base/test.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_LOOP_H_
#define BASE_MESSAGE_LOOP_MESSAGE_LOOP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/message_loop/message_pump_type.h"
#include "base/message_loop/pending_task.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/time.h"

namespace base {

class IncomingTaskQueue;
class MessagePumpForIO;
class ThreadTaskRunnerHandle;

class MessageLoop {
 public:
  // How one Run() ends. Set from the loop's own thread (tasks, watchers).
  struct RunState {
    bool quit = false;
    bool quit_when_idle = false;
    // Checked after every task and notification; the run ends once it returns true.
    std::function<bool()> until;
    // The run ends at this time (real monotonic time) if nothing else ended it.
    TimeTicks deadline = TimeTicks::Max();
    bool deadline_reached = false;

    bool ShouldStop() const { return quit || (until && until()); }
  };

  explicit MessageLoop(MessagePumpType type = MessagePumpType::DEFAULT);
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;
  ~MessageLoop();

  // The loop of the calling thread, or null.
  static MessageLoop* current();

  MessagePumpType type() const { return type_; }
  const scoped_refptr<SingleThreadTaskRunner>& task_runner() const { return task_runner_; }
  // Descriptor watching; only IO loops hand it out (see CurrentIOThread).
  MessagePumpForIO* io_pump() { return type_ == MessagePumpType::IO ? pump_.get() : nullptr; }

  // Runs until |state| says stop. Not re-entrant.
  void Run(RunState* state);
  // Ends the current run: at once (Quit) or once nothing is left to do now
  // (QuitWhenIdle; delayed tasks that are not due do not count). No-op when not running.
  void Quit();
  void QuitWhenIdle();

 private:
  bool DoWork(RunState* state);
  void ReloadWorkQueue();
  void RunTask(PendingTask* pending_task);
  TimeTicks NextDelayedRunTime();
  void SweepCancelledDelayedTasks();
  void DeletePendingTasks();

  const MessagePumpType type_;
  scoped_refptr<IncomingTaskQueue> incoming_;
  std::unique_ptr<MessagePumpForIO> pump_;
  scoped_refptr<SingleThreadTaskRunner> task_runner_;
  std::unique_ptr<ThreadTaskRunnerHandle> handle_;

  // Loop-thread only.
  std::vector<PendingTask> work_queue_;
  size_t work_index_ = 0;
  std::vector<PendingTask> delayed_heap_;  // Min-heap by PendingTask::RunsAfter.
  size_t sweep_threshold_;
  RunState* run_state_ = nullptr;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_LOOP_H_
