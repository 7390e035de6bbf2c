// The base-library settings step of the logging manager.
#include "base/logging.h"
#include "internal/logging/logging_manager.h"
#include "internal/logging/logging_manager_internal.h"

namespace vocari_client {

namespace logging_internal {
bool g_vmodule_installed = false;
}  // namespace logging_internal

// static
base::LogSeverity LoggingManager::SeverityFromLevelWord(const std::string& word) {
  if (word == "VERBOSE") return base::LOG_VERBOSE;
  if (word == "INFO") return base::LOG_INFO;
  if (word == "WARNING") return base::LOG_WARNING;
  if (word == "ERROR") return base::LOG_ERROR;
  if (word == "FATAL") return base::LOG_FATAL;
  return base::LOG_INFO;
}

void LoggingManager::InitializeLogging() {
  base::SetLogItems(/*enable_process_id=*/true, /*enable_thread_id=*/true,
                    /*enable_timestamp=*/timestamps_, /*enable_tickcount=*/false);
  if (destinations_ != 0) {
    base::SetLoggingDestination(base::LoggingDestination::kStderr);
    base::SetMinLogLevel(SeverityFromLevelWord(level_));
  } else {
    base::SetLoggingDestination(base::LoggingDestination::kNone);
  }
  // A library has no command line of its own to carry a vmodule switch: the
  // setting goes straight to the base library, and only the first one of the
  // process counts.
  if (!logging_internal::g_vmodule_installed && !vmodule_.empty()) {
    logging_internal::g_vmodule_installed = true;
    base::SetVModule(vmodule_);
  }
}

}  // namespace vocari_client
