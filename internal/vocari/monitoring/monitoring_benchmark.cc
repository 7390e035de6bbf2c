// Publishing one event to three subscribers on three runners, next to posting the
// same three tasks directly: the bus's overhead over plain task posting.
#include <atomic>
#include <memory>
#include <vector>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "benchmark/benchmark.h"
#include "internal/vocari/monitoring/monitoring.h"

namespace vocari_client {
namespace monitoring {
namespace {

constexpr int kSubscribers = 3;

class Runners {
 public:
  Runners() {
    for (int i = 0; i < kSubscribers; ++i) {
      threads_.push_back(std::make_unique<base::Thread>("Subscriber"));
      threads_.back()->Start();
    }
  }
  // Waits until every thread has run what was posted so far.
  void Drain() {
    // Each thread runs its tasks in posting order, so the signal comes after everything queued
    // earlier. The event lives on this stack frame, and Wait keeps the frame in place until the
    // signal arrives, which is why an unretained pointer is enough.
    for (auto& thread : threads_) {
      base::WaitableEvent done;
      thread->task_runner()->PostTask(
          FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&done)));
      done.Wait();
    }
  }
  base::scoped_refptr<base::SingleThreadTaskRunner> runner(int i) { return threads_[i]->task_runner(); }

 private:
  std::vector<std::unique_ptr<base::Thread>> threads_;
};

void OnEvent(std::atomic<int64_t>* count, const DeviceStateEvent& event) {
  // The benchmark publishes type 1, so each published event adds 3 in total, the same as the
  // direct variant. Relaxed order suffices because no other data is published through the counter.
  count->fetch_add(event.type, std::memory_order_relaxed);
}

void BM_PublishToThreeSubscribers(benchmark::State& state) {
  // Declared first so that it is destroyed last, after the publisher and the subscriptions that
  // point into its lists.
  MetricsManager manager;
  Runners runners;
  std::atomic<int64_t> count{0};
  std::vector<std::unique_ptr<Subscription>> subscriptions;
  for (int i = 0; i < kSubscribers; ++i) {
    subscriptions.push_back(manager.Subscribe<DeviceStateEvent>(
        base::BindRepeating(&OnEvent, &count), runners.runner(i)));
  }
  auto publisher = manager.CreatePublisher<DeviceStateEvent>("Bench");
  int n = 0;
  for (auto _ : state) {
    publisher->Publish(std::make_unique<DeviceStateEvent>(1));
    // At most 1024 events, or 3072 tasks over three threads, wait at once. The drain falls inside
    // the timed loop, as it does in the direct variant, so both pay for it.
    if (++n % 1024 == 0) runners.Drain();  // Keep the queues short.
  }
  // The counter is destroyed before the threads are joined, so tasks still queued at that point
  // would write to a dead object.
  runners.Drain();
  subscriptions.clear();
}
BENCHMARK(BM_PublishToThreeSubscribers);

void BM_PostThreeTasksDirectly(benchmark::State& state) {
  Runners runners;
  std::atomic<int64_t> count{0};
  std::vector<base::scoped_refptr<base::SingleThreadTaskRunner>> targets;
  for (int i = 0; i < kSubscribers; ++i) targets.push_back(runners.runner(i));
  int n = 0;
  for (auto _ : state) {
    // Leaves out what the bus adds per event: the heap-allocated event, its holder, the list lock
    // and the adapter callback.
    for (auto& target : targets) {
      target->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::atomic<int64_t>* count) {
                                        count->fetch_add(1, std::memory_order_relaxed);
                                      },
                                      &count));
    }
    if (++n % 1024 == 0) runners.Drain();
  }
  // As above, the queues must be empty before the counter goes out of scope.
  runners.Drain();
}
BENCHMARK(BM_PostThreeTasksDirectly);

}  // namespace
}  // namespace monitoring
}  // namespace vocari_client
