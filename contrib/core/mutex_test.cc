/*
 * Covers the three ways a timed wait can go: refused for lack of time, run out, or ended early by
 * a signal from another thread.
 */
#include "contrib/core/mutex.h"

#include <chrono>

#include "contrib/core/thread.h"
#include "gtest/gtest.h"

namespace vocari {
namespace core {
namespace {

TEST(CoreCondVarTest, TimedWaitWithoutTimeGivesUpAtOnce) {
  Mutex mutex;
  CondVar cond(&mutex);
  MutexLock lock(&mutex);
  EXPECT_FALSE(cond.TimedWait(0));
  EXPECT_FALSE(cond.TimedWait(-5));
}

TEST(CoreCondVarTest, TimedWaitRunsOutWhenNobodySignals) {
  Mutex mutex;
  CondVar cond(&mutex);
  MutexLock lock(&mutex);
  const auto start = std::chrono::steady_clock::now();
  bool woken = true;
  // Spurious wake-ups are allowed; a timed-out wait reports false.
  for (int i = 0; i < 100 && woken; ++i) woken = cond.TimedWait(1000);
  EXPECT_FALSE(woken);
  // The wait that reported false lasted its full 1000 us, so this lower bound holds however many
  // spurious wake-ups came first.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(1000));
}

TEST(CoreCondVarTest, SignalEndsALongTimedWait) {
  Mutex mutex;
  CondVar cond(&mutex);
  bool flag = false;
  Thread signaller("signaller");
  const auto start = std::chrono::steady_clock::now();
  {
    MutexLock lock(&mutex);
    // Started with the mutex held, the signaller blocks until TimedWait releases it, so its signal
    // cannot come before the wait.
    signaller.Start([&] {
      MutexLock inner(&mutex);
      flag = true;
      cond.SignalAll();
      return false;
    });
    while (!flag) ASSERT_TRUE(cond.TimedWait(60 * 1000 * 1000));
  }
  signaller.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace core
}  // namespace vocari
