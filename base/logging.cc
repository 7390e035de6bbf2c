#include "base/logging.h"

#include <fnmatch.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

std::string LogSeverityName(LogSeverity severity) {
  if (severity < 0) return "VERBOSE" + std::to_string(-severity);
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
  return "UNKNOWN";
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

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : severity_(severity), file_(file), line_(line) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line, const char* condition)
    : severity_(LOG_FATAL), file_(file), line_(line) {
  Init(file, line);
  stream_ << "Check failed: " << condition << ". ";
}

LogMessage::LogMessage(const char* file, int line, std::string* result)
    : severity_(LOG_FATAL), file_(file), line_(line) {
  Init(file, line);
  stream_ << "Check failed: " << *result;
  delete result;
}

void LogMessage::Init(const char* file, int line) {
  const int items = g_log_items.load();
  stream_ << '[';
  if (items & kItemProcessId) stream_ << CachedProcessId() << ':';
  if (items & kItemThreadId) stream_ << CachedThreadId() << ':';
  if (items & kItemTimestamp) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%02d%02d/%02d%02d%02d.%06ld:", local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<long>(now.tv_usec));
    stream_ << stamp;
  }
  if (items & kItemTickCount) {
    struct timespec ticks;
    clock_gettime(CLOCK_MONOTONIC, &ticks);
    stream_ << static_cast<long long>(ticks.tv_sec) * 1000000 + ticks.tv_nsec / 1000 << ':';
  }
  stream_ << LogSeverityName(severity_) << ':' << BaseName(file) << '(' << line << ")] ";
  message_start_ = static_cast<size_t>(stream_.tellp());
}

LogMessage::~LogMessage() {
  stream_ << '\n';
  const std::string str = stream_.str();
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
}

ErrnoLogMessage::ErrnoLogMessage(const char* file, int line, LogSeverity severity,
                                 int err)
    : err_(err), log_message_(file, line, severity) {}

ErrnoLogMessage::~ErrnoLogMessage() {
  stream() << ": " << SystemErrorCodeToString(err_);
}

}  // namespace base
