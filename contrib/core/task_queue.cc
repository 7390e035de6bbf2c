/*
 * Posters append under the mutex and signal; the owner thread calls RunNext repeatedly, taking one
 * task per call. Shutdown is itself a queued task, so it takes effect only after everything ahead
 * of it has run.
 */
#include "contrib/core/task_queue.h"

#include <utility>

#include "contrib/core/logging.h"

namespace vocari {
namespace core {

class TaskQueue::StopTask : public Task {
 public:
  explicit StopTask(TaskQueue* queue) : queue_(queue) {}
  void Run() override { queue_->stop_ = true; }

 private:
  TaskQueue* const queue_;
};

TaskQueue::TaskQueue(Thread* owner_thread) : owner_thread_(owner_thread) {
  CORE_CHECK(owner_thread_);
  owner_thread_->Start([this] { return RunNext(); });
}

TaskQueue::~TaskQueue() {
  Post(std::make_unique<StopTask>(this));
  owner_thread_->Join();
}

void TaskQueue::Post(std::unique_ptr<Task> task) {
  MutexLock lock(&mutex_);
  tasks_.push_back(std::move(task));
  cond_.Signal();
}

bool TaskQueue::RunNext() {
  std::unique_ptr<Task> task;
  {
    MutexLock lock(&mutex_);
    while (tasks_.empty()) {
      if (stop_) return false;
      cond_.Wait();
    }
    // Tasks still queued behind the stop are left for the deque's destructor.
    if (stop_) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  // Run outside the lock, so a task can itself call Post on the non-recursive mutex.
  task->Run();
  return true;
}

}  // namespace core
}  // namespace vocari
