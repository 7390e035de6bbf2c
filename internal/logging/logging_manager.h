// Decides, once per process, where the library's log lines go: standard error, syslog
// (identity "LibVocari") and size-rotated log files in the configured directory. It
// configures the base logging and installs a log-message handler that copies every
// formatted line into the files and, when configured, into syslog.
//
// One live manager per process (a second is a fatal check). Built and destroyed on
// the library entry's thread; the handler runs on whichever thread logs, writing the
// files under one process-wide log lock and handing syslog lines, outside it, to the
// syslog writer (which waits on a stalled daemon only so long). After destruction the handler stays installed and appends
// further lines to the base log file, up to one file's share of the size budget.
#ifndef INTERNAL_LOGGING_LOGGING_MANAGER_H_
#define INTERNAL_LOGGING_LOGGING_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "internal/vocari/config/config_string.h"

namespace vocari_client {

class RotatedLog;
class RotatedLogLockFileObserver;
class RotatedLogMutexObserver;

class LoggingManager {
 public:
  // Bits of the destination set.
  static constexpr uint32_t kSystemDebug = 1;
  static constexpr uint32_t kSyslog = 2;

  // Sends one formatted line (text, severity) into the same sinks as the handler.
  using LineCallback = std::function<bool(const std::string& line, int severity)>;

  // |file_name| is the base log file's name inside "logging"."directory" (the library
  // passes "libvocari.log"). The configuration must be valid. A missing or unwritable
  // directory while file logging is on is a fatal check.
  LoggingManager(const UserConfig::LoggingSection& logging,
                 const UserConfig::InternalSection& internal, const std::string& file_name);
  LoggingManager(const LoggingManager&) = delete;
  LoggingManager& operator=(const LoggingManager&) = delete;
  // Hands file output over to the fallback file and dismantles file logging. The
  // handler stays installed and syslog open.
  ~LoggingManager();

  // The base library's log-message handler. Uses only |severity| and the complete
  // formatted line |str|. True ("handled") when "SYSTEM_DEBUG" is not configured and
  // the line is not FATAL.
  static bool HandleLogMessage(base::LogSeverity severity, const char* file, int line,
                               size_t message_start, const std::string& str);

  // The live manager of this process, or null. Any thread; a read of the slot only.
  static const LoggingManager* Get();

  // "VERBOSE" -1, "INFO" 0, "WARNING" 1, "ERROR" 2, "FATAL" 3; any other word 0.
  static base::LogSeverity SeverityFromLevelWord(const std::string& word);

  const LineCallback& line_callback() const { return line_callback_; }
  uint32_t destinations() const { return destinations_; }
  // Null when file logging is off.
  const RotatedLog* rotated_log() const { return log_.get(); }

 private:
  void InitializeLogging();
  void InitializeFileLogging(const UserConfig::LoggingSection& logging,
                             const UserConfig::InternalSection& internal,
                             const std::string& file_name);

  uint32_t destinations_ = 0;
  std::string level_;
  std::string vmodule_;
  bool timestamps_ = true;
  LineCallback line_callback_;
  std::unique_ptr<RotatedLogLockFileObserver> lock_file_observer_;
  base::scoped_refptr<RotatedLogMutexObserver> mutex_observer_;
  std::unique_ptr<RotatedLog> log_;
};

}  // namespace vocari_client

#endif  // INTERNAL_LOGGING_LOGGING_MANAGER_H_
