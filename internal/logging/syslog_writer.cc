#include "internal/logging/syslog_writer.h"

#include <pthread.h>
#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace vocari_client {
namespace syslog_internal {
namespace {

struct Writer {
  std::mutex mutex;
  std::condition_variable queued;   // Signalled when a line is queued.
  std::condition_variable written;  // Signalled when a line was written.
  std::deque<std::pair<int, std::string>> lines;
  uint64_t next_number = 0;     // Number of the next line queued.
  uint64_t written_number = 0;  // Lines numbered below this were written (or dropped).
  bool stalled = false;         // A wait ran out and no line got through since.
  int64_t dropped = 0;
  bool thread_running = false;
};

// Never destroyed: the writer thread may still run while the process exits.
Writer* const g_writer = new Writer;

void RunWriter() {
  pthread_setname_np(pthread_self(), "SyslogWriter");
  Writer* const w = g_writer;
  std::unique_lock<std::mutex> hold(w->mutex);
  for (;;) {
    w->queued.wait(hold, [w] { return !w->lines.empty(); });
    std::pair<int, std::string> line = std::move(w->lines.front());
    w->lines.pop_front();
    const int64_t dropped = w->dropped;
    w->dropped = 0;
    hold.unlock();
    syslog(line.first, "%s", line.second.c_str());
    if (dropped > 0) {
      syslog(LOG_WARNING, "%lld log lines were dropped while syslog took none",
             static_cast<long long>(dropped));
    }
    hold.lock();
    ++w->written_number;
    w->stalled = false;
    w->written.notify_all();
  }
}

// The child of a fork has no writer thread, and the lock may have been taken by a
// thread that is not there: it starts afresh, leaving the parent's queued lines to
// the parent.
void LockForFork() { g_writer->mutex.lock(); }
void UnlockAfterFork() { g_writer->mutex.unlock(); }
void ResetInChild() {
  Writer* const w = g_writer;
  w->lines.clear();
  w->written_number = w->next_number;
  w->stalled = false;
  w->dropped = 0;
  w->thread_running = false;
  w->mutex.unlock();
}

std::once_flag g_fork_handlers;

}  // namespace

void OpenSyslog() { openlog("LibVocari", LOG_PID, LOG_USER); }

void WriteSyslog(int priority, const std::string& line) {
  std::call_once(g_fork_handlers,
                 [] { pthread_atfork(&LockForFork, &UnlockAfterFork, &ResetInChild); });
  Writer* const w = g_writer;
  std::unique_lock<std::mutex> hold(w->mutex);
  if (!w->thread_running) {
    w->thread_running = true;
    std::thread(&RunWriter).detach();
  }
  if (w->lines.size() >= static_cast<size_t>(kSyslogQueuedLines)) {
    ++w->dropped;
    return;
  }
  w->lines.emplace_back(priority, line);
  const uint64_t number = w->next_number++;
  w->queued.notify_one();
  if (w->stalled) return;
  if (!w->written.wait_for(hold, std::chrono::milliseconds(kSyslogWaitMs),
                           [w, number] { return w->written_number > number; })) {
    w->stalled = true;
  }
}

}  // namespace syslog_internal
}  // namespace vocari_client
