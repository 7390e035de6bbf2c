/*
 * Wraps pthreads and Linux system calls to start, join, name, pause and prioritise threads. Both
 * creation functions go through one helper, which passes a heap-allocated parameter block to the
 * new thread; that thread applies its own priority if asked to, then runs the delegate. A thread's
 * name is kept twice, in full in thread-local storage and shortened in the kernel. Failure to
 * create a thread is returned to the caller, while failure to join one is fatal.
 */
#include "base/threading/platform_thread.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/logging.h"

namespace base {
namespace {

thread_local std::string g_thread_name;

// Start-up arguments for one thread. ThreadFunc owns the block once pthread_create succeeds; until
// then CreateThread does.
struct ThreadParams {
  PlatformThread::Delegate* delegate;
  ThreadPriority priority;
  bool set_priority;
};

void* ThreadFunc(void* arg) {
  std::unique_ptr<ThreadParams> params(static_cast<ThreadParams*>(arg));
  // Priority is set from inside because SetCurrentThreadPriority acts on the calling thread. Its
  // result is dropped, so a refusal does not keep the delegate from running.
  if (params->set_priority) PlatformThread::SetCurrentThreadPriority(params->priority);
  params->delegate->ThreadMain();
  return nullptr;
}

bool CreateThread(size_t stack_size, PlatformThread::Delegate* delegate,
                  PlatformThreadHandle* handle, ThreadPriority priority, bool set_priority) {
  CHECK(delegate);
  CHECK(handle);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stack_size > 0) pthread_attr_setstacksize(&attributes, stack_size);
  auto* params = new ThreadParams{delegate, priority, set_priority};
  pthread_t thread;
  const int err = pthread_create(&thread, &attributes, &ThreadFunc, params);
  pthread_attr_destroy(&attributes);
  if (err != 0) {
    // No thread was started, so ThreadFunc will not free the block.
    delete params;
    // pthread_create returns its error instead of setting errno, which is where PLOG looks for it.
    errno = err;
    PLOG(ERROR) << "pthread_create";
    *handle = PlatformThreadHandle();
    return false;
  }
  *handle = PlatformThreadHandle(thread);
  return true;
}

// Nice values for the non-real-time classes.
int NiceValueFor(ThreadPriority priority) {
  // A lower nice value means a larger share of the processor. SetCurrentThreadPriority handles
  // REALTIME_AUDIO before it gets here.
  switch (priority) {
    case ThreadPriority::BACKGROUND:
      return 10;
    case ThreadPriority::NORMAL:
      return 0;
    case ThreadPriority::DISPLAY:
      return -8;
    case ThreadPriority::REALTIME_AUDIO:
      return -10;
  }
  // Reached only by a value outside the enumerators, which is treated as NORMAL.
  return 0;
}

// Real-time priority asked for audio threads: above ordinary threads, well below the
// kernel's own real-time threads.
constexpr int kRealTimeAudioPriority = 8;

}  // namespace

// static
PlatformThreadId PlatformThread::CurrentId() {
  return static_cast<PlatformThreadId>(syscall(SYS_gettid));
}

// static
void PlatformThread::YieldCurrentThread() {
  sched_yield();
}

// static
void PlatformThread::Sleep(TimeDelta duration) {
  if (!duration.is_positive()) return;
  timespec remaining = duration.ToTimeSpec();
  // When a signal interrupts the sleep, nanosleep stores the time left in its second argument, so
  // the next round sleeps only for the rest: 100 ms interrupted after 40 goes on for 60.
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

// static
std::string PlatformThread::TruncateNameForKernel(const std::string& name) {
  if (name.size() <= kMaxNameLength) return name;
  // name[cut] is the first byte to be dropped. With 14 ASCII bytes and then a two-byte character,
  // name[15] is a continuation byte, so cut falls to 14, where the lead byte stops the loop, and
  // the whole character is left out.
  size_t cut = kMaxNameLength;
  // Do not split a UTF-8 sequence: back off over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// static
void PlatformThread::SetName(const std::string& name) {
  // Stored before the kernel call, so GetName() gives the full name even if that call fails.
  g_thread_name = name;
  // The main thread's name is the process name seen by tools; renaming it is allowed.
  const std::string kernel_name = TruncateNameForKernel(name);
  if (prctl(PR_SET_NAME, kernel_name.c_str()) != 0) {
    PLOG(WARNING) << "cannot set the thread name \"" << kernel_name << "\"";
  }
}

// static
const std::string& PlatformThread::GetName() {
  return g_thread_name;
}

// static
bool PlatformThread::Create(size_t stack_size, Delegate* delegate, PlatformThreadHandle* handle) {
  return CreateThread(stack_size, delegate, handle, ThreadPriority::NORMAL, false);
}

// static
bool PlatformThread::CreateWithPriority(size_t stack_size, Delegate* delegate,
                                        PlatformThreadHandle* handle, ThreadPriority priority) {
  // NORMAL passes false, so such a thread makes no scheduling call when it starts.
  return CreateThread(stack_size, delegate, handle, priority, priority != ThreadPriority::NORMAL);
}

// static
void PlatformThread::Join(PlatformThreadHandle handle) {
  CHECK(!handle.is_null());
  // pthread_join returns its error too, hence strerror(err) rather than errno.
  const int err = pthread_join(handle.platform_handle(), nullptr);
  CHECK_EQ(err, 0) << "pthread_join: " << std::strerror(err);
}

// static
bool PlatformThread::SetCurrentThreadPriority(ThreadPriority priority) {
  const pthread_t self = pthread_self();
  if (priority == ThreadPriority::REALTIME_AUDIO) {
    sched_param param{};
    param.sched_priority = kRealTimeAudioPriority;
    const int err = pthread_setschedparam(self, SCHED_RR, &param);
    // Returns without touching the nice value, which has no effect under SCHED_RR.
    if (err == 0) return true;
    LOG(WARNING) << "real-time thread priority refused (" << std::strerror(err)
                 << "); the thread runs at its current priority";
    return false;
  }
  // Leaving real time, if this thread had it.
  int policy;
  sched_param param{};
  // This comes before setpriority because a nice value counts only under ordinary scheduling; a
  // thread left in real time would not be slowed by it.
  if (pthread_getschedparam(self, &policy, &param) == 0 && policy != SCHED_OTHER) {
    // SCHED_OTHER accepts no static priority but 0.
    param.sched_priority = 0;
    pthread_setschedparam(self, SCHED_OTHER, &param);
  }
  // On Linux a nice value set for a thread id applies to that thread only.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentId()), NiceValueFor(priority)) != 0) {
    PLOG(WARNING) << "thread priority " << static_cast<int>(priority) << " refused";
    return false;
  }
  return true;
}

}  // namespace base
