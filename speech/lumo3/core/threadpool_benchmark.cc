// The pool's cost per stage as the network runtime uses it: n - 1 tasks with futures
// queued, the last shard on the calling thread, then a wait on every future. Beside it,
// the same hand-off written directly with std::mutex and std::condition_variable over
// n - 1 persistent threads, so the ratio is the pool's overhead.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "speech/lumo3/core/threadpool.h"

namespace {

std::atomic<int64_t> g_sink{0};

void Work(int shard) { g_sink.fetch_add(shard, std::memory_order_relaxed); }

void BM_ThreadPoolStage(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  lumo3::ThreadPool pool(n - 1, true);
  if (!pool.Start().ok()) {
    state.SkipWithError("pool did not start");
    return;
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<lumo3::Future>> futures(n - 1);
    for (int j = 0; j < n - 1; ++j) {
      futures[j] = std::make_unique<lumo3::Future>();
      pool.ScheduleWithFuture(new lumo3::ShardedLayerCompute([j] { Work(j); }),
                              futures[j].get());
    }
    Work(n - 1);
    for (auto& future : futures) future->Wait();
  }
}
BENCHMARK(BM_ThreadPoolStage)->Arg(2)->Arg(4)->UseRealTime();

// n - 1 threads wait for a new generation, do their shard and count down.
class PlainHandOff {
 public:
  explicit PlainHandOff(int n) : n_(n) {
    for (int j = 0; j < n - 1; ++j) threads_.emplace_back([this, j] { Loop(j); });
  }
  ~PlainHandOff() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Stage() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++generation_;
      pending_ = n_ - 1;
    }
    start_.notify_all();
    Work(n_ - 1);
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return pending_ == 0; });
  }

 private:
  void Loop(int shard) {
    int64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        start_.wait(hold, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      Work(shard);
      std::lock_guard<std::mutex> hold(lock_);
      if (--pending_ == 0) done_.notify_one();
    }
  }

  const int n_;
  std::mutex lock_;
  std::condition_variable start_, done_;
  int64_t generation_ = 0;
  int pending_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_PlainHandOffStage(benchmark::State& state) {
  PlainHandOff hand_off(static_cast<int>(state.range(0)));
  for (auto _ : state) hand_off.Stage();
}
BENCHMARK(BM_PlainHandOffStage)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
