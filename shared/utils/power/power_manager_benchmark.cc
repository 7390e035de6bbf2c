// Zero-delay posts through `PowerManagedTaskRunner` (without a power interface and
// with a do-nothing one) next to posts straight to the wrapped runner.
#include <cstdint>
#include <memory>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "benchmark/benchmark.h"
#include "contrib/platform/system_provider.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace {

constexpr int kPosts = 10000;

// The lock calls do nothing, so this run times the managed path without any host cost.
class NullPowerInterface : public vocari::SystemProviderChild {
 public:
  // Returning 0 declines the wake-up; the posts timed here have no delay and so make no request.
  int64_t ScheduleWakeUp(int64_t, int64_t, vocari::PortableCallback<>) override { return 0; }
  void UnusedOperation1() override {}
  void AcquirePowerLock() override {}
  void ReleasePowerLock() override {}
};

// The signal is queued behind every earlier post on the same sequence, so Wait returns only after
// those tasks have run. Waiting here also keeps the stack-allocated event alive until it is
// signalled, which is what makes Unretained valid.
void Drain(base::Thread& thread) {
  base::WaitableEvent done;
  thread.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&done)));
  done.Wait();
}

void RunPosts(benchmark::State& state, vocari::SystemProviderChild* power, bool wrap) {
  base::Thread thread("Target");
  thread.Start();
  PowerManager power_manager(power);
  PowerTaskRunnerFactory factory(&power_manager);
  base::scoped_refptr<base::SequencedTaskRunner> runner =
      wrap ? factory.CreateTaskRunner(thread.task_runner(), PowerTaskRunnerFactory::kPowerManaged,
                                      "Bench", base::TimeDelta())
           : base::scoped_refptr<base::SequencedTaskRunner>(thread.task_runner());
  for (auto _ : state) {
    for (int i = 0; i < kPosts; ++i) runner->PostTask(FROM_HERE, base::DoNothing());
    // Draining inside the timed loop counts running the tasks as well as posting them, and keeps
    // one iteration's backlog out of the next.
    Drain(thread);
  }
  // Two iterations report 20000 items; the drain's own post is not counted.
  state.SetItemsProcessed(state.iterations() * kPosts);
}

void BM_DirectPosts(benchmark::State& state) { RunPosts(state, nullptr, false); }
void BM_ManagedPostsNoPowerInterface(benchmark::State& state) { RunPosts(state, nullptr, true); }
void BM_ManagedPostsNullPowerInterface(benchmark::State& state) {
  NullPowerInterface power;
  RunPosts(state, &power, true);
}

BENCHMARK(BM_DirectPosts);
BENCHMARK(BM_ManagedPostsNoPowerInterface);
BENCHMARK(BM_ManagedPostsNullPowerInterface);

}  // namespace
}  // namespace vocari_client
