/*
 * Checks how a task travels through PowerManager and the factory's runners to its target sequence,
 * with a fake host interface on one side and an observer recording events on the other. Except
 * where a stopped thread is the target, tasks go to a mock-time runner, so nothing runs until the
 * test pumps it and delays cost no real time. A delayed post hands the fake a callable, which the
 * test takes back to run, drop or run late. Lock counts, probes and the event list then show what
 * happened and in what order.
 */
#include "shared/utils/power/power_manager.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/thread.h"
#include "contrib/platform/system_provider.h"
#include "gtest/gtest.h"

namespace vocari_client {
namespace {

// Bounds a wait on a real thread, so a wake-up that never finishes fails the test instead of
// hanging it.
constexpr base::TimeDelta kWait = base::TimeDelta::FromSeconds(10);

// The host's power interface: records the calls, accepts or declines wake-ups, and
// keeps the callable for the test to run (on any thread) or drop.
class FakePowerInterface : public vocari::SystemProviderChild {
 public:
  struct Request {
    int64_t delay_ms;
    int64_t companion_ms;
  };

  // Keeping the callable and accepting the request are independent, so a test can decline a
  // wake-up and still run its callable later. With keep_callable off, the callable is gone once
  // the call is over.
  int64_t ScheduleWakeUp(int64_t delay_ms, int64_t companion_ms,
                         vocari::PortableCallback<> callback) override {
    base::AutoLock hold(lock_);
    requests_.push_back({delay_ms, companion_ms});
    if (keep_callable) kept_ = std::move(callback);
    return accept ? 1 : 0;
  }
  void UnusedOperation1() override { ADD_FAILURE() << "never called"; }
  void AcquirePowerLock() override { ++acquires; }
  void ReleasePowerLock() override { ++releases; }

  // Moves the callable out, so the caller becomes its owner and runs or destroys it after lock_ is
  // released.
  vocari::PortableCallback<> TakeCallable() {
    base::AutoLock hold(lock_);
    return std::move(kept_);
  }
  std::vector<Request> requests() {
    base::AutoLock hold(lock_);
    return requests_;
  }

  // These two are plain fields read during ScheduleWakeUp, so set them before posting.
  bool accept = true;
  bool keep_callable = true;
  // Atomic because a wake-up run on a host thread takes the power lock there while the test thread
  // reads the count.
  std::atomic<int> acquires{0};
  std::atomic<int> releases{0};

 private:
  base::Lock lock_;
  std::vector<Request> requests_;
  vocari::PortableCallback<> kept_;
};

// All callbacks append to one list, so a single comparison checks order as well as presence. The
// lock is needed because events can come from the host thread and the test thread.
class RecordingObserver : public PowerManager::Observer {
 public:
  void OnLockAcquired(const std::string& name) override { Add("acquired " + name); }
  void OnLockReleased(const std::string& name) override { Add("released " + name); }
  void OnTaskPosted(const std::string& name, base::TimeDelta) override { Add("posted " + name); }
  void OnTaskStarting(const std::string& name) override { Add("starting " + name); }
  void OnTaskFinished(const std::string& name) override { Add("finished " + name); }
  std::vector<std::string> events() {
    base::AutoLock hold(lock_);
    return events_;
  }

 private:
  void Add(const std::string& event) {
    base::AutoLock hold(lock_);
    events_.push_back(event);
  }
  base::Lock lock_;
  std::vector<std::string> events_;
};

// Counts runs; tells whether the task was destroyed.
struct TaskProbe {
  std::atomic<int> runs{0};
  std::atomic<bool> destroyed{false};
};

// Sets its flag when the closure that owns it is destroyed, whether or not that closure ever ran.
struct DestroyFlag {
  explicit DestroyFlag(std::atomic<bool>* flag) : flag(flag) {}
  ~DestroyFlag() { flag->store(true); }
  std::atomic<bool>* flag;
};

// The flag's owner is bound into the closure, so destroyed turns true after a run as well as after
// a drop; only runs tells the two apart. The probe is held by raw pointer and must outlive the
// closure.
base::OnceClosure Probe(TaskProbe* probe) {
  return base::BindOnce([](TaskProbe* p, std::unique_ptr<DestroyFlag>) { ++p->runs; }, probe,
                        std::make_unique<DestroyFlag>(&probe->destroyed));
}

// The manager holds pointers to power_ and observer_, and the factory one to the manager, so the
// members are declared in that order and destroyed in reverse.
class PowerManagerTest : public testing::Test {
 protected:
  PowerManagerTest()
      : target_(base::MakeRefCounted<base::TestMockTimeTaskRunner>()),
        power_manager_(&power_, &observer_),
        factory_(&power_manager_) {}
  // The verbose-logging setting is process-wide; clearing it keeps one test's level from reaching
  // the next.
  ~PowerManagerTest() override { base::SetVModule(""); }

