/*
 * Takes the companion file's lock when a rotation attempt starts and drops it when the attempt
 * ends, using one descriptor that is opened at construction and kept for the observer's life.
 */
#include "internal/utils/logging/rotated_log_lock_file_observer.h"

#include <errno.h>
#include <fcntl.h>

#include "base/logging.h"

namespace vocari_client {

RotatedLogLockFileObserver::RotatedLogLockFileObserver(const base::FilePath& base_path)
    : lock_path_(GetRotationLockPath(base_path)) {
  int fd;
  do {
    fd = open(lock_path_.value().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // A failed open stores -1 and reports nothing here; rotations still run, but without the lock.
  lock_file_.reset(fd);
}

RotatedLogLockFileObserver::~RotatedLogLockFileObserver() { lock_.reset(); }

void RotatedLogLockFileObserver::OnRotationStarting() {
  LOG(INFO) << "Rotation starting. Locking file: " << lock_path_.value();
  lock_ = std::make_unique<AutoFileSpinLock>(lock_path_, lock_file_.get(), kRetryInterval,
                                             kRetries);
}

void RotatedLogLockFileObserver::OnRotationComplete() {
  LOG(INFO) << "Rotation complete. Unlocking file: " << lock_path_.value();
  lock_.reset();
}

}  // namespace vocari_client
