#include "base/threading/thread.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/synchronization/waitable_event.h"

namespace base {

Thread::Thread(const std::string& name) : name_(name) {
  // The owner is whoever starts it; Threads are often members of objects built elsewhere.
  DETACH_FROM_SEQUENCE(owner_sequence_checker_);
}

Thread::~Thread() {
  Stop();
}

bool Thread::Start() {
  return StartWithOptions(Options());
}

bool Thread::StartWithOptions(const Options& options) {
  DCHECK_CALLED_ON_VALID_SEQUENCE(owner_sequence_checker_);
  CHECK(!IsRunning()) << "thread \"" << name_ << "\" already started";
  pump_type_ = options.message_pump_type;
  WaitableEvent started;
  startup_ = &started;
  const bool created =
      options.priority == ThreadPriority::NORMAL
          ? PlatformThread::Create(options.stack_size, this, &handle_)
          : PlatformThread::CreateWithPriority(options.stack_size, this, &handle_,
                                               options.priority);
  if (!created) {
    startup_ = nullptr;
    return false;
  }
  started.Wait();
  startup_ = nullptr;
  task_runner_ = std::move(started_runner_);
  thread_id_ = started_thread_id_;
  return true;
}

void Thread::Stop() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(owner_sequence_checker_);
  if (!IsRunning()) return;
  CHECK(!task_runner_->BelongsToCurrentThread()) << "a thread cannot stop itself";
  // Queued behind everything posted so far; refused only if the loop already quit.
  task_runner_->PostTask(FROM_HERE, BindOnce([] { MessageLoop::current()->QuitWhenIdle(); }));
  PlatformThread::Join(handle_);
  handle_ = PlatformThreadHandle();
  task_runner_ = nullptr;
  thread_id_ = 0;
}

void Thread::ThreadMain() {
  PlatformThread::SetName(name_);
  MessageLoop loop(pump_type_);
  started_runner_ = loop.task_runner();
  started_thread_id_ = PlatformThread::CurrentId();
  startup_->Signal();  // |startup_| must not be touched after this.
  MessageLoop::RunState state;
  loop.Run(&state);
  // |loop| goes here, destroying what is still pending on this thread.
}

}  // namespace base
