// Task runners for time-critical work. A runner made with kind 1 hands every task,
// with its name and companion duration, to the power manager, which runs it on the
// given runner while holding a power lock; any other kind gives the given runner
// itself.
//
// Until the power manager exists, every kind returns the given runner. Owned by
// the manager; borrowed by its users (the HTTP connection factory among them) and
// callable from any thread. Virtual so that tests can pass a pass-through.
#ifndef SHARED_UTILS_POWER_POWER_MANAGER_H_
#define SHARED_UTILS_POWER_POWER_MANAGER_H_

#include <cstdint>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"

namespace vocari {

class PowerTaskRunnerFactory {
 public:
  PowerTaskRunnerFactory() = default;
  PowerTaskRunnerFactory(const PowerTaskRunnerFactory&) = delete;
  PowerTaskRunnerFactory& operator=(const PowerTaskRunnerFactory&) = delete;
  virtual ~PowerTaskRunnerFactory() = default;

  virtual base::scoped_refptr<base::SequencedTaskRunner> CreateTaskRunner(
      base::scoped_refptr<base::SequencedTaskRunner> task_runner, int kind,
      const std::string& name, int64_t companion_duration_us) {
    return task_runner;
  }
};

}  // namespace vocari

#endif  // SHARED_UTILS_POWER_POWER_MANAGER_H_
