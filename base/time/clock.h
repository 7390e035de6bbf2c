// Clock interfaces, so that code reading the time can be driven by a test clock.
// Implementations say their own thread rules; the defaults are thread-safe.
#ifndef BASE_TIME_CLOCK_H_
#define BASE_TIME_CLOCK_H_

#include <atomic>

#include "base/time/time.h"

namespace base {

// Wall-clock source.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// Monotonic source.
class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual TimeTicks NowTicks() const = 0;
};

// The real clocks. Process-wide instances, never destroyed.
class DefaultClock : public Clock {
 public:
  Time Now() const override;
  static DefaultClock* GetInstance();
};

class DefaultTickClock : public TickClock {
 public:
  TimeTicks NowTicks() const override;
  static DefaultTickClock* GetInstance();
};

// Settable clocks for tests. Thread-safe: reads and writes are atomic.
class SimpleTestClock : public Clock {
 public:
  Time Now() const override;
  void SetNow(Time now);
  void Advance(TimeDelta delta);

 private:
  std::atomic<int64_t> now_us_{0};
};

class SimpleTestTickClock : public TickClock {
 public:
  TimeTicks NowTicks() const override;
  void SetNowTicks(TimeTicks ticks);
  void Advance(TimeDelta delta);

 private:
  std::atomic<int64_t> now_us_{0};
};

}  // namespace base

#endif  // BASE_TIME_CLOCK_H_