  // The 100 ms reaches the host as companion_ms when a delayed task is posted.
  base::scoped_refptr<base::SequencedTaskRunner> Managed(const std::string& name) {
    return factory_.CreateTaskRunner(target_, PowerTaskRunnerFactory::kPowerManaged, name,
                                     base::TimeDelta::FromMilliseconds(100));
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> target_;
  FakePowerInterface power_;
  RecordingObserver observer_;
  PowerManager power_manager_;
  PowerTaskRunnerFactory factory_;
};

TEST_F(PowerManagerTest, ZeroDelayHoldsALockAroundTheTask) {
  base::SetVModule("power_manager=2");
  base::test::ScopedLogCapture log(/*also_print=*/false);
  TaskProbe probe;
  EXPECT_TRUE(Managed("X")->PostTask(FROM_HERE, Probe(&probe)));
  // The target has not been pumped yet, so the lock was taken inside PostTask and covers the time
  // the task spends queued.
  EXPECT_TRUE(log.Contains("Acquiring lock for X"));
  EXPECT_FALSE(log.Contains("Releasing lock for X"));
  EXPECT_EQ(power_.acquires.load(), 1);
  target_->RunUntilIdle();
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_TRUE(log.Contains("Task execution is starting for X"));
  EXPECT_TRUE(log.Contains("Task execution is finished for X"));
  EXPECT_TRUE(log.Contains("Releasing lock for X"));
  EXPECT_EQ(power_.releases.load(), 1);
  EXPECT_TRUE(power_.requests().empty());
  // There is no "posted X" entry: that event belongs to delayed posts.
  EXPECT_EQ(observer_.events(), (std::vector<std::string>{"acquired X", "starting X",
                                                          "finished X", "released X"}));
}

// Fractions of a millisecond are cut off, not rounded: 1500 us becomes 1 and 999 us becomes 0,
// which still makes a request. The maximum delay maps to the largest int64_t.
TEST_F(PowerManagerTest, WakeUpRequestsCarryWholeMilliseconds) {
  struct Case {
    base::TimeDelta delay;
    int64_t ms;
  } cases[] = {
      {base::TimeDelta::FromMicroseconds(1500), 1},
      {base::TimeDelta::FromSeconds(3), 3000},
      {base::TimeDelta::FromMicroseconds(999), 0},
      {base::TimeDelta::Max(), std::numeric_limits<int64_t>::max()},
  };
  power_.keep_callable = false;
  for (const Case& c : cases) {
    power_manager_.PostDelayedTask(FROM_HERE, base::DoNothing(), c.delay, c.delay, "scheduler",
                                   target_);
  }
  const auto requests = power_.requests();
  // Fatal on mismatch, since the loop below indexes cases by request number.
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].delay_ms, cases[i].ms) << i;
    EXPECT_EQ(requests[i].companion_ms, cases[i].ms) << i;
  }
}

TEST_F(PowerManagerTest, AcceptedRunsOnlyAtWakeUpOnTheTarget) {
  TaskProbe probe;
  EXPECT_TRUE(Managed("AuthManager")->PostDelayedTask(FROM_HERE, Probe(&probe),
                                                      base::TimeDelta::FromSeconds(3)));
  ASSERT_EQ(power_.requests().size(), 1u);
  EXPECT_EQ(power_.requests()[0].companion_ms, 100);
  // Ten seconds is well past the 3-second delay, so a fallback copy posted to the target would
  // have run by now.
  target_->FastForwardBy(base::TimeDelta::FromSeconds(10));
  EXPECT_EQ(probe.runs.load(), 0);
  EXPECT_EQ(power_.acquires.load(), 0);  // Not at post time.

  base::Thread host("Host");
  ASSERT_TRUE(host.Start());
  base::WaitableEvent woke;
  // Runs the callable on another thread, as a host may. Signalling after RunOnce means the lock
  // count checked next already includes the wake-up.
  host.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](vocari::PortableCallback<> callable, base::WaitableEvent* e) {
                       callable.RunOnce();
                       e->Signal();
                     },
                     power_.TakeCallable(), &woke));
  ASSERT_TRUE(woke.TimedWait(kWait));
  EXPECT_EQ(power_.acquires.load(), 1);
  EXPECT_EQ(probe.runs.load(), 0);  // Posted to the target, not run on the host.
  target_->RunUntilIdle();
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(power_.releases.load(), 1);
  // "posted" is recorded at post time, while "acquired" comes only with the wake-up.
  EXPECT_EQ(observer_.events(),
            (std::vector<std::string>{"posted AuthManager", "acquired AuthManager",
                                      "starting AuthManager", "finished AuthManager",
                                      "released AuthManager"}));
}

