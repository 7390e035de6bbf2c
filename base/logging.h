// Logging and fatal checks for the whole library.
//
// LOG(severity) writes one line through the process-wide sink; VLOG(n) writes at
// VERBOSE level n when the per-file verbosity allows it. CHECK* stop the process with
// "Check failed: " and the condition; DCHECK* do the same in debug builds only.
//
// Thread-safe: any thread may log. The sink is replaced by the logging manager at
// start-up (SetLogMessageHandler); until then lines go to stderr.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <cerrno>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

using LogSeverity = int;
constexpr LogSeverity LOG_VERBOSE = -1;
constexpr LogSeverity LOG_INFO = 0;
constexpr LogSeverity LOG_WARNING = 1;
constexpr LogSeverity LOG_ERROR = 2;
constexpr LogSeverity LOG_FATAL = 3;
#if defined(NDEBUG)
constexpr LogSeverity LOG_DFATAL = LOG_ERROR;
#else
constexpr LogSeverity LOG_DFATAL = LOG_FATAL;
#endif

// Printed name of a severity: "VERBOSE1".."VERBOSEn" below 0, "INFO", "WARNING",
// "ERROR", "FATAL"; "UNKNOWN" above FATAL.
std::string LogSeverityName(LogSeverity severity);

// The sink: receives every formatted line (prefix + message + "\n"). |message_start|
// is the offset of the message after the prefix. Return true when the line was
// handled; false lets the default stderr writer print it as well.
using LogMessageHandlerFunction = bool (*)(LogSeverity severity, const char* file,
                                           int line, size_t message_start,
                                           const std::string& str);
void SetLogMessageHandler(LogMessageHandlerFunction handler);
LogMessageHandlerFunction GetLogMessageHandler();

// Items of the line prefix "[pid:tid:MMDD/HHMMSS.uuuuuu:tick:SEVERITY:file(line)] ".
// By default the process id and the thread id are on, the local timestamp (month,
// day, hours, minutes, seconds and six decimals) and the tick count (monotonic
// microseconds) off.
void SetLogItems(bool enable_process_id, bool enable_thread_id, bool enable_timestamp,
                 bool enable_tickcount);

// Where a line goes when no handler took it: standard error (the default) or nowhere.
// A FATAL line always reaches standard error.
enum class LoggingDestination { kNone, kStderr };
void SetLoggingDestination(LoggingDestination destination);
LoggingDestination GetLoggingDestination();

// Lines below this severity are dropped (VLOG is governed by the verbosity instead).
void SetMinLogLevel(LogSeverity level);
LogSeverity GetMinLogLevel();

// Verbosity. The global level applies to files without a matching pattern. Patterns
// are "--vmodule"-style: comma-separated "pattern=level" pairs, where a pattern is
// matched against the file's base name without extension ("socket_posix"), or, when it
// contains a '/', against the whole path; '*' and '?' are wildcards.
void SetVlogLevel(int level);
void SetVModule(const std::string& vmodule);
int GetVlogLevel(const char* file);
bool VlogIsOn(const char* file, int level);

// Matches |name| against |pattern| with '*' (any run) and '?' (any one character).
bool MatchVlogPattern(std::string_view name, std::string_view pattern);

// Text of an errno value, e.g. "No such file or directory (2)".
std::string SystemErrorCodeToString(int error_code);

namespace internal {
class LogLine;
}  // namespace internal

// Builds one line and hands it to the sink when destroyed. FATAL aborts afterwards.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  // For failed checks: starts the message with "Check failed: " + |condition| + ". ".
  LogMessage(const char* file, int line, const char* condition);
  // Takes ownership of a comparison failure text made by the CHECK_op helpers.
  LogMessage(const char* file, int line, std::string* result);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return *stream_; }
  LogSeverity severity() const { return severity_; }

 private:
  void Init(const char* file, int line);

  LogSeverity severity_;
  // The thread's reusable line, or one of this message's own while the thread's is
  // taken (a line logged while another is being built or handed out).
  internal::LogLine* line_buffer_;
  std::ostream* stream_;
  size_t message_start_ = 0;
  const char* file_;
  int line_;
};

// Appends the errno text of |err| (": " + text) to the message before it is sent.
class ErrnoLogMessage {
 public:
  ErrnoLogMessage(const char* file, int line, LogSeverity severity, int err);
  ErrnoLogMessage(const ErrnoLogMessage&) = delete;
  ErrnoLogMessage& operator=(const ErrnoLogMessage&) = delete;
  ~ErrnoLogMessage();
  std::ostream& stream() { return log_message_.stream(); }

 private:
  int err_;
  LogMessage log_message_;
};

// Turns "LOG(x) << a" into a void expression in the conditional macros below.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

// Comparison helpers for CHECK_EQ and friends: nullptr when the check holds, else the
// text "Check failed: a == b (va vs. vb)".
template <typename T>
void PrintCheckValue(std::ostream& os, const T& v) {
  if constexpr (std::is_enum_v<T>) {
    os << static_cast<std::underlying_type_t<T>>(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    os << "nullptr";
  } else {
    os << v;
  }
}

template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* names) {
  std::ostringstream ss;
  ss << names << " (";
  PrintCheckValue(ss, v1);
  ss << " vs. ";
  PrintCheckValue(ss, v2);
  ss << ")";
  return new std::string(ss.str());
}

#define BASE_DEFINE_CHECK_OP_IMPL(name, op)                                    \
  template <typename T1, typename T2>                                          \
  inline std::string* Check##name##Impl(const T1& v1, const T2& v2,            \
                                        const char* names) {                   \
    if (v1 op v2) return nullptr;                                              \
    return ::base::MakeCheckOpString(v1, v2, names);                           \
  }
