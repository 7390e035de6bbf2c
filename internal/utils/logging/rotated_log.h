// A log kept as a base file plus a fixed number of older rotation files
// (base.1 ... base.N, higher is older). Writers append to the base file and count its
// size; at the size limit a dedicated thread "LogRotationThread" shifts the files and
// opens a fresh base file. Observers bracket every rotation attempt.
//
// Write may be called from any thread (the logging manager serialises writers with
// its own lock); the rotation thread calls the observers and logs without holding the
// base-file lock, so its own log lines pass through Write without deadlock. Creation
// failures are fatal checks; rotation failures are ERROR lines. Log files are created
// with mode 0600 and never through a symbolic link.
#ifndef INTERNAL_UTILS_LOGGING_ROTATED_LOG_H_
#define INTERNAL_UTILS_LOGGING_ROTATED_LOG_H_

#include <pthread.h>
#include <stdio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/files/file_path.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace vocari_client {

class RotatedLog : public base::PlatformThread::Delegate {
 public:
  class Observer {
   public:
    // Called on the rotation thread around each attempt, without the base-file lock.
    virtual void OnRotationStarting() = 0;
    virtual void OnRotationComplete() = 0;
    virtual ~Observer() = default;
  };

  struct Settings {
    base::FilePath base_path;
    int32_t max_rotations = 1;
    int64_t max_file_size = 4096;
    // 0: delete the base file and every rotation, start empty. 1: delete rotations
    // above max_rotations, append. Other: append, delete nothing.
    int32_t open_mode = 0;
    // Wait after a failed attempt before the next one (the destructor ends it at once),
    // so a short-lived failure does not use up every attempt in a burst.
    base::TimeDelta retry_pause = base::TimeDelta::FromMilliseconds(250);
  };

  static constexpr int kMaxConsecutiveFailures = 5;

  // Never returns null: every failure is a fatal check. |observers| are borrowed and
  // must outlive the log.
  static std::unique_ptr<RotatedLog> Create(const Settings& settings,
                                            std::vector<Observer*> observers);

  RotatedLog(const RotatedLog&) = delete;
  RotatedLog& operator=(const RotatedLog&) = delete;
  // Stops and joins the rotation thread (an attempt already running finishes first),
  // then closes the base file.
  ~RotatedLog() override;

  // Appends and flushes; at the size limit wakes the rotation thread.
  void Write(const char* bytes, size_t length);

  const base::FilePath& base_path() const { return base_path_; }
  int64_t max_file_size() const { return max_file_size_; }

  // base::PlatformThread::Delegate: the rotation thread.
  void ThreadMain() override;

 private:
  RotatedLog(const Settings& settings, std::vector<Observer*> observers, FILE* base_file,
             int64_t initial_size);

  // One attempt; false when it must be retried.
  bool RotateOnce();
  // Opens a fresh base file and swaps it in; false (old stream kept) when it cannot.
  bool ReopenBaseFile();
  // Waits out the retry pause unless stopped.
  void PauseLocked();

  const base::FilePath base_path_;
  const int32_t max_rotations_;
  const int64_t max_file_size_;
  [[maybe_unused]] const int32_t open_mode_;
  const base::TimeDelta retry_pause_;
  const std::vector<Observer*> observers_;

  pthread_mutex_t base_file_mutex_;
  FILE* base_file_;           // Guarded by base_file_mutex_.
  int64_t size_;              // Guarded by base_file_mutex_.
  bool rotation_needed_ = false;  // Guarded by base_file_mutex_.
  pthread_cond_t rotation_cond_;
  bool stop_ = false;         // Guarded by base_file_mutex_.
  base::PlatformThreadHandle rotation_thread_handle_;

  // Rotation thread only.
  int32_t consecutive_failures_ = 0;
  bool reopen_pending_ = false;  // The files were shifted but no fresh base file opened.
};

// Path helpers, each over the base path.
// Index 0: the base path; N: base path + "." + N.
base::FilePath GetRotationPath(const base::FilePath& base_path, int index);
// The decimal index after the last dot, when it is all digits and above 0.
bool ParseRotationIndex(const base::FilePath& path, int* index);
// The base file (when it exists and is no directory), then base.N files in ascending N.
std::vector<base::FilePath> ListRotationFiles(const base::FilePath& base_path);
// Deletes every listed file; a file already gone counts as deleted. False when the
// base path is a directory or a deletion failed.
bool DeleteAllRotationFiles(const base::FilePath& base_path);
// Deletes base.N, then moves base.(i-1) to base.i for i = N..1, skipping missing files.
// False at the first failure, leaving what was moved in place.
bool ShiftRotationFiles(const base::FilePath& base_path, int max_rotations);
// Base path + "_rotationlock".
base::FilePath GetRotationLockPath(const base::FilePath& base_path);

// Opens |path| for appending ("a") or truncating ("w") without following a symbolic
// link, creating it with mode 0600. Null on failure.
FILE* OpenLogFile(const base::FilePath& path, bool truncate);

}  // namespace vocari_client

#endif  // INTERNAL_UTILS_LOGGING_ROTATED_LOG_H_
