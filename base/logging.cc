#include "base/logging.h"

#include <fnmatch.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <streambuf>
#include <mutex>
#include <utility>
#include <vector>

namespace base {
namespace {

std::atomic<LogMessageHandlerFunction> g_handler{nullptr};
std::atomic<LogSeverity> g_min_level{LOG_INFO};
std::atomic<int> g_vlog_level{0};

constexpr int kItemProcessId = 1 << 0;
constexpr int kItemThreadId = 1 << 1;
constexpr int kItemTimestamp = 1 << 2;
constexpr int kItemTickCount = 1 << 3;
std::atomic<int> g_log_items{kItemProcessId | kItemThreadId};
std::atomic<LoggingDestination> g_destination{LoggingDestination::kStderr};

// getpid and gettid are system calls, as costly as the write of the line itself; both
// are cached, and a fork clears the caches in the child (whose forking thread is its
// only thread).
std::atomic<pid_t> g_cached_pid{0};
thread_local long t_cached_tid = 0;

void ClearIdCachesInChild() {
  g_cached_pid = 0;
  t_cached_tid = 0;
}

void RegisterForkHandlerOnce() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, &ClearIdCachesInChild);
    return true;
  }();
  (void)registered;
}

pid_t CachedProcessId() {
  pid_t pid = g_cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    RegisterForkHandlerOnce();
    pid = getpid();
    g_cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

long CachedThreadId() {
  if (t_cached_tid == 0) {
    RegisterForkHandlerOnce();
    t_cached_tid = static_cast<long>(syscall(SYS_gettid));
  }
  return t_cached_tid;
}

struct VModuleEntry {
  std::string pattern;
  int level;
};

// Patterns change rarely (start-up, tests); lookups take the lock only when a VLOG
// site is reached, which is off the hot path unless verbose logging is requested.
std::mutex& VModuleLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<VModuleEntry>& VModuleEntries() {
  static auto* entries = new std::vector<VModuleEntry>;
  return *entries;
}
std::atomic<bool> g_has_vmodule{false};

// Serialises stderr writes so that lines from different threads never interleave.
std::mutex& StderrLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string_view ModuleName(const char* file) {
  std::string_view base(BaseName(file));
  size_t dot = base.find('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return base;
}

// Null for the verbose levels, whose names carry a number.
const char* FixedSeverityName(LogSeverity severity) {
  switch (severity) {
    case LOG_INFO:
      return "INFO";
    case LOG_WARNING:
      return "WARNING";
    case LOG_ERROR:
      return "ERROR";
    case LOG_FATAL:
      return "FATAL";
  }
  return severity < 0 ? nullptr : "UNKNOWN";
}

}  // namespace

std::string LogSeverityName(LogSeverity severity) {
  if (const char* name = FixedSeverityName(severity)) return name;
  return "VERBOSE" + std::to_string(-severity);
}

void SetLogMessageHandler(LogMessageHandlerFunction handler) { g_handler = handler; }
LogMessageHandlerFunction GetLogMessageHandler() { return g_handler; }

void SetLogItems(bool enable_process_id, bool enable_thread_id, bool enable_timestamp,
                 bool enable_tickcount) {
  g_log_items = (enable_process_id ? kItemProcessId : 0) | (enable_thread_id ? kItemThreadId : 0) |
                (enable_timestamp ? kItemTimestamp : 0) | (enable_tickcount ? kItemTickCount : 0);
}

void SetLoggingDestination(LoggingDestination destination) { g_destination = destination; }

LoggingDestination GetLoggingDestination() { return g_destination; }

void SetMinLogLevel(LogSeverity level) {
  g_min_level = level > LOG_FATAL ? LOG_FATAL : level;
}
LogSeverity GetMinLogLevel() { return g_min_level; }

void SetVlogLevel(int level) { g_vlog_level = level; }

void SetVModule(const std::string& vmodule) {
  std::vector<VModuleEntry> parsed;
  size_t start = 0;
  while (start <= vmodule.size()) {
    size_t comma = vmodule.find(',', start);
    if (comma == std::string::npos) comma = vmodule.size();
    std::string item = vmodule.substr(start, comma - start);
    size_t eq = item.rfind('=');
    if (eq != std::string::npos && eq > 0) {
      const std::string value = item.substr(eq + 1);
      char* end = nullptr;
      long level = std::strtol(value.c_str(), &end, 10);
      if (!value.empty() && end && *end == '\0') {
        parsed.push_back({item.substr(0, eq), static_cast<int>(level)});
      }
    }
    start = comma + 1;
  }
  std::lock_guard<std::mutex> lock(VModuleLock());
  VModuleEntries() = std::move(parsed);
  g_has_vmodule = !VModuleEntries().empty();
}

bool MatchVlogPattern(std::string_view name, std::string_view pattern) {
  std::string n(name);
  std::string p(pattern);
  return fnmatch(p.c_str(), n.c_str(), 0) == 0;
}

int GetVlogLevel(const char* file) {
  if (g_has_vmodule) {
    std::lock_guard<std::mutex> lock(VModuleLock());
    for (const VModuleEntry& entry : VModuleEntries()) {
      const bool by_path = entry.pattern.find('/') != std::string::npos;
      if (by_path) {
        // Path patterns see the path without its extension.
        std::string_view subject(file);
        size_t dot = subject.rfind('.');
        size_t slash = subject.rfind('/');
        if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
          subject = subject.substr(0, dot);
        }
        // A path pattern may match a suffix of the path ("net/socket/*").
        std::string suffix_pattern = "*" + entry.pattern;
        if (MatchVlogPattern(subject, entry.pattern) ||
            MatchVlogPattern(subject, suffix_pattern)) {
          return entry.level;
        }
      } else if (MatchVlogPattern(ModuleName(file), entry.pattern)) {
        return entry.level;
      }
    }
  }
  return g_vlog_level;
}

