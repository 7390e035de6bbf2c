/*
 * Ties tasks to the host's power lock and wake-up calls. An undelayed task takes its lock when
 * posted and carries it inside the bound closure; a delayed one waits in a shared slot until the
 * host wakes it, and takes the lock then. Both reach the target runner as RunBoundTask, which runs
 * the task and then drops the lock. A managed task runner sends its posts down one of these two
 * paths depending on the delay.
 */
#include "shared/utils/power/power_manager.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "contrib/platform/system_provider.h"

namespace vocari_client {

namespace {

// Whole milliseconds, truncated; the maximum delta stays the maximum value.
int64_t ToHostMilliseconds(base::TimeDelta delta) {
  // Dividing the maximum by 1000 would turn "no limit" into a large but finite number.
  if (delta.is_max()) return std::numeric_limits<int64_t>::max();
  // 1999 microseconds become 1 and 999 become 0, so a short nonzero delay can reach the host as
  // zero.
  return delta.InMicroseconds() / 1000;
}

// The closure owns the lock, so dropping it unrun releases the lock as well. The lock may be null,
// in which case the reset at the end does nothing.
void RunBoundTask(base::OnceClosure task, std::unique_ptr<PowerLock> lock,
                  PowerManager::Observer* observer, const std::string& name) {
  VLOG(2) << "Task execution is starting for " << name;
  if (observer) observer->OnTaskStarting(name);
  std::move(task).Run();
  if (observer) observer->OnTaskFinished(name);
  VLOG(2) << "Task execution is finished for " << name;
  lock.reset();  // Released right after the task returned.
}

std::unique_ptr<PowerLock> MakeLock(vocari::SystemProviderChild* power_interface,
                                    PowerManager::Observer* observer, const std::string& name) {
  // PowerLock calls the interface without checking it, so a missing interface has to stop here.
  if (!power_interface) return nullptr;
  return std::make_unique<PowerLock>(power_interface, observer, name);
}

// The task of one wake-up request, in one slot that the host's callable and the
// declined-request fallback both take from, so it runs at most once. Whoever holds the
// last reference destroys an untaken task.
class WakeUpSlot : public base::RefCountedThreadSafe<WakeUpSlot> {
 public:
  WakeUpSlot(base::OnceClosure task, base::scoped_refptr<base::TaskRunner> target,
             const base::Location& from_here, vocari::SystemProviderChild* power_interface,
             PowerManager::Observer* observer, std::string name)
      : task_(std::move(task)),
        target_(std::move(target)),
        from_here_(from_here),
        power_interface_(power_interface),
        observer_(observer),
        name_(std::move(name)) {}

  // Moving out leaves the stored closure null, so the first caller gets the task and later ones
  // get null. The mutex covers just the move; the task itself is never run under it.
  base::OnceClosure Take() {
    base::AutoLock hold(lock_);
    return std::move(task_);
  }

  // The host's callable ran: lock, then post to the target runner.
  void WakeUp() {
    base::OnceClosure task = Take();
    if (!task) return;  // Already posted as a declined request.
    // MakeLock runs while the arguments are built, so the power lock is held before the task
    // enters the target's queue and stays held while it waits there.
    target_->PostTask(from_here_, base::BindOnce(&RunBoundTask, std::move(task),
                                                 MakeLock(power_interface_, observer_, name_),
                                                 observer_, name_));
  }

  const base::scoped_refptr<base::TaskRunner>& target() const { return target_; }
  const base::Location& from_here() const { return from_here_; }

 private:
  friend class base::RefCountedThreadSafe<WakeUpSlot>;
  // Private, so that an instance is destroyed through its reference count and not while the host's
  // callable still refers to it.
  ~WakeUpSlot() = default;

