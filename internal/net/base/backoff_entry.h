// Decides how long a client must wait before retrying something that keeps failing:
// an exponential delay with random jitter, an optional cap, and a failure count that
// one success lowers by one. It only computes times; it schedules nothing.
//
// Owned by its user, who also keeps the policy (and the clock, when one is given)
// alive for the entry's lifetime. Not thread-safe: use it on one sequence.
#ifndef INTERNAL_NET_BASE_BACKOFF_ENTRY_H_
#define INTERNAL_NET_BASE_BACKOFF_ENTRY_H_

#include <cstdint>

#include "base/time/time.h"

namespace base {
class TickClock;
}  // namespace base

namespace vocari_client {
namespace net {

class BackoffEntry {
 public:
  struct Policy {
    // Failures in a row that cause no delay.
    int num_errors_to_ignore;
    // The first delay.
    int initial_delay_ms;
    // Growth of the delay per further failure.
    double multiply_factor;
    // Fraction by which a delay may be shortened at random (0.1: 90 % to 100 %).
    double jitter_factor;
    // Cap on the delay; negative means no cap.
    int64_t maximum_backoff_ms;
    // Kept for the entry's users; the entry itself does not read it.
    int64_t entry_lifetime_ms;
    // Every request, also after a success, waits at least |initial_delay_ms|, and the
    // delay sequence starts one step further.
    bool always_use_initial_delay;
  };

  // Reads the time from the system's monotonic clock.
  explicit BackoffEntry(const Policy* policy);
  // Reads the time from |clock| when it is not null.
  BackoffEntry(const Policy* policy, const base::TickClock* clock);
  BackoffEntry(const BackoffEntry&) = delete;
  BackoffEntry& operator=(const BackoffEntry&) = delete;
  virtual ~BackoffEntry();

  // Records the outcome of one attempt. A failure moves the release time out; a
  // success lowers the failure count by one. Neither ever brings the release time
  // forward.
  void InformOfRequest(bool succeeded);

  // True while now is earlier than the release time.
  bool ShouldRejectRequest() const;

  // Release time minus now, or exactly zero once the release time has passed.
  base::TimeDelta GetTimeUntilRelease() const;

  // Forgets every failure: count 0, no release time.
  void Reset();

  int failure_count() const { return failure_count_; }

 protected:
  // The release time a failure now would give; never earlier than the current one.
  base::TimeTicks CalculateReleaseTime() const;
  // The entry's only time source: the clock given at construction, else the system's
  // monotonic clock. Owners may substitute their own.
  virtual base::TimeTicks GetTimeTicksNow() const;

 private:

  base::TimeTicks exponential_backoff_release_time_;
  int failure_count_ = 0;
  const Policy* const policy_;
  const base::TickClock* const clock_;
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_BASE_BACKOFF_ENTRY_H_
