// A scheduled call through the manager facade (schedule, run on the manager thread,
// report by releasing the caller's record) beside posting an equivalent closure
// straight to the manager thread. Each iteration issues a burst of |range(0)| calls
// and waits until the last one reported.
#include <atomic>
#include <memory>

#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "benchmark/benchmark.h"
#include "internal/vocari/controller/testing/manager_test_support.h"
#include "internal/vocari/controller/vocari_manager_entrypoint.h"

namespace vocari_client {
namespace {

// Counts one iteration's outstanding calls. The release that brings |remaining| to 0 signals
// |done|, so the waiting thread wakes once for the whole burst.
struct Burst {
  std::atomic<int> remaining{0};
  // Automatic reset lets each Wait consume its signal, so the next iteration starts with the event
  // clear again.
  base::WaitableEvent done{base::WaitableEvent::ResetPolicy::AUTOMATIC,
                           base::WaitableEvent::InitialState::NOT_SIGNALED};
};

// Counts in the release function, not in the run function, so a record that is dropped unrun still
// counts.
vocari::PortableCallback<bool> BurstRecord(Burst* burst) {
  return vocari::PortableCallback<bool>(
      burst, [](void*, bool) {},
      [](void* data) {
        auto* burst = static_cast<Burst*>(data);
        if (--burst->remaining == 0) burst->done.Signal();
      });
}

// The WARNING level and the disabled log files keep logging work out of the measured time.
std::unique_ptr<VocariManagerEntrypoint> QuietManager(vocari::PlatformApi* platform) {
  const UserConfig config(
      R"({"device": {"model_id": "bench"}, "logging": {"level": "WARNING"},)"
      R"( "internal": {"disable_log_files": true}})");
  return std::make_unique<VocariManagerEntrypoint>(
      platform, test::TestLoggingManager(config), nullptr, config);
}

void BM_ScheduledCall(benchmark::State& state) {
  test::TestManagerPlatform platform;
  std::unique_ptr<VocariManagerEntrypoint> manager = QuietManager(&platform);
  const int calls = static_cast<int>(state.range(0));
  Burst burst;
  for (auto _ : state) {
    // Set before the first call: the manager thread may release records while the loop still
    // issues, and a count built up along the way could reach 0 early.
    burst.remaining = calls;
    for (int i = 0; i < calls; ++i) manager->PlayTts(1, BurstRecord(&burst));
    burst.done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * calls);
}
// Real time, because the work happens on the manager thread while this one mostly waits. One call
// per burst shows the round trip, 10000 the cost per queued call.
BENCHMARK(BM_ScheduledCall)->Arg(1)->Arg(10000)->UseRealTime();

void BM_PostedClosure(benchmark::State& state) {
  test::TestManagerPlatform platform;
  std::unique_ptr<VocariManagerEntrypoint> manager = QuietManager(&platform);
  auto runner = manager->task_runner_for_testing();
  const int calls = static_cast<int>(state.range(0));
  Burst burst;
  for (auto _ : state) {
    burst.remaining = calls;
    for (int i = 0; i < calls; ++i) {
      // Resetting the bound record releases it on the manager thread, the same report the facade's
      // path gives.
      runner->PostTask(FROM_HERE,
                       base::BindOnce([](vocari::PortableCallback<bool> record) { record.Reset(); },
                                      BurstRecord(&burst)));
    }
    burst.done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_PostedClosure)->Arg(1)->Arg(10000)->UseRealTime();

}  // namespace
}  // namespace vocari_client
