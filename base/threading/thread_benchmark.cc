// Cross-thread task posting: throughput and round-trip latency of a Thread's task
// runner, next to a plain std::mutex + std::condition_variable queue doing the same
// work, and the cost of (re)scheduling a timer while many timers are pending.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/message_loop/message_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "base/timer/timer.h"
#include "benchmark/benchmark.h"

namespace base {
namespace {

constexpr int kTasksPerBatch = 1000;

// The reference: one worker thread draining a mutex-protected deque of std::function.
class MutexCvQueue {
 public:
  MutexCvQueue() : worker_([this] { Loop(); }) {}
  ~MutexCvQueue() {
    Post(nullptr);
    worker_.join();
  }
  // A null task ends the worker.
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        cv_.wait(hold, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!task) return;
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread worker_;
};

void BM_PostThroughput_Thread(benchmark::State& state) {
  Thread thread("BenchWorker");
  CHECK(thread.Start());
  scoped_refptr<SingleThreadTaskRunner> runner = thread.task_runner();
  WaitableEvent done(WaitableEvent::ResetPolicy::AUTOMATIC);
  int counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTasksPerBatch - 1; ++i) {
      runner->PostTask(FROM_HERE, BindOnce([](int* c) { ++*c; }, &counter));
    }
    runner->PostTask(FROM_HERE, BindOnce(&WaitableEvent::Signal, Unretained(&done)));
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasksPerBatch);
}
BENCHMARK(BM_PostThroughput_Thread)->UseRealTime();

void BM_PostThroughput_MutexCvQueue(benchmark::State& state) {
  MutexCvQueue queue;
  WaitableEvent done(WaitableEvent::ResetPolicy::AUTOMATIC);
  int counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTasksPerBatch - 1; ++i) queue.Post([&counter] { ++counter; });
    queue.Post([&done] { done.Signal(); });
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasksPerBatch);
}
BENCHMARK(BM_PostThroughput_MutexCvQueue)->UseRealTime();

// One task at a time: post, wake the idle worker, run, signal back.
void BM_RoundTripLatency_Thread(benchmark::State& state) {
  Thread thread("BenchWorker");
  CHECK(thread.Start());
  scoped_refptr<SingleThreadTaskRunner> runner = thread.task_runner();
  WaitableEvent done(WaitableEvent::ResetPolicy::AUTOMATIC);
  for (auto _ : state) {
    runner->PostTask(FROM_HERE, BindOnce(&WaitableEvent::Signal, Unretained(&done)));
    done.Wait();
  }
}
BENCHMARK(BM_RoundTripLatency_Thread)->UseRealTime();

void BM_RoundTripLatency_MutexCvQueue(benchmark::State& state) {
  MutexCvQueue queue;
  WaitableEvent done(WaitableEvent::ResetPolicy::AUTOMATIC);
  for (auto _ : state) {
    queue.Post([&done] { done.Signal(); });
    done.Wait();
  }
}
BENCHMARK(BM_RoundTripLatency_MutexCvQueue)->UseRealTime();

// Restarting one timer (cancel + schedule + taking it into the loop) while
// state.range(0) other timers are pending.
void BM_TimerRestartWithPendingTimers(benchmark::State& state) {
  MessageLoop loop;
  auto run_until_idle = [&loop] {
    MessageLoop::RunState run_state;
    run_state.quit_when_idle = true;
    loop.Run(&run_state);
  };
  std::vector<std::unique_ptr<OneShotTimer>> pending;
  std::mt19937 random(42);
  std::uniform_int_distribution<int> seconds(60, 3600);
  for (int64_t i = 0; i < state.range(0); ++i) {
    pending.push_back(std::make_unique<OneShotTimer>());
    pending.back()->Start(FROM_HERE, Seconds(seconds(random)), BindOnce([] {}));
  }
  run_until_idle();
  OneShotTimer timer;
  for (auto _ : state) {
    timer.Start(FROM_HERE, Seconds(seconds(random)), BindOnce([] {}));
    run_until_idle();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerRestartWithPendingTimers)->Arg(0)->Arg(10000);

}  // namespace
}  // namespace base
