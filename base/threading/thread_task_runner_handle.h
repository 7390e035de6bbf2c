// "The current thread's task runner".
//
// A message loop installs a ThreadTaskRunnerHandle on its thread for as long as it
// exists; code running there finds the runner with ThreadTaskRunnerHandle::Get() (also
// reachable as SingleThreadTaskRunner::GetCurrentDefault()). The same runner is also
// the current SequencedTaskRunnerHandle. Handles nest: a newer handle on the same
// thread (for example a test's mock-time runner) hides the older one until it goes.
// Each handle lives on the thread that made it and must be destroyed there, in
// reverse order of creation.
#ifndef BASE_THREADING_THREAD_TASK_RUNNER_HANDLE_H_
#define BASE_THREADING_THREAD_TASK_RUNNER_HANDLE_H_

#include "base/memory/ref_counted.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/sequenced_task_runner_handle.h"

namespace base {

class ThreadTaskRunnerHandle {
 public:
  explicit ThreadTaskRunnerHandle(scoped_refptr<SingleThreadTaskRunner> task_runner);
  ThreadTaskRunnerHandle(const ThreadTaskRunnerHandle&) = delete;
  ThreadTaskRunnerHandle& operator=(const ThreadTaskRunnerHandle&) = delete;
  ~ThreadTaskRunnerHandle();

  // CHECKs that the current thread has a runner.
  static const scoped_refptr<SingleThreadTaskRunner>& Get();
  static bool IsSet();

 private:
  scoped_refptr<SingleThreadTaskRunner> task_runner_;
  SequencedTaskRunnerHandle sequenced_handle_;
  ThreadTaskRunnerHandle* previous_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_TASK_RUNNER_HANDLE_H_
