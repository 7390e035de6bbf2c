/*
 * Reads the system clocks through Time and TimeTicks, and gives tests clocks that move only when
 * told. A test clock stores the internal integer value, zero until set, and converts at each call.
 */
#include "base/time/clock.h"

namespace base {

Time DefaultClock::Now() const { return Time::Now(); }
DefaultClock* DefaultClock::GetInstance() {
  // Built once, on first use, even with racing callers; never deleted, so it stays usable during
  // static destruction.
  static auto* instance = new DefaultClock;
  return instance;
}

TimeTicks DefaultTickClock::NowTicks() const { return TimeTicks::Now(); }
DefaultTickClock* DefaultTickClock::GetInstance() {
  static auto* instance = new DefaultTickClock;
  return instance;
}

Time SimpleTestClock::Now() const { return Time::FromInternalValue(now_us_.load()); }
void SimpleTestClock::SetNow(Time now) { now_us_ = now.ToInternalValue(); }
void SimpleTestClock::Advance(TimeDelta delta) {
  now_us_ = (Now() + delta).ToInternalValue();
}

TimeTicks SimpleTestTickClock::NowTicks() const {
  return TimeTicks::FromInternalValue(now_us_.load());
}
void SimpleTestTickClock::SetNowTicks(TimeTicks ticks) {
  now_us_ = ticks.ToInternalValue();
}
void SimpleTestTickClock::Advance(TimeDelta delta) {
  now_us_ = (NowTicks() + delta).ToInternalValue();
}

}  // namespace base
