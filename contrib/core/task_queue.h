// A queue of tasks served one at a time, in posting order, by a `Thread` it is given.
//
// The owner thread is borrowed and must outlive the queue; the queue starts it and
// joins it. `Post` may be called from any thread. Destroying the queue runs every
// task posted before the destructor started, then ends the owner thread; tasks
// posted after that point are destroyed without running.
#ifndef CONTRIB_CORE_TASK_QUEUE_H_
#define CONTRIB_CORE_TASK_QUEUE_H_

#include <deque>
#include <memory>

#include "contrib/core/mutex.h"
#include "contrib/core/thread.h"

namespace vocari {
namespace core {

class TaskQueue {
 public:
  // One unit of work. Run on the owner thread, then destroyed there.
  class Task {
   public:
    virtual ~Task() = default;
    virtual void Run() = 0;
  };

  // |owner_thread| must be non-null and not yet started.
  explicit TaskQueue(Thread* owner_thread);
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
  ~TaskQueue();

  void Post(std::unique_ptr<Task> task);

 private:
  class StopTask;

  // Runs one task; false ends the owner thread.
  bool RunNext();

  bool stop_ = false;  // Only touched on the owner thread.
  Thread* const owner_thread_;
  Mutex mutex_;
  std::deque<std::unique_ptr<Task>> tasks_;
  CondVar cond_{&mutex_};
};

}  // namespace core
}  // namespace vocari

#endif  // CONTRIB_CORE_TASK_QUEUE_H_
