// Log lines and fatal checks of the C interface and the reference platform.
//
// These components do not use the base layer's logging sink: a line is written
// straight to standard error as "[SEVERITY:file.cc(123)] text\n" with one write and a
// flush, and a FATAL line aborts the process once it is fully written.
//
// Any thread may log. Lines from different threads are not otherwise ordered.
#ifndef CONTRIB_CORE_LOGGING_H_
#define CONTRIB_CORE_LOGGING_H_

#include <sstream>
#include <string>

namespace vocari {
namespace core {

constexpr int kLogInfo = 0;
constexpr int kLogWarning = 1;
constexpr int kLogError = 2;
constexpr int kLogFatal = 3;

// "INFO", "WARNING", "ERROR", "FATAL"; "VERBOSE" + n for a severity of -n; "UNKNOWN"
// above FATAL.
std::string LogSeverityName(int severity);

// One line under construction. The prefix is formatted when the line starts; the
// line is written when the object is destroyed.
class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }

 private:
  const int severity_;
  std::ostringstream stream_;
};

// Makes "CORE_CHECK(x) << a" a void expression.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace core
}  // namespace vocari

#define CORE_LOG_SEVERITY_INFO ::vocari::core::kLogInfo
#define CORE_LOG_SEVERITY_WARNING ::vocari::core::kLogWarning
#define CORE_LOG_SEVERITY_ERROR ::vocari::core::kLogError
#define CORE_LOG_SEVERITY_FATAL ::vocari::core::kLogFatal

#define CORE_LOG(severity)                                  \
  ::vocari::core::LogMessage(__FILE__, __LINE__,            \
                             CORE_LOG_SEVERITY_##severity)  \
      .stream()

// A failed check logs FATAL "Failed: " + the condition + " " + the streamed message,
// then aborts. The condition text is taken after macro expansion (NULL shows as the
// compiler's null constant), so it reads as the compiler saw it.
#define CORE_CHECK(condition) CORE_CHECK_EXPANDED(condition)
#define CORE_CHECK_EXPANDED(condition)                                     \
  (condition) ? (void)0                                                    \
              : ::vocari::core::LogMessageVoidify() &                      \
                    ::vocari::core::LogMessage(__FILE__, __LINE__,         \
                                               ::vocari::core::kLogFatal)  \
                            .stream()                                      \
                        << "Failed: " #condition " "

#endif  // CONTRIB_CORE_LOGGING_H_
