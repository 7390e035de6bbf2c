// Holds an in-process mutex while a rotation runs, for an in-process reader that wants
// to keep out of the files meanwhile (none in the library takes it).
//
// Reference-counted: the logging manager keeps a reference; its calls arrive on the
// rotation thread.
#ifndef INTERNAL_UTILS_LOGGING_ROTATED_LOG_MUTEX_OBSERVER_H_
#define INTERNAL_UTILS_LOGGING_ROTATED_LOG_MUTEX_OBSERVER_H_

#include <mutex>

#include "base/memory/ref_counted.h"
#include "internal/utils/logging/rotated_log.h"

namespace vocari_client {

class RotatedLogMutexObserver : public RotatedLog::Observer,
                                public base::RefCountedThreadSafe<RotatedLogMutexObserver> {
 public:
  RotatedLogMutexObserver();
  RotatedLogMutexObserver(const RotatedLogMutexObserver&) = delete;
  RotatedLogMutexObserver& operator=(const RotatedLogMutexObserver&) = delete;

  void OnRotationStarting() override;
  void OnRotationComplete() override;

  // The mutex held during a rotation.
  std::mutex& mutex() { return mutex_; }

 private:
  friend class base::RefCountedThreadSafe<RotatedLogMutexObserver>;
  ~RotatedLogMutexObserver() override;

  std::mutex mutex_;
  std::unique_lock<std::mutex> hold_;
};

}  // namespace vocari_client

#endif  // INTERNAL_UTILS_LOGGING_ROTATED_LOG_MUTEX_OBSERVER_H_
