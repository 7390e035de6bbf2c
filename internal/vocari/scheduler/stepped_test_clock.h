// For tests: the wall clock of a board whose time is set while it runs. It reads
// another clock (a mock runner's) plus every step so far, so the runner's ticks,
// which time the posted delays, run on undisturbed by a step.
#ifndef INTERNAL_VOCARI_SCHEDULER_STEPPED_TEST_CLOCK_H_
#define INTERNAL_VOCARI_SCHEDULER_STEPPED_TEST_CLOCK_H_

#include "base/time/clock.h"
#include "base/time/time.h"

namespace vocari_client {

class SteppedTestClock : public base::Clock {
 public:
  explicit SteppedTestClock(const base::Clock* underlying) : underlying_(underlying) {}
  base::Time Now() const override { return underlying_->Now() + offset_; }
  void Step(base::TimeDelta by) { offset_ += by; }

 private:
  const base::Clock* const underlying_;
  base::TimeDelta offset_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SCHEDULER_STEPPED_TEST_CLOCK_H_
