// A POSIX mutex, its scoped holder and a condition variable, for the code that runs
// on the utility core's own threads. Any thread may use them; the mutex is not
// recursive. A failed lock, unlock, wait or signal is a fatal check.
#ifndef CONTRIB_CORE_MUTEX_H_
#define CONTRIB_CORE_MUTEX_H_

#include <pthread.h>

#include <cstdint>

namespace vocari {
namespace core {

class Mutex {
 public:
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();

  void Lock();
  void Unlock();

 private:
  friend class CondVar;
  pthread_mutex_t handle_;
};

// Locks |mutex| for its lifetime. The mutex must outlive it.
class MutexLock {
 public:
  explicit MutexLock(Mutex* mutex);
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock();

 private:
  Mutex* const mutex_;
};

// A condition variable that waits with one mutex, which must outlive it.
class CondVar {
 public:
  explicit CondVar(Mutex* mutex);
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  ~CondVar();

  // The caller holds the mutex; it is released while waiting and held again on
  // return. Wake-ups may be spurious: callers wait in a loop on their condition.
  void Wait();
  // As Wait, but gives up after |timeout_us| microseconds of the monotonic clock
  // (at once when it is 0 or less). Returns false when the time ran out, true when
  // woken (possibly spuriously).
  bool TimedWait(int64_t timeout_us);
  void Signal();
  void SignalAll();

 private:
  pthread_cond_t handle_;
  Mutex* const mutex_;
};

}  // namespace core
}  // namespace vocari

#endif  // CONTRIB_CORE_MUTEX_H_
