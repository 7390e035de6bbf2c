// "The current sequence's task runner": set for the lifetime of a handle on the
// thread that runs the sequence's tasks. See thread_task_runner_handle.h; the same
// nesting and lifetime rules apply.
#ifndef BASE_THREADING_SEQUENCED_TASK_RUNNER_HANDLE_H_
#define BASE_THREADING_SEQUENCED_TASK_RUNNER_HANDLE_H_

#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

class SequencedTaskRunnerHandle {
 public:
  explicit SequencedTaskRunnerHandle(scoped_refptr<SequencedTaskRunner> task_runner);
  SequencedTaskRunnerHandle(const SequencedTaskRunnerHandle&) = delete;
  SequencedTaskRunnerHandle& operator=(const SequencedTaskRunnerHandle&) = delete;
  ~SequencedTaskRunnerHandle();

  // CHECKs that the current sequence has a runner.
  static const scoped_refptr<SequencedTaskRunner>& Get();
  static bool IsSet();

 private:
  scoped_refptr<SequencedTaskRunner> task_runner_;
  SequencedTaskRunnerHandle* previous_;
};

}  // namespace base

#endif  // BASE_THREADING_SEQUENCED_TASK_RUNNER_HANDLE_H_
