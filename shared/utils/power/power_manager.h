// Keeps time-critical work alive on a device that may suspend between tasks. Delayed
// tasks become wake-up requests to the host's power interface; every task posted
// through the power manager holds a named power lock from its post (or its wake-up)
// until it has run. Without a power interface (the reference platform) it is plain
// task posting and takes no locks.
//
// The power manager keeps no mutable state: any thread may post. The power interface
// and the observer are borrowed and must outlive it. Bound tasks always run on their
// target runner; a task dropped before running (its runner stopped) releases its lock
// with it.
#ifndef SHARED_UTILS_POWER_POWER_MANAGER_H_
#define SHARED_UTILS_POWER_POWER_MANAGER_H_

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace vocari {
class SystemProviderChild;
}  // namespace vocari

namespace vocari_client {

class PowerLock;

class PowerManager {
 public:
  // Notifications, on the thread where each thing happens.
  class Observer {
   public:
    virtual void OnLockAcquired(const std::string& name) = 0;
    virtual void OnLockReleased(const std::string& name) = 0;
    virtual void OnTaskPosted(const std::string& name, base::TimeDelta delay) = 0;
    virtual void OnTaskStarting(const std::string& name) = 0;
    virtual void OnTaskFinished(const std::string& name) = 0;
    virtual ~Observer() = default;
  };

  // |power_interface| may be null (no power hooks); |observer| may be null.
  explicit PowerManager(vocari::SystemProviderChild* power_interface,
                        Observer* observer = nullptr);
  PowerManager(const PowerManager&) = delete;
  PowerManager& operator=(const PowerManager&) = delete;
  virtual ~PowerManager();

  // Hands |task| to the host as a wake-up request after |delay|; the lock is taken at
  // wake-up and the task posted to |target|. A host that declines (or no power
  // interface) gets the task posted to |target| with its delay instead. The task runs
  // at most once however the host treats the request.
  virtual void PostDelayedTask(const base::Location& from_here, base::OnceClosure task,
                               base::TimeDelta delay, base::TimeDelta companion_duration,
                               const std::string& name,
                               base::scoped_refptr<base::TaskRunner> target);
  // Takes the lock now and posts |task| to |target|, releasing the lock after it ran.
  virtual void PostTask(const base::Location& from_here, base::OnceClosure task,
                        const std::string& name, base::scoped_refptr<base::TaskRunner> target);
  // Null without a power interface.
  virtual std::unique_ptr<PowerLock> AcquireLock(const std::string& name);

  vocari::SystemProviderChild* power_interface() const { return power_interface_; }
  Observer* observer() const { return observer_; }

 private:
  vocari::SystemProviderChild* const power_interface_;
  Observer* const observer_;
};

// Holds the host's power lock for its lifetime.
class PowerLock {
 public:
  PowerLock(vocari::SystemProviderChild* power_interface, PowerManager::Observer* observer,
            std::string name);
  PowerLock(const PowerLock&) = delete;
  PowerLock& operator=(const PowerLock&) = delete;
  ~PowerLock();

 private:
  vocari::SystemProviderChild* const power_interface_;
  PowerManager::Observer* const observer_;
  const std::string name_;
};

// Wraps task runners so that what they run is power managed.
class PowerTaskRunnerFactory {
 public:
  static constexpr int kPowerManaged = 1;

  // |power_manager| must outlive the factory and every runner it makes.
  explicit PowerTaskRunnerFactory(PowerManager* power_manager);
  virtual ~PowerTaskRunnerFactory();

  // Kind 1: a `PowerManagedTaskRunner` over |task_runner|; any other kind: |task_runner|
  // itself.
  virtual base::scoped_refptr<base::SequencedTaskRunner> CreateTaskRunner(
      base::scoped_refptr<base::SequencedTaskRunner> task_runner, int kind,
      const std::string& name, base::TimeDelta companion_duration);

 private:
  PowerManager* const power_manager_;
};

// A sequenced runner whose posts go through the power manager: delayed ones as
// wake-up requests, undelayed ones under a lock. Every post reports true; the sequence
// is the wrapped runner's.
class PowerManagedTaskRunner : public base::SequencedTaskRunner {
 public:
  PowerManagedTaskRunner(PowerManager* power_manager,
                         base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                         std::string name, base::TimeDelta companion_duration);

  bool PostDelayedTask(const base::Location& from_here, base::OnceClosure task,
                       base::TimeDelta delay) override;
  bool PostNonNestableDelayedTask(const base::Location& from_here, base::OnceClosure task,
                                  base::TimeDelta delay) override;
  bool RunsTasksInCurrentSequence() const override;

 private:
  ~PowerManagedTaskRunner() override;

  PowerManager* const power_manager_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  const std::string name_;
  const base::TimeDelta companion_duration_;
};

}  // namespace vocari_client

#endif  // SHARED_UTILS_POWER_POWER_MANAGER_H_
