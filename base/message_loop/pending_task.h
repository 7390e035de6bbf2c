// A task waiting in a message loop or a mock-time runner. Internal to those.
#ifndef BASE_MESSAGE_LOOP_PENDING_TASK_H_
#define BASE_MESSAGE_LOOP_PENDING_TASK_H_

#include <cstdint>
#include <utility>

#include "base/callback.h"
#include "base/location.h"
#include "base/time/time.h"

namespace base {

struct PendingTask {
  PendingTask(const Location& posted_from, OnceClosure&& task, TimeTicks delayed_run_time,
              uint64_t sequence_num)
      : posted_from(posted_from),
        task(std::move(task)),
        delayed_run_time(delayed_run_time),
        sequence_num(sequence_num) {}
  PendingTask(PendingTask&&) noexcept = default;
  PendingTask& operator=(PendingTask&&) noexcept = default;

  // Heap order for a min-heap on (due time, posting order).
  static bool RunsAfter(const PendingTask& a, const PendingTask& b) {
    if (a.delayed_run_time != b.delayed_run_time) return a.delayed_run_time > b.delayed_run_time;
    return a.sequence_num > b.sequence_num;
  }

  Location posted_from;
  OnceClosure task;
  TimeTicks delayed_run_time;  // Null for tasks without delay.
  uint64_t sequence_num;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_PENDING_TASK_H_
