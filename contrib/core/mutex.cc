/*
 * Wraps pthread mutexes and condition variables so that a failing lock, unlock, wait or signal
 * ends the process instead of returning an error. CondVar reaches into its Mutex for the raw
 * handle, which the pthread wait calls need to release and retake the lock.
 */
#include "contrib/core/mutex.h"

#include <errno.h>
#include <time.h>

#include "contrib/core/logging.h"

namespace vocari {
namespace core {

Mutex::Mutex() { pthread_mutex_init(&handle_, NULL); }

Mutex::~Mutex() { pthread_mutex_destroy(&handle_); }

// pthread calls return their error code directly, so the result is compared with 0 and errno is
// not consulted.
void Mutex::Lock() { CORE_CHECK(0 == pthread_mutex_lock(&handle_)); }

void Mutex::Unlock() { CORE_CHECK(0 == pthread_mutex_unlock(&handle_)); }

MutexLock::MutexLock(Mutex* mutex) : mutex_(mutex) { mutex_->Lock(); }

MutexLock::~MutexLock() { mutex_->Unlock(); }

CondVar::CondVar(Mutex* mutex) : mutex_(mutex) {
  // Timed waits measure on the monotonic clock, so a wall-clock change neither
  // stretches nor cuts them.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&handle_, &attr);
  pthread_condattr_destroy(&attr);
}

CondVar::~CondVar() { pthread_cond_destroy(&handle_); }

void CondVar::Wait() {
  CORE_CHECK(0 == pthread_cond_wait(&handle_, &mutex_->handle_));
}

bool CondVar::TimedWait(int64_t timeout_us) {
  if (timeout_us <= 0) return false;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const int64_t kNsPerSecond = 1000000000;
  // The carry keeps tv_nsec below one second, as the wait requires: 2500000 us from a tv_nsec of
  // 700000000 gives 1200000000, so tv_sec grows by 2 + 1 and tv_nsec becomes 200000000.
  int64_t nanos = deadline.tv_nsec + (timeout_us % 1000000) * 1000;
  deadline.tv_sec += static_cast<time_t>(timeout_us / 1000000 + nanos / kNsPerSecond);
  deadline.tv_nsec = static_cast<long>(nanos % kNsPerSecond);
  const int result = pthread_cond_timedwait(&handle_, &mutex_->handle_, &deadline);
  CORE_CHECK(result == 0 || result == ETIMEDOUT);
  return result == 0;
}

void CondVar::Signal() { CORE_CHECK(0 == pthread_cond_signal(&handle_)); }

void CondVar::SignalAll() { CORE_CHECK(0 == pthread_cond_broadcast(&handle_)); }

}  // namespace core
}  // namespace vocari
