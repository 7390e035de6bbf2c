/*
 * Exercises the waiting primitives, WaitableEvent, ConditionVariable with Lock, and AtomicFlag,
 * mostly with a second thread on the other side. Helper threads capture the test's locals by
 * reference, so each test joins its thread before those locals go away.
 */
#include "base/synchronization/waitable_event.h"

#include <thread>

#include "base/synchronization/atomic_flag.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(WaitableEventTest, ResetPolicies) {
  struct Case {
    WaitableEvent::ResetPolicy policy;
    bool signaled_after_one_wait;
  };
  const Case cases[] = {
      {WaitableEvent::ResetPolicy::MANUAL, true},
      {WaitableEvent::ResetPolicy::AUTOMATIC, false},
  };
  for (const Case& c : cases) {
    WaitableEvent event(c.policy);
    EXPECT_FALSE(event.IsSignaled());
    event.Signal();
    event.Wait();
    // For AUTOMATIC, Wait() has already consumed the signal, so this poll finds nothing; for
    // MANUAL the event stays set until Reset().
    EXPECT_EQ(event.IsSignaled(), c.signaled_after_one_wait);
    event.Reset();
    EXPECT_FALSE(event.TimedWait(TimeDelta()));
  }
  WaitableEvent initially_set(WaitableEvent::ResetPolicy::MANUAL,
                              WaitableEvent::InitialState::SIGNALED);
  EXPECT_TRUE(initially_set.IsSignaled());
}

TEST(WaitableEventTest, TimedWaitTimesOutAndWakesOnSignalFromAnotherThread) {
  WaitableEvent event;
  EXPECT_FALSE(event.TimedWait(Milliseconds(5)));

  WaitableEvent go;
  std::thread signaler([&] {
    go.Wait();
    event.Signal();
  });
  go.Signal();
  // The signal normally ends this wait early; the 30 seconds only bound how long a lost wake-up
  // can hang the test.
  EXPECT_TRUE(event.TimedWait(Seconds(30)));
  signaler.join();
}

TEST(ConditionVariableTest, WaiterSeesStateChangedUnderTheLock) {
  Lock lock;
  ConditionVariable cv(&lock);
  int produced = 0;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      AutoLock hold(lock);
      ++produced;
      cv.Signal();
    }
  });
  {
    AutoLock hold(lock);
    while (produced < 100) cv.Wait();
    // Each wake-up held the lock again, so the count read here is the last one.
    EXPECT_EQ(produced, 100);
  }
  producer.join();
}

TEST(ConditionVariableTest, TimedWaitWithNobodySignalingReturnsHoldingTheLock) {
  Lock lock;
  ConditionVariable cv(&lock);
  AutoLock hold(lock);
  const TimeTicks start = TimeTicks::Now();
  cv.TimedWait(Milliseconds(1));
  // A wait that ignored its time would never return; one that returned without
  // the lock would let another thread take it.
  EXPECT_LT(TimeTicks::Now() - start, Seconds(10));
  // Starts as true so that the final check passes only if the other thread really tried the lock
  // and failed.
  bool taken_elsewhere = true;
  // The attempt needs another thread, because calling try_lock on a std::mutex the same thread
  // already holds is undefined behaviour.
  std::thread other([&] {
    taken_elsewhere = lock.Try();
    if (taken_elsewhere) lock.Release();
  });
  other.join();
  EXPECT_FALSE(taken_elsewhere);
}

TEST(AtomicFlagTest, SetIsSeenByOtherThreads) {
  AtomicFlag flag;
  int payload = 0;
  std::thread setter([&] {
    payload = 42;
    flag.Set();
  });
  while (!flag.IsSet()) std::this_thread::yield();
  // The payload is a plain int; the flag's release store and acquire load order its write before
  // this read.
  EXPECT_EQ(payload, 42);
  setter.join();
}

}  // namespace
}  // namespace base
