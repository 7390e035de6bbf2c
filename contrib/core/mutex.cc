#include "contrib/core/mutex.h"

#include "contrib/core/logging.h"

namespace vocari {
namespace core {

Mutex::Mutex() { pthread_mutex_init(&handle_, NULL); }

Mutex::~Mutex() { pthread_mutex_destroy(&handle_); }

void Mutex::Lock() { CORE_CHECK(0 == pthread_mutex_lock(&handle_)); }

void Mutex::Unlock() { CORE_CHECK(0 == pthread_mutex_unlock(&handle_)); }

MutexLock::MutexLock(Mutex* mutex) : mutex_(mutex) { mutex_->Lock(); }

MutexLock::~MutexLock() { mutex_->Unlock(); }

CondVar::CondVar(Mutex* mutex) : mutex_(mutex) { pthread_cond_init(&handle_, NULL); }

CondVar::~CondVar() { pthread_cond_destroy(&handle_); }

void CondVar::Wait() {
  CORE_CHECK(0 == pthread_cond_wait(&handle_, &mutex_->handle_));
}

void CondVar::Signal() { CORE_CHECK(0 == pthread_cond_signal(&handle_)); }

void CondVar::SignalAll() { CORE_CHECK(0 == pthread_cond_broadcast(&handle_)); }

}  // namespace core
}  // namespace vocari
