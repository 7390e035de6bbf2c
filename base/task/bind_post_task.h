// BindPostTask(runner, callback): a callback of the same signature that, run on any
// thread, posts |callback| with the given arguments to |runner| instead of running it
// there and then. Used to send replies back to the caller's runner:
//
//   worker_->DoWork(base::BindPostTaskToCurrentDefault(
//       base::BindOnce(&Client::OnDone, weak_factory_.GetWeakPtr())));
//
// Only callbacks that return void can be wrapped (the result cannot come back).
// Arguments are copied or moved into the posted task. If the wrapper is destroyed
// without running, the wrapped callback is sent to |runner| to be destroyed there, since
// its bound arguments belong to that sequence (destroyed where it is if the runner
// refuses). If |runner| refuses the posted task, the call is dropped.
#ifndef BASE_TASK_BIND_POST_TASK_H_
#define BASE_TASK_BIND_POST_TASK_H_

#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/task_runner.h"

namespace base {
namespace internal {

template <typename CallbackType>
class BindPostTaskTrampoline {
 public:
  BindPostTaskTrampoline(scoped_refptr<TaskRunner> task_runner, const Location& location,
                         CallbackType callback)
      : task_runner_(std::move(task_runner)), location_(location), callback_(std::move(callback)) {
    CHECK(task_runner_);
    CHECK(callback_);
  }
  BindPostTaskTrampoline(const BindPostTaskTrampoline&) = delete;
  BindPostTaskTrampoline& operator=(const BindPostTaskTrampoline&) = delete;

  ~BindPostTaskTrampoline() {
    if (callback_ && !task_runner_->RunsTasksInCurrentSequence()) {
      task_runner_->PostTask(location_, BindOnce([](CallbackType) {}, std::move(callback_)));
    }
  }

  template <typename... Args>
  void RunOnce(Args... args) {
    task_runner_->PostTask(location_,
                           BindOnce(std::move(callback_), std::forward<Args>(args)...));
  }

  template <typename... Args>
  void RunRepeating(Args... args) {
    task_runner_->PostTask(location_, BindOnce(callback_, std::forward<Args>(args)...));
  }

 private:
  scoped_refptr<TaskRunner> task_runner_;
  Location location_;
  CallbackType callback_;
};

}  // namespace internal

template <typename... Args>
OnceCallback<void(Args...)> BindPostTask(scoped_refptr<TaskRunner> task_runner,
                                         OnceCallback<void(Args...)> callback,
                                         const Location& location = FROM_HERE) {
  using Trampoline = internal::BindPostTaskTrampoline<OnceCallback<void(Args...)>>;
  return BindOnce(&Trampoline::template RunOnce<Args...>,
                  Owned(std::make_unique<Trampoline>(std::move(task_runner), location,
                                                     std::move(callback))));
}

template <typename... Args>
RepeatingCallback<void(Args...)> BindPostTask(scoped_refptr<TaskRunner> task_runner,
                                              RepeatingCallback<void(Args...)> callback,
                                              const Location& location = FROM_HERE) {
  using Trampoline = internal::BindPostTaskTrampoline<RepeatingCallback<void(Args...)>>;
  return BindRepeating(&Trampoline::template RunRepeating<Args...>,
                       Owned(std::make_unique<Trampoline>(std::move(task_runner), location,
                                                          std::move(callback))));
}

// Binds to the current sequence's runner (which must exist).
template <typename CallbackType>
auto BindPostTaskToCurrentDefault(CallbackType callback, const Location& location = FROM_HERE) {
  return BindPostTask(SequencedTaskRunner::GetCurrentDefault(), std::move(callback), location);
}

}  // namespace base

#endif  // BASE_TASK_BIND_POST_TASK_H_
