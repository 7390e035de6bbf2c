// The two syslog calls of the logging manager, kept apart because <syslog.h> defines
// macros (LOG_INFO, LOG_WARNING, ...) that clash with the base library's severities.
//
// syslog() blocks while the syslog daemon takes nothing (its socket full, the daemon
// stopped or frozen), and the C library lets one caller at a time in. So the calls
// are made by one writer thread of this module: a logging thread queues its line and
// waits for it to be written, at most kSyslogWaitMs. A line that was not written in
// that time stays queued, and until the writer gets a line through again nobody waits;
// at most kSyslogQueuedLines lines wait, further ones are dropped and counted, and the
// count goes to syslog once it takes lines again. A forked child starts a writer of
// its own when it first writes.
#ifndef INTERNAL_LOGGING_SYSLOG_WRITER_H_
#define INTERNAL_LOGGING_SYSLOG_WRITER_H_

#include <string>

namespace vocari_client {
namespace syslog_internal {

constexpr int kSyslogWaitMs = 500;
constexpr int kSyslogQueuedLines = 1000;

// openlog("LibVocari", LOG_PID, LOG_USER).
void OpenSyslog();
// syslog(priority, "%s", line) on the writer thread: the line is never taken as a
// format. Any thread; blocks at most kSyslogWaitMs.
void WriteSyslog(int priority, const std::string& line);

}  // namespace syslog_internal
}  // namespace vocari_client

#endif  // INTERNAL_LOGGING_SYSLOG_WRITER_H_
