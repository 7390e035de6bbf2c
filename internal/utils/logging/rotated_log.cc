/*
 * Appends log lines to a base file and, once it reaches a size limit, shifts it to a numbered name
 * on a background thread. Write raises rotation_needed_, ThreadMain wakes and calls RotateOnce,
 * and that moves the files and swaps in a new stream through ReopenBaseFile. base_file_mutex_
 * guards the stream, size_, rotation_needed_ and stop_; reopen_pending_ and consecutive_failures_
 * belong to the rotation thread. Files are moved without the mutex, so writers carry on into the
 * old stream, which follows the renamed file.
 */
#include "internal/utils/logging/rotated_log.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include "base/files/file_util.h"
#include "base/logging.h"

namespace vocari_client {
namespace {

// The name pattern of |name| followed by ".*", with fnmatch's special characters in
// the name escaped so they match only themselves.
std::string RotationPattern(const std::string& name) {
  std::string pattern;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + ".*";
}

}  // namespace

FILE* OpenLogFile(const base::FilePath& path, bool truncate) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int fd;
  do {
    fd = open(path.value().c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, truncate ? "w" : "a");
  if (!stream) close(fd);
  return stream;
}

base::FilePath GetRotationPath(const base::FilePath& base_path, int index) {
  if (index == 0) return base_path;
  return base::FilePath(base_path.value() + "." + std::to_string(index));
}

bool ParseRotationIndex(const base::FilePath& path, int* index) {
  const std::string extension = path.Extension();
  // The size includes the dot, so one to nine digits pass, and the largest value, 999999999, fits
  // an int without overflow.
  if (extension.size() < 2 || extension.size() > 10) return false;
  int value = 0;
  for (size_t i = 1; i < extension.size(); ++i) {
    const char c = extension[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value <= 0) return false;
  *index = value;
  return true;
}

std::vector<base::FilePath> ListRotationFiles(const base::FilePath& base_path) {
  std::vector<base::FilePath> files;
  if (base::PathExists(base_path) && !base::DirectoryExists(base_path)) {
    files.push_back(base_path);
  }
  const std::string name = base_path.BaseName().value();
  std::set<int> indices;
  for (const base::FilePath& match :
       base::EnumerateFiles(base_path.DirName(), RotationPattern(name))) {
    int index;
    // The pattern also matches names such as "log.txt" and "log.1.2"; the first has no number as
    // its extension and the second leaves "log.1" as its stem, so both are passed over.
    if (match.RemoveExtension().BaseName().value() == name &&
        ParseRotationIndex(match, &index)) {
      indices.insert(index);
    }
  }
  for (int index : indices) files.push_back(GetRotationPath(base_path, index));
  return files;
}

bool DeleteAllRotationFiles(const base::FilePath& base_path) {
  if (base::DirectoryExists(base_path)) return false;
  bool all = true;
  for (const base::FilePath& path : ListRotationFiles(base_path)) {
    if (!base::DeleteFile(path)) all = false;
  }
  return all;
}

bool ShiftRotationFiles(const base::FilePath& base_path, int max_rotations) {
  if (base::DirectoryExists(base_path)) return false;
  if (!base::DeleteFile(GetRotationPath(base_path, max_rotations))) return false;
  // Works from the highest index down so that no move lands on a file still to be shifted: with
  // max_rotations 2, log.2 is deleted, log.1 becomes log.2 and log becomes log.1. With 0, the
  // delete above takes the base file itself and the loop does nothing.
  for (int i = max_rotations; i >= 1; --i) {
    const base::FilePath from = GetRotationPath(base_path, i - 1);
    if (!base::PathExists(from)) continue;
    if (!base::Move(from, GetRotationPath(base_path, i))) return false;
  }
  return true;
}

base::FilePath GetRotationLockPath(const base::FilePath& base_path) {
  return base::FilePath(base_path.value() + "_rotationlock");
}

// static
std::unique_ptr<RotatedLog> RotatedLog::Create(const Settings& settings,
                                               std::vector<Observer*> observers) {
  FILE* base_file_handle = nullptr;
  if (settings.open_mode == 0) {
    if (!DeleteAllRotationFiles(settings.base_path)) {
      LOG(WARNING) << "Failed to delete all rotation files for base path: "
                   << settings.base_path.value();
    }
    base_file_handle = OpenLogFile(settings.base_path, /*truncate=*/true);
  } else {
    // Mode 1 prunes files past the current limit, such as log.4 when max_rotations is 3; other
    // nonzero modes append and leave them alone.
    if (settings.open_mode == 1) {
      for (const base::FilePath& path : ListRotationFiles(settings.base_path)) {
        int index;
        if (ParseRotationIndex(path, &index) && index > settings.max_rotations &&
            !base::DeleteFile(path)) {
          LOG(WARNING) << "Failed to delete stale rotation file: " << path.value();
        }
      }
    }
    base_file_handle = OpenLogFile(settings.base_path, /*truncate=*/false);
  }
  CHECK(base_file_handle);
  int64_t base_file_initial_size = -1;
  // The size starts from what the file already holds, so bytes from an earlier run count toward
  // the limit.
  if (fseeko(base_file_handle, 0, SEEK_END) == 0) base_file_initial_size = ftello(base_file_handle);
  CHECK(base_file_initial_size != -1);
  return std::unique_ptr<RotatedLog>(new RotatedLog(settings, std::move(observers),
                                                    base_file_handle, base_file_initial_size));
}

RotatedLog::RotatedLog(const Settings& settings, std::vector<Observer*> observers,
                       FILE* base_file, int64_t initial_size)
    : base_path_(settings.base_path),
      max_rotations_(settings.max_rotations),
      max_file_size_(settings.max_file_size),
      open_mode_(settings.open_mode),
      retry_pause_(settings.retry_pause),
      observers_(std::move(observers)),
      base_file_(base_file),
      size_(initial_size) {
  CHECK(pthread_mutex_init(&base_file_mutex_, nullptr) == 0);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The retry pause is measured on the monotonic clock.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  CHECK(pthread_cond_init(&rotation_cond_, &attr) == 0);
  pthread_condattr_destroy(&attr);
  // Started last, because ThreadMain uses the mutex, the condition and the fields straight away.
  CHECK(base::PlatformThread::Create(0, this, &rotation_thread_handle_));
}

RotatedLog::~RotatedLog() {
  pthread_mutex_lock(&base_file_mutex_);
  // Set under the mutex so that the thread cannot check stop_ and then miss the broadcast before
  // it waits. The stream is closed only after the join, since a rotation in progress may still
  // replace base_file_.
  stop_ = true;
  pthread_cond_broadcast(&rotation_cond_);
  pthread_mutex_unlock(&base_file_mutex_);
  base::PlatformThread::Join(rotation_thread_handle_);
  pthread_cond_destroy(&rotation_cond_);
  pthread_mutex_destroy(&base_file_mutex_);
  fclose(base_file_);
}

void RotatedLog::Write(const char* bytes, size_t length) {
  pthread_mutex_lock(&base_file_mutex_);
  // Every line is flushed, so the stream never buffers anything: the line goes to the
  // descriptor straight from the caller's bytes.
  const int fd = fileno(base_file_);
  size_t written = 0;
  while (written < length) {
    const ssize_t done = write(fd, bytes + written, length - written);
    if (done < 0 && errno == EINTR) continue;
    // A failed write drops the rest of the line, and size_ grows only by what was written.
    if (done <= 0) break;
    written += static_cast<size_t>(done);
  }
  size_ += static_cast<int64_t>(written);
  // The check follows the write, so a line is not split between files: with a limit of 100, 90
  // bytes plus a 20-byte line make 110, and only then is rotation requested. A negative limit
  // converts to a huge unsigned value, so it does not trigger rotation.
  if (!rotation_needed_ &&
      static_cast<uint64_t>(size_) >= static_cast<uint64_t>(max_file_size_)) {
    rotation_needed_ = true;
    pthread_cond_broadcast(&rotation_cond_);
  }
  pthread_mutex_unlock(&base_file_mutex_);
}

void RotatedLog::ThreadMain() {
  base::PlatformThread::SetName("LogRotationThread");
  pthread_mutex_lock(&base_file_mutex_);
  while (!stop_) {
    if (rotation_needed_) {
      pthread_mutex_unlock(&base_file_mutex_);
      const bool done = RotateOnce();
      pthread_mutex_lock(&base_file_mutex_);
      // rotation_needed_ is still set after a failure, so without this pause the loop would retry
      // at once.
      if (!done) PauseLocked();
    } else {
      pthread_cond_wait(&rotation_cond_, &base_file_mutex_);
    }
  }
  pthread_mutex_unlock(&base_file_mutex_);
}

void RotatedLog::PauseLocked() {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const int64_t pause_us = retry_pause_.InMicroseconds();
  // With a pause of 1.5 s and tv_nsec at 700000000, nanos is 1200000000, so tv_sec grows by 1 + 1
  // and tv_nsec becomes 200000000, keeping it below a full second. The deadline is absolute, so an
  // early wakeup does not lengthen the pause.
  int64_t nanos = deadline.tv_nsec + (pause_us % 1000000) * 1000;
  deadline.tv_sec += static_cast<time_t>(pause_us / 1000000 + nanos / 1000000000);
  deadline.tv_nsec = static_cast<long>(nanos % 1000000000);
  while (!stop_) {
    if (pthread_cond_timedwait(&rotation_cond_, &base_file_mutex_, &deadline) == ETIMEDOUT) {
      break;
    }
  }
}

bool RotatedLog::RotateOnce() {
  for (Observer* observer : observers_) observer->OnRotationStarting();
  bool done = false;
  if (reopen_pending_) {
    // The files were shifted already; only the fresh base file is missing.
    done = ReopenBaseFile();
    if (done) {
      reopen_pending_ = false;
      consecutive_failures_ = 0;
    }
  } else if (ShiftRotationFiles(base_path_, max_rotations_)) {
    done = ReopenBaseFile();
    if (done) {
      consecutive_failures_ = 0;
    } else {
      // Makes the next try skip the shift; a second one would push the files up another slot and
      // could lose the oldest for nothing.
      reopen_pending_ = true;
    }
  } else {
    const int32_t failures_before = consecutive_failures_++;
    // If the limit were 3, the first two failures in a row would only log and pause, and the third
    // would delete the files and start an empty one.
    if (failures_before < kMaxConsecutiveFailures - 1) {
      LOG(ERROR) << "Log rotation failed. base path: " << base_path_.value();
    } else {
      consecutive_failures_ = 0;
      DeleteAllRotationFiles(base_path_);
      done = ReopenBaseFile();
      if (!done) reopen_pending_ = true;
      LOG(ERROR) << "Max number of log rotation failures hit. Starting fresh."
                 << " base path: " << base_path_.value();
    }
  }
  for (Observer* observer : observers_) observer->OnRotationComplete();
  return done;
}

bool RotatedLog::ReopenBaseFile() {
  FILE* new_base_file_handle = OpenLogFile(base_path_, /*truncate=*/false);
  if (!new_base_file_handle) {
    // Lines keep landing in the old stream (now rotation file 1) until a retry works;
    // stopping the host from inside its logging would be worse.
    LOG(ERROR) << "Failed to open a fresh log file, still writing to the rotated one: "
               << base_path_.value();
    return false;
  }
  pthread_mutex_lock(&base_file_mutex_);
  // Swapped under the mutex, so no Write can be using the old stream when it is closed.
  fclose(base_file_);
  base_file_ = new_base_file_handle;
  size_ = 0;
  rotation_needed_ = false;
  pthread_mutex_unlock(&base_file_mutex_);
  return true;
}

}  // namespace vocari_client