  base::Lock lock_;
  base::OnceClosure task_;
  const base::scoped_refptr<base::TaskRunner> target_;
  const base::Location from_here_;
  vocari::SystemProviderChild* const power_interface_;
  PowerManager::Observer* const observer_;
  const std::string name_;
};

// The callable's data is a heap-allocated reference to the slot. Running it does not free that
// reference, so a repeated run just finds the slot empty; the second function deletes it when the
// callable is released.
vocari::PortableCallback<> MakeWakeUpCallable(base::scoped_refptr<WakeUpSlot> slot) {
  return vocari::PortableCallback<>(
      new base::scoped_refptr<WakeUpSlot>(std::move(slot)),
      [](void* data) { (*static_cast<base::scoped_refptr<WakeUpSlot>*>(data))->WakeUp(); },
      [](void* data) { delete static_cast<base::scoped_refptr<WakeUpSlot>*>(data); });
}

}  // namespace

PowerManager::PowerManager(vocari::SystemProviderChild* power_interface, Observer* observer)
    : power_interface_(power_interface), observer_(observer) {}

PowerManager::~PowerManager() = default;

void PowerManager::PostDelayedTask(const base::Location& from_here, base::OnceClosure task,
                                   base::TimeDelta delay, base::TimeDelta companion_duration,
                                   const std::string& name,
                                   base::scoped_refptr<base::TaskRunner> target) {
  // Without an interface the observer hears nothing either, even if one is set.
  if (!power_interface_) {
    target->PostDelayedTask(from_here, std::move(task), delay);
    return;
  }
  VLOG(2) << "Task is posted for " << name << " delta " << delay;
  if (observer_) observer_->OnTaskPosted(name, delay);
  // The task and the target are moved into the slot, so from here on both have to be fetched from
  // it.
  auto slot = base::MakeRefCounted<WakeUpSlot>(std::move(task), std::move(target), from_here,
                                               power_interface_, observer_, name);
  const int64_t accepted =
      power_interface_->ScheduleWakeUp(ToHostMilliseconds(delay),
                                       ToHostMilliseconds(companion_duration),
                                       MakeWakeUpCallable(slot));
  // Whatever the host left in the callable was released with it above.
  if (accepted != 0) return;
  // Null if the host ran the callable and yet returned 0; the task was then posted already.
  // Otherwise it is posted bare: no lock, and no start or finish notice, though OnTaskPosted was
  // sent.
  base::OnceClosure declined = slot->Take();
  if (declined) slot->target()->PostDelayedTask(slot->from_here(), std::move(declined), delay);
}

void PowerManager::PostTask(const base::Location& from_here, base::OnceClosure task,
                            const std::string& name,
                            base::scoped_refptr<base::TaskRunner> target) {
  if (!power_interface_) {
    target->PostTask(from_here, std::move(task));
    return;
  }
  // The lock is taken on the posting thread before the post. AcquireLock is virtual, so a subclass
  // that overrides it also decides which lock the task carries.
  target->PostTask(from_here, base::BindOnce(&RunBoundTask, std::move(task), AcquireLock(name),
                                             observer_, name));
}

std::unique_ptr<PowerLock> PowerManager::AcquireLock(const std::string& name) {
  return MakeLock(power_interface_, observer_, name);
}

PowerLock::PowerLock(vocari::SystemProviderChild* power_interface,
                     PowerManager::Observer* observer, std::string name)
    : power_interface_(power_interface), observer_(observer), name_(std::move(name)) {
  VLOG(2) << "Acquiring lock for " << name_;
  // The host is called before the observer here and in the destructor, so a notice means the
  // change has already been requested.
  power_interface_->AcquirePowerLock();
  if (observer_) observer_->OnLockAcquired(name_);
}

PowerLock::~PowerLock() {
  VLOG(2) << "Releasing lock for " << name_;
  power_interface_->ReleasePowerLock();
  if (observer_) observer_->OnLockReleased(name_);
}

PowerTaskRunnerFactory::PowerTaskRunnerFactory(PowerManager* power_manager)
    : power_manager_(power_manager) {}

PowerTaskRunnerFactory::~PowerTaskRunnerFactory() = default;

base::scoped_refptr<base::SequencedTaskRunner> PowerTaskRunnerFactory::CreateTaskRunner(
    base::scoped_refptr<base::SequencedTaskRunner> task_runner, int kind,
    const std::string& name, base::TimeDelta companion_duration) {
  // Any other kind returns the caller's runner unchanged, with no wrapper in between.
  if (kind != kPowerManaged) return task_runner;
  return base::MakeRefCounted<PowerManagedTaskRunner>(power_manager_, std::move(task_runner),
                                                      name, companion_duration);
}

PowerManagedTaskRunner::PowerManagedTaskRunner(
    PowerManager* power_manager, base::scoped_refptr<base::SequencedTaskRunner> task_runner,
    std::string name, base::TimeDelta companion_duration)
    : power_manager_(power_manager),
      task_runner_(std::move(task_runner)),
      name_(std::move(name)),
      companion_duration_(companion_duration) {}

PowerManagedTaskRunner::~PowerManagedTaskRunner() = default;

bool PowerManagedTaskRunner::PostDelayedTask(const base::Location& from_here,
                                             base::OnceClosure task, base::TimeDelta delay) {
  // Exactly zero takes the lock right away; any other value, a negative one included, becomes a
  // wake-up request.
  if (delay.is_zero()) {
    power_manager_->PostTask(from_here, std::move(task), name_, task_runner_);
  } else {
    power_manager_->PostDelayedTask(from_here, std::move(task), delay, companion_duration_,
                                    name_, task_runner_);
  }
  // The power manager's post methods return nothing, so a refusal by the wrapped runner does not
  // show here.
  return true;
}

bool PowerManagedTaskRunner::PostNonNestableDelayedTask(const base::Location& from_here,
                                                        base::OnceClosure task,
                                                        base::TimeDelta delay) {
  return PostDelayedTask(from_here, std::move(task), delay);
}

bool PowerManagedTaskRunner::RunsTasksInCurrentSequence() const {
  // Tasks end up on the wrapped runner whichever path they took, so it is the one that can answer.
  return task_runner_->RunsTasksInCurrentSequence();
}

}  // namespace vocari_client
