// Holds an exclusive advisory lock on a whole file for its lifetime, trying a few
// times with a sleep in between, and carrying on without the lock when another
// process keeps it. Used by one thread at a time.
#ifndef INTERNAL_UTILS_LOGGING_AUTO_FILE_SPIN_LOCK_H_
#define INTERNAL_UTILS_LOGGING_AUTO_FILE_SPIN_LOCK_H_

#include <cstdint>
#include <functional>

#include "base/files/file_path.h"
#include "base/time/time.h"

namespace vocari_client {

// One attempt, then up to |retries| more, each after sleeping |interval|. True at the
// first success.
bool TryWithRetries(const std::function<bool()>& attempt, base::TimeDelta interval,
                    int32_t retries);

class AutoFileSpinLock {
 public:
  // Locks |fd| (borrowed); logs "Failed to acquire lock on file: " + |path| at WARNING
  // when it cannot.
  AutoFileSpinLock(const base::FilePath& path, int fd, base::TimeDelta interval,
                   int32_t retries);
  AutoFileSpinLock(const AutoFileSpinLock&) = delete;
  AutoFileSpinLock& operator=(const AutoFileSpinLock&) = delete;
  // Unlocks when locked; logs "Failed to release lock on file: " + path at WARNING on
  // failure.
  ~AutoFileSpinLock();

  bool locked() const { return locked_; }

 private:
  const base::FilePath path_;
  const int fd_;
  const base::TimeDelta interval_;
  const int32_t retries_;
  bool locked_ = false;
};

}  // namespace vocari_client

#endif  // INTERNAL_UTILS_LOGGING_AUTO_FILE_SPIN_LOCK_H_
