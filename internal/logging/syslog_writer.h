// The two syslog calls of the logging manager, kept apart because <syslog.h> defines
// macros (LOG_INFO, LOG_WARNING, ...) that clash with the base library's severities.
#ifndef INTERNAL_LOGGING_SYSLOG_WRITER_H_
#define INTERNAL_LOGGING_SYSLOG_WRITER_H_

#include <string>

namespace vocari_client {
namespace syslog_internal {

// openlog("LibVocari", LOG_PID, LOG_USER).
void OpenSyslog();
// syslog(priority, "%s", line): the line is never taken as a format.
void WriteSyslog(int priority, const std::string& line);

}  // namespace syslog_internal
}  // namespace vocari_client

#endif  // INTERNAL_LOGGING_SYSLOG_WRITER_H_
