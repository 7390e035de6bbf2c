/*
 * Each log line is built in memory and leaves the process only in the LogMessage destructor: the
 * constructor streams the prefix, the caller appends its text, and destruction adds the newline,
 * writes, flushes and, for a FATAL line, aborts.
 */
#include "contrib/core/logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vocari {
namespace core {
namespace {

// Returns a pointer into |path|, not a copy; a path without a slash comes back whole.
const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

std::string LogSeverityName(int severity) {
  // Widened before the negation because -INT_MIN does not fit an int; -3 gives "VERBOSE3".
  if (severity < 0) return "VERBOSE" + std::to_string(-static_cast<long long>(severity));
  switch (severity) {
    case kLogInfo:
      return "INFO";
    case kLogWarning:
      return "WARNING";
    case kLogError:
      return "ERROR";
    case kLogFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

LogMessage::LogMessage(const char* file, int line, int severity)
    : severity_(severity) {
  stream_ << "[" << LogSeverityName(severity) << ":" << BaseName(file) << "("
          << line << ")] ";
}

LogMessage::~LogMessage() {
  stream_ << "\n";
  const std::string text = stream_.str();
  // One write for the whole line so lines from several threads never interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  if (severity_ == kLogFatal) std::abort();
}

}  // namespace core
}  // namespace vocari
