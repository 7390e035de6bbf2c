// Captures log lines in tests. While alive, it is the process's log sink; lines are
// kept (and, unless |also_print| is false, still printed). Thread-safe: lines may
// arrive from any thread. Only one capture may be alive at a time.
#ifndef BASE_TEST_SCOPED_LOG_CAPTURE_H_
#define BASE_TEST_SCOPED_LOG_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"

namespace base {
namespace test {

class ScopedLogCapture {
 public:
  struct Line {
    LogSeverity severity;
    std::string file;  // Base name of the source file.
    int line;
    std::string message;  // Without prefix and trailing newline.
  };

  explicit ScopedLogCapture(bool also_print = true);
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  ~ScopedLogCapture();

  std::vector<Line> lines() const;
  std::vector<std::string> messages() const;
  // Messages at exactly |severity|.
  std::vector<std::string> MessagesAt(LogSeverity severity) const;
  // How many captured messages contain |needle|.
  int CountContaining(const std::string& needle) const;
  bool Contains(const std::string& needle) const { return CountContaining(needle) > 0; }
  // Blocks the calling thread, without running its tasks, until a captured message
  // contains |needle| or |timeout| has passed; true when one does.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  static bool Handler(LogSeverity severity, const char* file, int line,
                      size_t message_start, const std::string& str);

  const bool also_print_;
  LogMessageHandlerFunction previous_;
  mutable std::mutex lock_;
  mutable std::condition_variable added_;
  std::vector<Line> lines_;
};

}  // namespace test
}  // namespace base

#endif  // BASE_TEST_SCOPED_LOG_CAPTURE_H_
