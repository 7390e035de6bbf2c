// Low-level thread functions for the library's own threads (see Thread for a thread
// with a message loop). All static; any thread.
#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/time/time.h"

namespace base {

using PlatformThreadId = pid_t;

// Scheduling classes, lowest first. The numeric values are the scale the rest of the
// code uses (0 background ... 3 real-time audio).
enum class ThreadPriority : int {
  BACKGROUND = 0,
  NORMAL = 1,
  DISPLAY = 2,
  REALTIME_AUDIO = 3,
};

// Identifies a joinable thread made by PlatformThread::Create.
class PlatformThreadHandle {
 public:
  PlatformThreadHandle() = default;
  explicit PlatformThreadHandle(pthread_t handle) : handle_(handle), is_null_(false) {}
  bool is_null() const { return is_null_; }
  pthread_t platform_handle() const { return handle_; }

 private:
  pthread_t handle_{};
  bool is_null_ = true;
};

class PlatformThread {
 public:
  // Linux keeps this many bytes of a thread name (plus the terminating zero).
  static constexpr size_t kMaxNameLength = 15;

  // Runs on the new thread. Must outlive the thread.
  class Delegate {
   public:
    virtual void ThreadMain() = 0;

   protected:
    virtual ~Delegate() = default;
  };

  PlatformThread() = delete;

  // Kernel thread id of the caller (as in /proc/self/task/<id>).
  static PlatformThreadId CurrentId();
  static void YieldCurrentThread();
  static void Sleep(TimeDelta duration);

  // Names the calling thread. The kernel sees the first 15 bytes (cut back to a whole
  // UTF-8 character); GetName() returns the full name.
  static void SetName(const std::string& name);
  static const std::string& GetName();
  // The name as the kernel keeps it.
  static std::string TruncateNameForKernel(const std::string& name);

  // Starts a joinable thread that runs |delegate->ThreadMain()|, with |stack_size|
  // bytes of stack (0: the default) and |priority|. False when the thread could not be
  // created. A refused priority is logged as a warning; the thread still runs.
  static bool Create(size_t stack_size, Delegate* delegate, PlatformThreadHandle* handle);
  static bool CreateWithPriority(size_t stack_size, Delegate* delegate,
                                 PlatformThreadHandle* handle, ThreadPriority priority);
  static void Join(PlatformThreadHandle handle);

  // Sets the calling thread's priority. REALTIME_AUDIO asks for round-robin real-time
  // scheduling, the others for a nice value. Returns false, after a warning, when the
  // system refuses (typically for lack of privilege); the thread keeps its priority.
  static bool SetCurrentThreadPriority(ThreadPriority priority);
};

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
