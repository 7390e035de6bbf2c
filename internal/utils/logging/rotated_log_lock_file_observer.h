// Holds an exclusive advisory lock on the log's companion lock file
// (base path + "_rotationlock") while a rotation runs, so another process that honours
// the lock keeps out of the files meanwhile. The lock file is created (mode 0600, never
// through a symbolic link) when missing and never truncated or deleted.
//
// Owned by the logging manager; its calls arrive on the rotation thread.
#ifndef INTERNAL_UTILS_LOGGING_ROTATED_LOG_LOCK_FILE_OBSERVER_H_
#define INTERNAL_UTILS_LOGGING_ROTATED_LOG_LOCK_FILE_OBSERVER_H_

#include <memory>

#include "base/files/file_path.h"
#include "base/files/scoped_fd.h"
#include "base/time/time.h"
#include "internal/utils/logging/auto_file_spin_lock.h"
#include "internal/utils/logging/rotated_log.h"

namespace vocari_client {

class RotatedLogLockFileObserver : public RotatedLog::Observer {
 public:
  static constexpr base::TimeDelta kRetryInterval = base::TimeDelta::FromMilliseconds(250);
  static constexpr int32_t kRetries = 4;

  explicit RotatedLogLockFileObserver(const base::FilePath& base_path);
  RotatedLogLockFileObserver(const RotatedLogLockFileObserver&) = delete;
  RotatedLogLockFileObserver& operator=(const RotatedLogLockFileObserver&) = delete;
  ~RotatedLogLockFileObserver() override;

  void OnRotationStarting() override;
  void OnRotationComplete() override;

 private:
  const base::FilePath lock_path_;
  base::ScopedFD lock_file_;
  std::unique_ptr<AutoFileSpinLock> lock_;
};

}  // namespace vocari_client

#endif  // INTERNAL_UTILS_LOGGING_ROTATED_LOG_LOCK_FILE_OBSERVER_H_
