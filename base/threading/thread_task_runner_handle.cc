/*
 * Keeps for each thread a pointer to its innermost live handle of each kind, and answers Get() and
 * IsSet() from it. A constructor saves the old pointer in previous_ and installs its own object;
 * the destructor puts the old one back, so the handles form a stack linked through the objects
 * themselves. The runner classes' current-default functions only forward here.
 */
#include "base/threading/thread_task_runner_handle.h"

#include <utility>

#include "base/logging.h"

namespace base {
namespace {

thread_local ThreadTaskRunnerHandle* g_current_thread_handle = nullptr;
thread_local SequencedTaskRunnerHandle* g_current_sequenced_handle = nullptr;

}  // namespace

SequencedTaskRunnerHandle::SequencedTaskRunnerHandle(
    scoped_refptr<SequencedTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)), previous_(g_current_sequenced_handle) {
  // Tests the member, as the parameter has been moved from. A null runner given to
  // ThreadTaskRunnerHandle stops here too, through sequenced_handle_.
  CHECK(task_runner_);
  g_current_sequenced_handle = this;
}

SequencedTaskRunnerHandle::~SequencedTaskRunnerHandle() {
  CHECK_EQ(g_current_sequenced_handle, this) << "task runner handles destroyed out of order";
  g_current_sequenced_handle = previous_;
}

const scoped_refptr<SequencedTaskRunner>& SequencedTaskRunnerHandle::Get() {
  CHECK(g_current_sequenced_handle) << "no task runner on this sequence";
  // The reference is to the handle's own member, so a caller needing the runner beyond the
  // handle's life must copy it.
  return g_current_sequenced_handle->task_runner_;
}

bool SequencedTaskRunnerHandle::IsSet() {
  return g_current_sequenced_handle != nullptr;
}

ThreadTaskRunnerHandle::ThreadTaskRunnerHandle(scoped_refptr<SingleThreadTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)),
      sequenced_handle_(task_runner_),
      previous_(g_current_thread_handle) {
  g_current_thread_handle = this;
}

ThreadTaskRunnerHandle::~ThreadTaskRunnerHandle() {
  // Runs before the members go; sequenced_handle_ then makes its own order check and restores the
  // sequence pointer.
  CHECK_EQ(g_current_thread_handle, this) << "task runner handles destroyed out of order";
  g_current_thread_handle = previous_;
}

const scoped_refptr<SingleThreadTaskRunner>& ThreadTaskRunnerHandle::Get() {
  CHECK(g_current_thread_handle) << "no task runner on this thread";
  return g_current_thread_handle->task_runner_;
}

bool ThreadTaskRunnerHandle::IsSet() {
  return g_current_thread_handle != nullptr;
}

const scoped_refptr<SequencedTaskRunner>& SequencedTaskRunner::GetCurrentDefault() {
  return SequencedTaskRunnerHandle::Get();
}

bool SequencedTaskRunner::HasCurrentDefault() {
  return SequencedTaskRunnerHandle::IsSet();
}

const scoped_refptr<SingleThreadTaskRunner>& SingleThreadTaskRunner::GetCurrentDefault() {
  return ThreadTaskRunnerHandle::Get();
}

bool SingleThreadTaskRunner::HasCurrentDefault() {
  return ThreadTaskRunnerHandle::IsSet();
}

}  // namespace base
