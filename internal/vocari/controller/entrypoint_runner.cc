/*
 * Carries each call to the manager thread in a posted task, queues it there and starts it once
 * nothing else runs. EnqueueInvocation and OnInvocationDone both lead to RunNextInvocation, which
 * does nothing while current_invocation_ is set. Shutdown ends in FinishShutdown, at once when
 * idle or else from OnInvocationDone.
 */
#include "internal/vocari/controller/entrypoint_runner.h"

#include "base/location.h"
#include "base/logging.h"
#include "shared/utils/bind_to_task_runner.h"

namespace vocari_client {

EntrypointRunner::EntrypointRunner(base::scoped_refptr<base::SequencedTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)) {
  CHECK(task_runner_);
  // Made once here, so Schedule and Shutdown merely copy it on other threads. After
  // FinishShutdown, tasks bound to it do nothing.
  weak_this_ = weak_factory_.GetWeakPtr();
}

EntrypointRunner::~EntrypointRunner() {
  CHECK(queue_.empty());
  CHECK(!current_invocation_);
}

void EntrypointRunner::Schedule(base::OnceClosure operation, const std::string& name) {
  PostInvocation(std::make_unique<ClosureInvocation>(name, std::move(operation)));
}

void EntrypointRunner::PostInvocation(std::unique_ptr<Invocation> invocation) {
  // A refused or dropped task destroys the invocation unrun.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("Schedule"),
                         base::BindOnce(&EntrypointRunner::EnqueueInvocation, weak_this_,
                                        std::move(invocation)));
}

void EntrypointRunner::Shutdown(base::OnceClosure done) {
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("Shutdown"),
      base::BindOnce(&EntrypointRunner::ShutdownOnSequence, weak_this_, std::move(done)));
}

void EntrypointRunner::EnqueueInvocation(std::unique_ptr<Invocation> invocation) {
  if (shutting_down_) return;  // Destroyed unrun, silently.
  VLOG(1) << "Scheduling: '" << invocation->name() << "'";
  queue_.push_back(std::move(invocation));
  RunNextInvocation();
}

void EntrypointRunner::RunNextInvocation() {
  if (queue_.empty() || current_invocation_) return;
  current_invocation_ = std::move(queue_.front());
  queue_.pop_front();
  // The invocation may finish on another thread; the binding brings OnInvocationDone back to this
  // one, where queue_ and current_invocation_ are used without a lock.
  base::OnceClosure done = BindToCurrentTaskRunner(
      base::BindOnce(&EntrypointRunner::OnInvocationDone, weak_this_));
  current_invocation_->Run(std::move(done));
}

void EntrypointRunner::OnInvocationDone() {
  current_invocation_.reset();
  if (shutting_down_) {
    FinishShutdown();
    return;
  }
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnInvocationDone"),
                         base::BindOnce(&EntrypointRunner::RunNextInvocation, weak_this_));
}

void EntrypointRunner::ShutdownOnSequence(base::OnceClosure done) {
  LOG(INFO) << "EntrypointRunner::Shutdown";
  shutting_down_ = true;
  shutdown_callback_ = std::move(done);
  while (!queue_.empty()) queue_.pop_front();  // Oldest first.
  if (!current_invocation_) FinishShutdown();
}

void EntrypointRunner::FinishShutdown() {
  LOG(INFO) << "FinishShutdown()";
  // Posted, not run here, because the callback may delete this object, which still has to
  // invalidate its weak pointers.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("FinishShutdown"),
                         std::move(shutdown_callback_));
  weak_factory_.InvalidateWeakPtrs();
}

}  // namespace vocari_client
