/*
 * Runs a closure once the count is zero and no hold is set, whichever of CountDown and ReleaseHold
 * gets there last.
 */
#include "internal/vocari/users/delay_closure.h"

#include <utility>

#include "base/logging.h"

namespace vocari_client {

DelayClosure::DelayClosure(int32_t count, bool hold, base::RepeatingClosure closure)
    : count_(count), hold_(hold), closure_(std::move(closure)) {}

DelayClosure::~DelayClosure() {
  if (count_ != 0) LOG(WARNING) << "Destroying DelayClosure when count is still " << count_;
}

void DelayClosure::CountDown() {
  --count_;
  if (count_ == 0 && !hold_) RunOnce();
}

void DelayClosure::ReleaseHold() {
  if (!hold_) return;
  hold_ = false;
  if (count_ == 0) RunOnce();
}

void DelayClosure::RunOnce() {
  if (ran_) return;
  // Set before the run, so a closure that calls back in here cannot start a second one.
  ran_ = true;
  if (closure_) closure_.Run();
}

}  // namespace vocari_client
