// Runs posted tasks somewhere: the interface behind every place that work is handed to.
//
// Implementations are reference counted (hold them in scoped_refptr) and thread-safe:
// any thread may post. A post returns false when the runner no longer accepts tasks
// (for example, its thread has stopped); the task is then destroyed at once, on the
// posting thread, together with its bound arguments. A task that was accepted but is
// dropped at shutdown is destroyed on the runner's own thread.
//
// A delayed task runs no earlier than |delay| after the post. Whether tasks run in
// order depends on the subclass (SequencedTaskRunner promises it).
#ifndef BASE_TASK_TASK_RUNNER_H_
#define BASE_TASK_TASK_RUNNER_H_

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"

namespace base {

class TaskRunner : public RefCountedThreadSafe<TaskRunner> {
 public:
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  bool PostTask(const Location& from_here, OnceClosure task) {
    return PostDelayedTask(from_here, std::move(task), TimeDelta());
  }
  virtual bool PostDelayedTask(const Location& from_here, OnceClosure task,
                               TimeDelta delay) = 0;

  // True when called from the sequence (for single-thread runners: the thread) on
  // which this runner's tasks run.
  virtual bool RunsTasksInCurrentSequence() const = 0;

  // Runs |task| here, then posts |reply| back to the sequence that called this (which
  // must have a current task runner). The reply runs only after the task; if the task
  // is dropped, the reply is destroyed on the calling sequence without running.
  bool PostTaskAndReply(const Location& from_here, OnceClosure task, OnceClosure reply);

  // As PostTaskAndReply, handing the task's result to the reply.
  template <typename TaskReturnType, typename ReplyArgType>
  bool PostTaskAndReplyWithResult(const Location& from_here,
                                  OnceCallback<TaskReturnType()> task,
                                  OnceCallback<void(ReplyArgType)> reply) {
    static_assert(std::is_same_v<std::decay_t<ReplyArgType>, TaskReturnType>,
                  "the reply must take the task's result");
    // The reply owns the result slot; the task fills it before the reply is posted.
    auto result = std::make_unique<std::optional<TaskReturnType>>();
    std::optional<TaskReturnType>* slot = result.get();
    return PostTaskAndReply(
        from_here,
        BindOnce([](OnceCallback<TaskReturnType()> t, std::optional<TaskReturnType>* out) {
          out->emplace(std::move(t).Run());
        }, std::move(task), slot),
        BindOnce([](OnceCallback<void(ReplyArgType)> r,
                    std::unique_ptr<std::optional<TaskReturnType>> value) {
          std::move(r).Run(std::move(**value));
        }, std::move(reply), std::move(result)));
  }

 protected:
  friend class RefCountedThreadSafe<TaskRunner>;
  TaskRunner() = default;
  virtual ~TaskRunner() = default;
};

}  // namespace base

#endif  // BASE_TASK_TASK_RUNNER_H_