bool VlogIsOn(const char* file, int level) { return level <= GetVlogLevel(file); }

std::string SystemErrorCodeToString(int error_code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling |buf|.
  const char* text = strerror_r(error_code, buf, sizeof(buf));
  return std::string(text) + " (" + std::to_string(error_code) + ")";
}

namespace internal {

// The text of one line, built in a string that is kept from line to line, so a line
// costs neither a stream construction nor an allocation once the thread has logged.
class LogLine : private std::streambuf {
 public:
  LogLine() : stream_(this) {}

  // Empties the line and returns the stream to a fresh stream's state.
  std::ostream& Start() {
    text_.resize(text_.capacity());
    setp(&text_[0], &text_[0] + text_.size());
    stream_.clear();
    stream_.flags(std::ios_base::skipws | std::ios_base::dec);
    stream_.precision(6);
    stream_.width(0);
    stream_.fill(' ');
    // A fresh stream takes the global locale of the moment.
    if (stream_.getloc() != std::locale()) stream_.imbue(std::locale());
    return stream_;
  }

  // The finished text; valid until the next Start().
  const std::string& Finish() {
    text_.resize(static_cast<size_t>(pptr() - pbase()));
    setp(nullptr, nullptr);
    return text_;
  }

  // An outsized line does not keep its memory for the thread's later lines.
  void Trim() {
    if (text_.capacity() > kKeptCapacity) std::string().swap(text_);
  }

  size_t length() const { return static_cast<size_t>(pptr() - pbase()); }

 private:
  static constexpr size_t kKeptCapacity = 16 * 1024;

  // Room for |more| bytes after what is written.
  void Reserve(size_t more) {
    const size_t used = length();
    if (used + more <= text_.size()) return;
    text_.resize(std::max(used + more, std::max<size_t>(2 * text_.size(), 256)));
    setp(&text_[0], &text_[0] + text_.size());
    pbump(static_cast<int>(used));
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    Reserve(1);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    if (count <= 0) return 0;
    Reserve(static_cast<size_t>(count));
    std::memcpy(pptr(), bytes, static_cast<size_t>(count));
    pbump(static_cast<int>(count));
    return count;
  }

  std::string text_;
  std::ostream stream_;
};

}  // namespace internal

