#include "internal/logging/logging_manager.h"

#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <set>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "internal/logging/syslog_writer.h"
#include "internal/utils/logging/rotated_log.h"
#include "internal/utils/logging/rotated_log_lock_file_observer.h"
#include "internal/utils/logging/rotated_log_mutex_observer.h"

namespace vocari_client {
namespace {

// Where file output goes once the manager is gone: the old base file, capped at one
// file's share of the budget.
struct FallbackFile {
  FILE* stream = nullptr;  // Null when it could not be opened.
  int64_t position = -1;   // -1 when unknown.
  int64_t cap = 0;
  bool full = false;  // Once set, stays set.
};

// Statically initialised: usable before and after any constructor or destructor.
// Atomic: the entry point asks for it from whichever thread creates a manager.
std::atomic<LoggingManager*> g_logging_manager{nullptr};
pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;
RotatedLog* g_active_log = nullptr;     // Guarded by g_log_lock.
FallbackFile* g_fallback = nullptr;     // Guarded by g_log_lock.
uint32_t g_destinations = 0;            // Guarded by g_log_lock.

void CloseFallbackLocked() {
  if (!g_fallback) return;
  if (g_fallback->stream) fclose(g_fallback->stream);
  delete g_fallback;
  g_fallback = nullptr;
}

// Syslog priorities: info 6, warning 4, err 3, crit 2; verbose lines debug 7.
int SyslogPriority(base::LogSeverity severity) {
  switch (severity) {
    case base::LOG_INFO:
      return 6;
    case base::LOG_WARNING:
      return 4;
    case base::LOG_ERROR:
      return 3;
    case base::LOG_FATAL:
      return 2;
  }
  return 7;
}

}  // namespace

LoggingManager::LoggingManager(const UserConfig::LoggingSection& logging,
                               const UserConfig::InternalSection& internal,
                               const std::string& file_name) {
  CHECK(!g_logging_manager.load()) << "Multiple LoggingManagers may not exist in the same process";
  g_logging_manager.store(this);

  for (const std::string& word : logging.output_type.value()) {
    if (word == "SYSTEM_DEBUG") destinations_ |= kSystemDebug;
    if (word == "SYSLOG") destinations_ |= kSyslog;
  }
  level_ = logging.level.value();
  vmodule_ = internal.logging_vmodule.value();
  timestamps_ = internal.enable_log_timestamps.value();
  line_callback_ = [](const std::string& line, int severity) {
    return HandleLogMessage(severity, nullptr, 0, 0, line);
  };

  InitializeLogging();
  const UserConfig::InternalSection internal_copy = internal;
  InitializeFileLogging(logging, internal_copy, file_name);

  if (!base::GetLogMessageHandler()) {
    if (destinations_ & kSyslog) syslog_internal::OpenSyslog();
    base::SetLogMessageHandler(&LoggingManager::HandleLogMessage);
  }

  pthread_mutex_lock(&g_log_lock);
  g_destinations = destinations_;
  CloseFallbackLocked();
  g_active_log = log_.get();
  pthread_mutex_unlock(&g_log_lock);
}

LoggingManager::~LoggingManager() {
  pthread_mutex_lock(&g_log_lock);
  if (g_active_log) {
    auto* fallback = new FallbackFile;
    fallback->stream = OpenLogFile(g_active_log->base_path(), /*truncate=*/false);
    if (fallback->stream && fseeko(fallback->stream, 0, SEEK_END) == 0) {
      fallback->position = ftello(fallback->stream);
    }
    fallback->cap = g_active_log->max_file_size();
    g_active_log = nullptr;
    CloseFallbackLocked();
    g_fallback = fallback;
  }
  pthread_mutex_unlock(&g_log_lock);
  g_logging_manager.store(nullptr);
  // The rotation thread is joined outside the log lock: its last lines may still need
  // it.
  log_.reset();
  mutex_observer_ = nullptr;
  lock_file_observer_.reset();
}

void LoggingManager::InitializeFileLogging(const UserConfig::LoggingSection& logging,
                                           const UserConfig::InternalSection& internal,
                                           const std::string& file_name) {
  if (internal.disable_log_files.value()) return;
  RotatedLog::Settings settings;
  const base::FilePath logging_dir(logging.directory.value());
  CHECK(base::DirectoryExists(logging_dir) && base::PathIsWritable(logging_dir))
      << logging_dir.value() << " must exist and be writable";
  settings.base_path = logging_dir.Append(file_name);
  settings.max_rotations = 4;
  // Five files (the base and four rotations) share the budget; 32-bit arithmetic as
  // the budget is at most 8192 KiB.
  const int32_t max_size_kb = logging.max_size_kb.value();
  settings.max_file_size = static_cast<int64_t>((max_size_kb * 1024) / 5);
  settings.open_mode = 1;
  lock_file_observer_ = std::make_unique<RotatedLogLockFileObserver>(settings.base_path);
  mutex_observer_ = base::MakeRefCounted<RotatedLogMutexObserver>();
  std::vector<RotatedLog::Observer*> observers = {lock_file_observer_.get(),
                                                  mutex_observer_.get()};
  log_ = RotatedLog::Create(settings, std::move(observers));
  CHECK(log_) << "Failed to initialize file logging: " << settings.base_path.value();
}

// static
const LoggingManager* LoggingManager::Get() { return g_logging_manager.load(); }

// static
bool LoggingManager::HandleLogMessage(base::LogSeverity severity, const char* file, int line,
                                      size_t message_start, const std::string& str) {
  pthread_mutex_lock(&g_log_lock);
  if (g_active_log) {
    g_active_log->Write(str.data(), str.size());
  } else if (g_fallback && g_fallback->stream && !g_fallback->full) {
    if (g_fallback->position == -1 ||
        g_fallback->position + static_cast<int64_t>(str.size()) > g_fallback->cap) {
      g_fallback->full = true;
    } else {
      const size_t written = fwrite(str.data(), 1, str.size(), g_fallback->stream);
      g_fallback->position += static_cast<int64_t>(written);
      fflush(g_fallback->stream);
    }
  }
  const uint32_t destinations = g_destinations;
  pthread_mutex_unlock(&g_log_lock);
  // Outside the log lock: syslog can block on the daemon (bounded by the writer).
  if (destinations & kSyslog) syslog_internal::WriteSyslog(SyslogPriority(severity), str);
  return !(destinations & kSystemDebug) && severity != base::LOG_FATAL;
}

}  // namespace vocari_client
