// A thread with a message loop, named for the system (cut to 15 bytes in the kernel).
//
//   base::Thread io_thread("VocariIOThread");
//   base::Thread::Options options(base::MessagePumpType::IO, 0);
//   options.priority = base::ThreadPriority::REALTIME_AUDIO;
//   CHECK(io_thread.StartWithOptions(options));
//   io_thread.task_runner()->PostTask(FROM_HERE, ...);
//
// Start/Stop and task_runner() are for the owning thread; the runner itself may be
// used from any thread and kept after the Thread is gone. Stop() (also run by the
// destructor) lets the loop run every task posted before it, plus whatever those
// tasks post while it winds down, then joins; delayed tasks that are not due by then
// are destroyed, on the thread, without running. Afterwards the old runner refuses
// posts (they return false and destroy the task). A stopped Thread may be started
// again, with a new runner.
#ifndef BASE_THREADING_THREAD_H_
#define BASE_THREADING_THREAD_H_

#include <cstddef>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/message_loop/message_pump_type.h"
#include "base/sequence_checker.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/platform_thread.h"

namespace base {

class WaitableEvent;

class Thread : public PlatformThread::Delegate {
 public:
  struct Options {
    Options() = default;
    Options(MessagePumpType type, size_t size) : message_pump_type(type), stack_size(size) {}

    MessagePumpType message_pump_type = MessagePumpType::DEFAULT;
    size_t stack_size = 0;  // 0: the system default.
    ThreadPriority priority = ThreadPriority::NORMAL;
  };

  explicit Thread(const std::string& name);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() override;

  // Starts the thread with a DEFAULT loop. Returns once the loop accepts tasks; false
  // when the thread could not be created.
  bool Start();
  bool StartWithOptions(const Options& options);
  // See the comment at the top. Must not be called on the thread itself.
  void Stop();

  bool IsRunning() const { return !!task_runner_; }
  // Null unless running.
  const scoped_refptr<SingleThreadTaskRunner>& task_runner() const { return task_runner_; }
  const std::string& thread_name() const { return name_; }
  // Kernel thread id; 0 unless running.
  PlatformThreadId GetThreadId() const { return thread_id_; }

 private:
  void ThreadMain() override;

  const std::string name_;
  MessagePumpType pump_type_ = MessagePumpType::DEFAULT;
  PlatformThreadHandle handle_;
  scoped_refptr<SingleThreadTaskRunner> task_runner_;
  PlatformThreadId thread_id_ = 0;

  // Handed over from the new thread at start-up; guarded by the start-up event.
  scoped_refptr<SingleThreadTaskRunner> started_runner_;
  PlatformThreadId started_thread_id_ = 0;
  WaitableEvent* startup_ = nullptr;

  SEQUENCE_CHECKER(owner_sequence_checker_);
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_H_
