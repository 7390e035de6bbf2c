// A task runner that runs its tasks one at a time, in order: tasks posted without delay
// run in posting order; delayed tasks run in order of their due time, ties in posting
// order. Thread-safe, reference counted.
#ifndef BASE_TASK_SEQUENCED_TASK_RUNNER_H_
#define BASE_TASK_SEQUENCED_TASK_RUNNER_H_

#include <memory>
#include <utility>

#include "base/task/task_runner.h"

namespace base {

class SequencedTaskRunner : public TaskRunner {
 public:
  // A non-nestable task never runs inside a nested loop. No loop of this library
  // nests, so by default these post as ordinary tasks.
  bool PostNonNestableTask(const Location& from_here, OnceClosure task) {
    return PostNonNestableDelayedTask(from_here, std::move(task), TimeDelta());
  }
  virtual bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                          TimeDelta delay) {
    return PostDelayedTask(from_here, std::move(task), delay);
  }

  // Deletes |object| on this runner's sequence. The posted task owns the object: if the
  // runner refuses the task or drops it at shutdown, the object is deleted with the
  // task (on the posting thread or on the runner's thread respectively).
  template <class T>
  bool DeleteSoon(const Location& from_here, const T* object) {
    return DeleteSoon(from_here, std::unique_ptr<const T>(object));
  }
  template <class T, class D>
  bool DeleteSoon(const Location& from_here, std::unique_ptr<T, D> object) {
    if (!object) return false;
    return PostNonNestableTask(from_here,
                               BindOnce([](std::unique_ptr<T, D>) {}, std::move(object)));
  }

  // The current sequence's runner; CHECKs that there is one (see HasCurrentDefault).
  static const scoped_refptr<SequencedTaskRunner>& GetCurrentDefault();
  static bool HasCurrentDefault();

 protected:
  SequencedTaskRunner() = default;
  ~SequencedTaskRunner() override = default;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCED_TASK_RUNNER_H_
