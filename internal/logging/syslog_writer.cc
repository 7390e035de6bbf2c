#include "internal/logging/syslog_writer.h"

#include <syslog.h>

namespace vocari_client {
namespace syslog_internal {

void OpenSyslog() { openlog("LibVocari", LOG_PID, LOG_USER); }

void WriteSyslog(int priority, const std::string& line) { syslog(priority, "%s", line.c_str()); }

}  // namespace syslog_internal
}  // namespace vocari_client