namespace {

// The thread's line. Plain data, so it stays readable after the thread's destructors
// ran; from then on (and while the line is taken) messages bring a line of their own.
struct ThreadLine {
  internal::LogLine* line = nullptr;
  bool taken = false;
  bool gone = false;
};
thread_local ThreadLine t_line;

struct ThreadLineReaper {
  ~ThreadLineReaper() {
    delete t_line.line;
    t_line.line = nullptr;
    t_line.gone = true;
  }
  bool armed = false;
};
thread_local ThreadLineReaper t_line_reaper;

internal::LogLine* TakeLine() {
  if (t_line.taken || t_line.gone) return new internal::LogLine;
  if (!t_line.line) {
    t_line.line = new internal::LogLine;
    t_line_reaper.armed = true;
  }
  t_line.taken = true;
  return t_line.line;
}

void ReturnLine(internal::LogLine* line) {
  if (line != t_line.line) {
    delete line;
    return;
  }
  line->Trim();
  t_line.taken = false;
}

// The date and time of the last stamped second, per thread: local-time conversion is
// done once a second rather than once a line.
struct StampCache {
  time_t second = -1;
  char text[12];  // "MMDD/HHMMSS."
};
thread_local StampCache t_stamp;

char* AppendTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

char* AppendDecimal(char* out, long long value) {
  unsigned long long magnitude = static_cast<unsigned long long>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
  }
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// "MMDD/HHMMSS.uuuuuu:" of the local time now.
char* AppendTimestamp(char* out) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  if (now.tv_sec != t_stamp.second) {
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char* p = t_stamp.text;
    p = AppendTwoDigits(p, local.tm_mon + 1);
    p = AppendTwoDigits(p, local.tm_mday);
    *p++ = '/';
    p = AppendTwoDigits(p, local.tm_hour);
    p = AppendTwoDigits(p, local.tm_min);
    p = AppendTwoDigits(p, local.tm_sec);
    *p = '.';
    t_stamp.second = now.tv_sec;
  }
  std::memcpy(out, t_stamp.text, sizeof(t_stamp.text));
  out += sizeof(t_stamp.text);
  long micros = static_cast<long>(now.tv_usec);
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out[6] = ':';
  return out + 7;
}

}  // namespace

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : severity_(severity), file_(file), line_(line) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line, const char* condition)
    : severity_(LOG_FATAL), file_(file), line_(line) {
  Init(file, line);
  *stream_ << "Check failed: " << condition << ". ";
}

LogMessage::LogMessage(const char* file, int line, std::string* result)
    : severity_(LOG_FATAL), file_(file), line_(line) {
  Init(file, line);
  *stream_ << "Check failed: " << *result;
  delete result;
}

void LogMessage::Init(const char* file, int line) {
  line_buffer_ = TakeLine();
  stream_ = &line_buffer_->Start();
  const int items = g_log_items.load();
  // Everything but the file name fits here; the prefix goes into the line in one piece.
  char prefix[128];
  char* p = prefix;
  *p++ = '[';
  if (items & kItemProcessId) {
    p = AppendDecimal(p, CachedProcessId());
    *p++ = ':';
  }
  if (items & kItemThreadId) {
    p = AppendDecimal(p, CachedThreadId());
    *p++ = ':';
  }
  if (items & kItemTimestamp) p = AppendTimestamp(p);
  if (items & kItemTickCount) {
    struct timespec ticks;
    clock_gettime(CLOCK_MONOTONIC, &ticks);
    p = AppendDecimal(p, static_cast<long long>(ticks.tv_sec) * 1000000 + ticks.tv_nsec / 1000);
    *p++ = ':';
  }
  if (const char* name = FixedSeverityName(severity_)) {
    const size_t length = std::strlen(name);
    std::memcpy(p, name, length);
    p += length;
  } else {
    std::memcpy(p, "VERBOSE", 7);
    p = AppendDecimal(p + 7, -static_cast<long long>(severity_));
  }
  *p++ = ':';
  stream_->write(prefix, p - prefix);
  const char* base_name = BaseName(file);
  stream_->write(base_name, static_cast<std::streamsize>(std::strlen(base_name)));
  p = prefix;
  *p++ = '(';
  p = AppendDecimal(p, line);
  *p++ = ')';
  *p++ = ']';
  *p++ = ' ';
  stream_->write(prefix, p - prefix);
  message_start_ = line_buffer_->length();
}

LogMessage::~LogMessage() {
  *stream_ << '\n';
  const std::string& str = line_buffer_->Finish();
  LogMessageHandlerFunction handler = g_handler.load();
  bool handled = false;
  if (handler) {
    handled = handler(severity_, file_, line_, message_start_, str);
  }
  if ((!handled && g_destination.load() == LoggingDestination::kStderr) ||
      severity_ == LOG_FATAL) {
    std::lock_guard<std::mutex> lock(StderrLock());
    // One write per line, so concurrent writers never interleave inside a line.
    ssize_t ignored = write(STDERR_FILENO, str.data(), str.size());
    (void)ignored;
  }
  if (severity_ == LOG_FATAL) {
    std::abort();
  }
  ReturnLine(line_buffer_);
}

ErrnoLogMessage::ErrnoLogMessage(const char* file, int line, LogSeverity severity,
                                 int err)
    : err_(err), log_message_(file, line, severity) {}

ErrnoLogMessage::~ErrnoLogMessage() {
  stream() << ": " << SystemErrorCodeToString(err_);
}

}  // namespace base
