// Callbacks that may be run from any thread and always execute on a chosen task
// runner. Running a bound callback never calls the wrapped one in place: it posts one
// task to the runner carrying the wrapped callback (moved for the once form, copied
// for the repeating form) and the call's arguments, then returns at once.
//
//   subscriber_->Subscribe(vocari_client::BindToCurrentTaskRunner(
//       base::BindRepeating(&Manager::OnEvent, weak_factory_.GetWeakPtr())));
//
// Tasks are posted at the locations named "RunOnce" and "RunRepeating". When the
// runner no longer accepts tasks (its thread stopped) the call is dropped and its
// arguments are destroyed with the refused task. The returned callbacks keep the
// runner alive; the wrapped callback runs on the runner's sequence in the order of
// the runs. These are thin wrappers over base::BindPostTask.
//
// `IoThreadDestructor` owns an object that belongs to the I/O thread and, when it is
// destroyed on any thread, hands that object to the I/O runner for deletion there.
#ifndef SHARED_UTILS_BIND_TO_TASK_RUNNER_H_
#define SHARED_UTILS_BIND_TO_TASK_RUNNER_H_

#include <memory>
#include <utility>

#include "base/callback.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/task/bind_post_task.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/task_runner.h"
#include "base/threading/sequenced_task_runner_handle.h"

namespace vocari_client {

template <typename... Args>
base::OnceCallback<void(Args...)> BindToTaskRunner(
    base::scoped_refptr<base::TaskRunner> task_runner, base::OnceCallback<void(Args...)> callback) {
  return base::BindPostTask(std::move(task_runner), std::move(callback),
                            FROM_HERE_WITH_EXPLICIT_FUNCTION("RunOnce"));
}

template <typename... Args>
base::RepeatingCallback<void(Args...)> BindToTaskRunner(
    base::scoped_refptr<base::TaskRunner> task_runner,
    base::RepeatingCallback<void(Args...)> callback) {
  return base::BindPostTask(std::move(task_runner), std::move(callback),
                            FROM_HERE_WITH_EXPLICIT_FUNCTION("RunRepeating"));
}

// BindToTaskRunner on the calling sequence's runner, which must exist (CHECK).
template <typename CallbackType>
CallbackType BindToCurrentTaskRunner(CallbackType callback) {
  return BindToTaskRunner(base::SequencedTaskRunnerHandle::Get(), std::move(callback));
}

// Owns |object|, which lives on the I/O thread. The destructor, on whatever thread it
// runs, posts the deletion of the object to |io_task_runner| ("~IoThreadDestructor")
// and then drops its runner reference. If the I/O runner has already stopped, the
// refused task is destroyed at once and the object with it (the base runner's
// DeleteSoon rule): the thread that owned it is gone, and leaking is the only other
// choice.
template <typename T>
class IoThreadDestructor {
 public:
  IoThreadDestructor(base::scoped_refptr<base::SequencedTaskRunner> io_task_runner,
                     std::unique_ptr<T> object)
      : io_task_runner_(std::move(io_task_runner)), object_(std::move(object)) {
    CHECK(io_task_runner_);
  }
  IoThreadDestructor(const IoThreadDestructor&) = delete;
  IoThreadDestructor& operator=(const IoThreadDestructor&) = delete;

  ~IoThreadDestructor() {
    if (object_) {
      io_task_runner_->DeleteSoon(FROM_HERE_WITH_EXPLICIT_FUNCTION("~IoThreadDestructor"),
                                  std::move(object_));
    }
    io_task_runner_ = nullptr;
  }

  // The owned object, for use on the I/O thread.
  T* get() const { return object_.get(); }
  T* operator->() const { return object_.get(); }

 private:
  base::scoped_refptr<base::SequencedTaskRunner> io_task_runner_;
  std::unique_ptr<T> object_;
};

}  // namespace vocari_client

#endif  // SHARED_UTILS_BIND_TO_TASK_RUNNER_H_
