// Runs a closure once a group of asynchronous fetches has ended, unless the group's
// starter holds it back. The user info and face info managers make one for every
// fetch request and every fetch round and share it between the tasks of that
// request or round.
//
// Reference-counted, thread-safe counting: the creator's thread and the fetch thread
// may both hold and drop references. The count and the hold change only on the
// fetch thread of the manager that made it. The closure runs at most once.
#ifndef INTERNAL_VOCARI_USERS_DELAY_CLOSURE_H_
#define INTERNAL_VOCARI_USERS_DELAY_CLOSURE_H_

#include <cstdint>

#include "base/callback.h"
#include "base/memory/ref_counted.h"

namespace vocari_client {

class DelayClosure : public base::RefCountedThreadSafe<DelayClosure> {
 public:
  // |count| fetches have to end; while |hold| is set, reaching zero runs nothing.
  DelayClosure(int32_t count, bool hold, base::RepeatingClosure closure);
  DelayClosure(const DelayClosure&) = delete;
  DelayClosure& operator=(const DelayClosure&) = delete;

  // One fetch ended; from 1 to 0 with the hold clear, the closure runs.
  void CountDown();
  // Clears a hold; the closure runs when the count is already 0.
  void ReleaseHold();

 private:
  friend class base::RefCountedThreadSafe<DelayClosure>;
  // Warns when fetches are still counted: the closure then never runs.
  ~DelayClosure();

  void RunOnce();

  int32_t count_;
  bool hold_;
  base::RepeatingClosure closure_;
  bool ran_ = false;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_DELAY_CLOSURE_H_
