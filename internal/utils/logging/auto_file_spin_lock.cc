/*
 * Rides out brief contention for a file lock: constructor and destructor each hand a single lock
 * or unlock call to TryWithRetries, and locked_ records whether there is anything to release.
 */
#include "internal/utils/logging/auto_file_spin_lock.h"

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/threading/platform_thread.h"

namespace vocari_client {

bool TryWithRetries(const std::function<bool()>& attempt, base::TimeDelta interval,
                    int32_t retries) {
  if (attempt()) return true;
  // With 2 retries and an interval of 50 ms, up to three attempts are spread over about 100 ms; a
  // count of zero or below leaves just the first.
  for (int32_t i = 0; i < retries; ++i) {
    base::PlatformThread::Sleep(interval);
    if (attempt()) return true;
  }
  return false;
}

AutoFileSpinLock::AutoFileSpinLock(const base::FilePath& path, int fd,
                                   base::TimeDelta interval, int32_t retries)
    : path_(path), fd_(fd), interval_(interval), retries_(retries) {
  locked_ = TryWithRetries([this] { return base::LockFileExclusive(fd_); }, interval_, retries_);
  if (!locked_) LOG(WARNING) << "Failed to acquire lock on file: " << path_.value();
}

AutoFileSpinLock::~AutoFileSpinLock() {
  if (!locked_) return;
  if (!TryWithRetries([this] { return base::UnlockFile(fd_); }, interval_, retries_)) {
    LOG(WARNING) << "Failed to release lock on file: " << path_.value();
  }
}

}  // namespace vocari_client
