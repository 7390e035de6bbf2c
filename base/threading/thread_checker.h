// Checks that an object is used on one thread.
//
// A ThreadChecker binds to the thread that first asks CalledOnValidThread() (or to
// the constructing thread), and answers true only there afterwards.
// DetachFromThread() lets it bind again, for objects built on one thread and then
// handed to another for good. In release builds the macros below compile to nothing.
//
//   class Foo {
//     void Bar() { DCHECK_CALLED_ON_VALID_THREAD(thread_checker_); }
//     THREAD_CHECKER(thread_checker_);
//   };
//
// The checker itself is thread-safe: any thread may ask.
#ifndef BASE_THREADING_THREAD_CHECKER_H_
#define BASE_THREADING_THREAD_CHECKER_H_

#include <atomic>
#include <cstdint>

#include "base/logging.h"

namespace base {
namespace internal {

// A process-unique number for the calling thread, never reused (unlike thread ids).
uint64_t CurrentThreadToken();

}  // namespace internal

class ThreadCheckerImpl {
 public:
  ThreadCheckerImpl() : token_(internal::CurrentThreadToken()) {}
  ThreadCheckerImpl(const ThreadCheckerImpl&) = delete;
  ThreadCheckerImpl& operator=(const ThreadCheckerImpl&) = delete;

  bool CalledOnValidThread() const;
  void DetachFromThread() { token_.store(0, std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint64_t> token_;  // 0 = detached.
};

// Does nothing; stands in for ThreadCheckerImpl in release builds.
class ThreadCheckerDoNothing {
 public:
  bool CalledOnValidThread() const { return true; }
  void DetachFromThread() {}
};

#if DCHECK_IS_ON()
using ThreadChecker = ThreadCheckerImpl;
#define THREAD_CHECKER(name) ::base::ThreadChecker name
#define DCHECK_CALLED_ON_VALID_THREAD(name) \
  CHECK((name).CalledOnValidThread()) << "called off its thread "
#define DETACH_FROM_THREAD(name) (name).DetachFromThread()
#else
using ThreadChecker = ThreadCheckerDoNothing;
#define THREAD_CHECKER(name) static_assert(true, "")
#define DCHECK_CALLED_ON_VALID_THREAD(name) LAZY_STREAM(LOG_STREAM(FATAL), false)
#define DETACH_FROM_THREAD(name) (void)0
#endif

}  // namespace base

#endif  // BASE_THREADING_THREAD_CHECKER_H_