TEST_F(PowerManagerTest, DeclinedRunsAfterItsDelayExactlyOnce) {
  power_.accept = false;
  TaskProbe probe;
  Managed("EventSchedulerThread")
      ->PostDelayedTask(FROM_HERE, Probe(&probe), base::TimeDelta::FromSeconds(2));
  // 1999 ms leaves the 2000 ms delay one millisecond short; the next step completes it.
  target_->FastForwardBy(base::TimeDelta::FromMilliseconds(1999));
  EXPECT_EQ(probe.runs.load(), 0);
  target_->FastForwardBy(base::TimeDelta::FromMilliseconds(1));
  EXPECT_EQ(probe.runs.load(), 1);
  // The host kept the callable although it declined, and runs it later.
  power_.TakeCallable().RunOnce();
  // Gives a second copy of the task, had the late callable posted one, its chance to run.
  target_->RunUntilIdle();
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(power_.acquires.load(), 0);
}

TEST_F(PowerManagerTest, AcceptedThenDroppedReleasesTheTask) {
  TaskProbe probe;
  Managed("X")->PostDelayedTask(FROM_HERE, Probe(&probe), base::TimeDelta::FromSeconds(1));
  EXPECT_FALSE(probe.destroyed.load());
  // The callable is the task's last owner, so resetting it must destroy the task at once, before
  // the clock moves.
  power_.TakeCallable().Reset();
  EXPECT_TRUE(probe.destroyed.load());
  target_->FastForwardBy(base::TimeDelta::FromSeconds(5));
  EXPECT_EQ(probe.runs.load(), 0);
  EXPECT_EQ(power_.acquires.load(), power_.releases.load());
}

// The wake-up takes its lock and then finds the target refusing posts; the refused task must be
// destroyed and the lock given back before RunOnce returns, as nothing is pumped afterwards.
TEST_F(PowerManagerTest, StoppedTargetDropsTheTaskAndReleasesItsLock) {
  base::Thread target("Target");
  ASSERT_TRUE(target.Start());
  TaskProbe probe;
  power_manager_.PostDelayedTask(FROM_HERE, Probe(&probe), base::TimeDelta::FromSeconds(1),
                                 base::TimeDelta(), "X", target.task_runner());
  target.Stop();
  power_.TakeCallable().RunOnce();
  EXPECT_TRUE(probe.destroyed.load());
  EXPECT_EQ(probe.runs.load(), 0);
  EXPECT_EQ(power_.acquires.load(), 1);
  EXPECT_EQ(power_.releases.load(), 1);
}

// Kinds other than kPowerManaged, here 0 and 7, get back the very same runner, with no wrapper.
TEST_F(PowerManagerTest, OtherKindsReturnTheCallersRunner) {
  for (int kind : {0, 7}) {
    EXPECT_EQ(factory_.CreateTaskRunner(target_, kind, "X", base::TimeDelta()), target_);
  }
  base::scoped_refptr<base::SequencedTaskRunner> managed = Managed("X");
  EXPECT_NE(managed, target_);
  // The wrapped runner answers for the sequence: the mock runner counts as running on
  // the thread that created it.
  EXPECT_TRUE(managed->RunsTasksInCurrentSequence());
  EXPECT_TRUE(managed->PostNonNestableTask(FROM_HERE, base::DoNothing()));
  // Runs the posted task now, so its lock is released while the manager still exists.
  target_->RunUntilIdle();
}

// With a null interface there are no locks and no wake-ups: the delay is left to the target's own
// clock. Verbose logging is on so that the absence of lines means something.
TEST(PowerManagerNoInterfaceTest, PlainPostingWithoutLines) {
  base::SetVModule("power_manager=2");
  base::test::ScopedLogCapture log(/*also_print=*/false);
  auto target = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  PowerManager power_manager(nullptr);
  PowerTaskRunnerFactory factory(&power_manager);
  auto managed = factory.CreateTaskRunner(target, PowerTaskRunnerFactory::kPowerManaged, "X",
                                          base::TimeDelta());
  EXPECT_EQ(power_manager.AcquireLock("X"), nullptr);
  TaskProbe now, later;
  EXPECT_TRUE(managed->PostTask(FROM_HERE, Probe(&now)));
  EXPECT_TRUE(managed->PostDelayedTask(FROM_HERE, Probe(&later), base::TimeDelta::FromSeconds(1)));
  target->RunUntilIdle();
  EXPECT_EQ(now.runs.load(), 1);
  EXPECT_EQ(later.runs.load(), 0);
  target->FastForwardBy(base::TimeDelta::FromSeconds(1));
  EXPECT_EQ(later.runs.load(), 1);
  // Both the lock lines and the task lines end in " for X", so one search covers them all.
  for (const std::string& m : log.messages()) {
    EXPECT_EQ(m.find(" for X"), std::string::npos) << m;
  }
  base::SetVModule("");
}

}  // namespace
}  // namespace vocari_client
