/*
 * Replaces the process's log handler with one that stores messages in the live capture object and
 * wakes waiters. The handler is a static function, so it finds its object through g_active, which
 * also enforces the limit of one capture. lock_ guards the stored lines; the filtering readers
 * work on a copy from lines(), while WaitFor() searches in place under the lock.
 */
#include "base/test/scoped_log_capture.h"

#include <atomic>
#include <cstring>

namespace base {
namespace test {
namespace {
std::atomic<ScopedLogCapture*> g_active{nullptr};
}  // namespace

ScopedLogCapture::ScopedLogCapture(bool also_print)
    : also_print_(also_print), previous_(GetLogMessageHandler()) {
  ScopedLogCapture* expected = nullptr;
  // Succeeds only while g_active is null, and fills it before the handler is installed, so the
  // first line handled already finds its object.
  CHECK(g_active.compare_exchange_strong(expected, this))
      << "only one ScopedLogCapture may be alive";
  SetLogMessageHandler(&ScopedLogCapture::Handler);
}

ScopedLogCapture::~ScopedLogCapture() {
  SetLogMessageHandler(previous_);
  g_active = nullptr;
}

bool ScopedLogCapture::Handler(LogSeverity severity, const char* file, int line,
                               size_t message_start, const std::string& str) {
  ScopedLogCapture* self = g_active.load();
  if (!self) return false;
  // Drops the prefix: "[prefix] hi\n" with message_start 9 is stored as "hi".
  std::string message = str.substr(message_start);
  if (!message.empty() && message.back() == '\n') message.pop_back();
  const char* slash = std::strrchr(file, '/');
  {
    std::lock_guard<std::mutex> lock(self->lock_);
    self->lines_.push_back({severity, slash ? slash + 1 : file, line, message});
  }
  self->added_.notify_all();
  // True tells the logger that the line is dealt with, so it is not printed; false lets it print
  // as usual.
  return !self->also_print_;
}

std::vector<ScopedLogCapture::Line> ScopedLogCapture::lines() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lines_;
}

std::vector<std::string> ScopedLogCapture::messages() const {
  std::vector<std::string> out;
  for (const Line& l : lines()) out.push_back(l.message);
  return out;
}

std::vector<std::string> ScopedLogCapture::MessagesAt(LogSeverity severity) const {
  std::vector<std::string> out;
  for (const Line& l : lines()) {
    if (l.severity == severity) out.push_back(l.message);
  }
  return out;
}

int ScopedLogCapture::CountContaining(const std::string& needle) const {
  int n = 0;
  for (const Line& l : lines()) {
    if (l.message.find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool ScopedLogCapture::WaitFor(const std::string& needle,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(lock_);
  // Number of lines already searched, so a wake-up looks only at new ones: after 5 misses, two
  // more lines mean testing indexes 5 and 6.
  size_t checked = 0;
  return added_.wait_for(lock, timeout, [&] {
    if (checked > lines_.size()) checked = 0;  // Cleared meanwhile.
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].message.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

void ScopedLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  lines_.clear();
}

}  // namespace test
}  // namespace base
