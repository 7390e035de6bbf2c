// Stored module records as they come back from the platform's files: the scrambled-blob
// envelope, the scheduler, alarm and timer records the three time modules restore, and
// the time arithmetic the scheduler's restore runs over every stored delayed action
// (timestamps, durations, dates and recurrences of any value).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/logging.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "internal/vocari/scheduler/recurrence_util.h"
#include "shared/proto/alarm_params.pb.h"
#include "shared/proto/scheduler_params.pb.h"
#include "shared/proto/timer_params.pb.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace {

// A fixed "now", so that a crash reproduces.
class FixedClock : public base::Clock {
 public:
  base::Time Now() const override { return base::Time::FromJavaTime(1797000000000); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FixedClock* clock = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    vocari::ScrambledBlobKey::Set("fuzz store key");
    return new FixedClock;
  }();
  const std::string payload =
      vocari::UnwrapScrambledBlob(std::string(reinterpret_cast<const char*>(data), size));

  vocari::api::params::SchedulerParams scheduler;
  if (scheduler.ParseFromString(payload)) {
    for (const auto& action : scheduler.delayed_actions()) {
      vocari_client::DelayedActionTimestampToTime(action);
      const base::Time fire = vocari_client::ComputeDelayedActionFireTime(action, clock);
      if (!fire.is_null()) vocari_client::FormatEventTime(fire, true);
      if (action.has_recurrence()) vocari_client::RecurrenceToBitMask(action.recurrence());
    }
  }
  vocari::api::params::AlarmParams alarms;
  alarms.ParseFromString(payload);
  vocari::api::params::TimerParams timers;
  timers.ParseFromString(payload);
  return 0;
}