BASE_DEFINE_CHECK_OP_IMPL(EQ, ==)
BASE_DEFINE_CHECK_OP_IMPL(NE, !=)
BASE_DEFINE_CHECK_OP_IMPL(LE, <=)
BASE_DEFINE_CHECK_OP_IMPL(LT, <)
BASE_DEFINE_CHECK_OP_IMPL(GE, >=)
BASE_DEFINE_CHECK_OP_IMPL(GT, >)
#undef BASE_DEFINE_CHECK_OP_IMPL

}  // namespace base

#define BASE_LOG_SEVERITY_INFO ::base::LOG_INFO
#define BASE_LOG_SEVERITY_WARNING ::base::LOG_WARNING
#define BASE_LOG_SEVERITY_ERROR ::base::LOG_ERROR
#define BASE_LOG_SEVERITY_FATAL ::base::LOG_FATAL
#define BASE_LOG_SEVERITY_DFATAL ::base::LOG_DFATAL

#define LOG_IS_ON(severity) \
  (BASE_LOG_SEVERITY_##severity >= ::base::GetMinLogLevel())

#define LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : ::base::LogMessageVoidify() & (stream)

#define LOG_STREAM(severity) \
  ::base::LogMessage(__FILE__, __LINE__, BASE_LOG_SEVERITY_##severity).stream()

#define LOG(severity) LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity))
#define LOG_IF(severity, condition) \
  LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity) && (condition))

// Logs with ": " and the text of errno (read before the message is built).
#define PLOG(severity)                                                        \
  LAZY_STREAM(::base::ErrnoLogMessage(__FILE__, __LINE__,                     \
                                      BASE_LOG_SEVERITY_##severity, errno)    \
                  .stream(),                                                  \
              LOG_IS_ON(severity))

#define VLOG_IS_ON(verbose_level) ::base::VlogIsOn(__FILE__, (verbose_level))
#define VLOG(verbose_level)                                                  \
  LAZY_STREAM(::base::LogMessage(__FILE__, __LINE__, -(verbose_level)).stream(), \
              VLOG_IS_ON(verbose_level))
#define VLOG_IF(verbose_level, condition)                                    \
  LAZY_STREAM(::base::LogMessage(__FILE__, __LINE__, -(verbose_level)).stream(), \
              VLOG_IS_ON(verbose_level) && (condition))

#define CHECK(condition)                                                      \
  LAZY_STREAM(::base::LogMessage(__FILE__, __LINE__, #condition).stream(),    \
              !(condition))

#define PCHECK(condition)                                                     \
  LAZY_STREAM(::base::ErrnoLogMessage(__FILE__, __LINE__, ::base::LOG_FATAL,  \
                                      errno).stream()                         \
                  << "Check failed: " #condition ". ",                         \
              !(condition))

#define CHECK_OP(name, op, val1, val2)                                        \
  if (std::string* _result =                                                  \
          ::base::Check##name##Impl((val1), (val2), #val1 " " #op " " #val2)) \
  ::base::LogMessage(__FILE__, __LINE__, _result).stream()

#define CHECK_EQ(val1, val2) CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) CHECK_OP(NE, !=, val1, val2)
#define CHECK_LE(val1, val2) CHECK_OP(LE, <=, val1, val2)
#define CHECK_LT(val1, val2) CHECK_OP(LT, <, val1, val2)
#define CHECK_GE(val1, val2) CHECK_OP(GE, >=, val1, val2)
#define CHECK_GT(val1, val2) CHECK_OP(GT, >, val1, val2)

#if defined(NDEBUG)
#define DCHECK_IS_ON() 0
#else
#define DCHECK_IS_ON() 1
#endif

#if DCHECK_IS_ON()
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DLOG(severity) LOG(severity)
#define DVLOG(level) VLOG(level)
#else
// Evaluates nothing, but keeps the operands compiled so they stay valid code.
#define DCHECK(condition) LAZY_STREAM(LOG_STREAM(FATAL), false && (condition))
#define BASE_DCHECK_OP_NOP(a, b) LAZY_STREAM(LOG_STREAM(FATAL), false && ((a) == (a)) && ((b) == (b)))
#define DCHECK_EQ(a, b) BASE_DCHECK_OP_NOP(a, b)
#define DCHECK_NE(a, b) BASE_DCHECK_OP_NOP(a, b)
#define DCHECK_LE(a, b) BASE_DCHECK_OP_NOP(a, b)
#define DCHECK_LT(a, b) BASE_DCHECK_OP_NOP(a, b)
#define DCHECK_GE(a, b) BASE_DCHECK_OP_NOP(a, b)
#define DCHECK_GT(a, b) BASE_DCHECK_OP_NOP(a, b)
#define DLOG(severity) LAZY_STREAM(LOG_STREAM(severity), false)
#define DVLOG(level) LAZY_STREAM(LOG_STREAM(INFO), false)
#endif

// Marks code that must never run: prints "Not implemented reached in " plus the
// enclosing function's signature and stops the process.
#define NOTREACHED() \
  LOG(FATAL) << "Not implemented reached in " << __PRETTY_FUNCTION__ << " "

// Logs "Not implemented reached in <signature>" at ERROR and goes on.
#define NOTIMPLEMENTED() \
  LOG(ERROR) << "Not implemented reached in " << __PRETTY_FUNCTION__

#endif  // BASE_LOGGING_H_
