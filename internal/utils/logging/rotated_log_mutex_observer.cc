/*
 * Keeps the mutex locked from the start of a rotation attempt to its end through a lock stored in
 * a member.
 */
#include "internal/utils/logging/rotated_log_mutex_observer.h"

#include "base/logging.h"

namespace vocari_client {

RotatedLogMutexObserver::RotatedLogMutexObserver() = default;

RotatedLogMutexObserver::~RotatedLogMutexObserver() {
  if (hold_.owns_lock()) hold_.unlock();
}

void RotatedLogMutexObserver::OnRotationStarting() {
  LOG(INFO) << "Rotation starting. Locking mutex";
  hold_ = std::unique_lock<std::mutex>(mutex_);
}

void RotatedLogMutexObserver::OnRotationComplete() {
  LOG(INFO) << "Rotation complete. Unlocking mutex";
  // Unlocking a lock that is not held would throw std::system_error.
  if (hold_.owns_lock()) hold_.unlock();
}

}  // namespace vocari_client
