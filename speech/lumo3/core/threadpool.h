// A fixed-size pool of worker threads that run queued tasks, and the future through
// which a submitter waits for one task. The network runtime spreads the shards of a
// layer's stage over such a pool (ShardedLayerCompute); a pool exists only for a
// network built with more than one thread.
//
// Thread safety: ScheduleWithFuture and Interrupt may be called from any thread; the
// pool mutex guards the worker list, the flags and the queue, the counter mutex the
// idle count (taken under the pool mutex or by a worker alone). No lock is held while
// a task runs. Errors are Status values (codes in thread.h); nothing here ends the
// process, except a ShardedLayerCompute without work.
#ifndef SPEECH_LUMO3_CORE_THREADPOOL_H_
#define SPEECH_LUMO3_CORE_THREADPOOL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "speech/lumo3/core/thread.h"

namespace lumo3 {

class ThreadPool;

// Done once, with the status of the task it belongs to. Set from a worker, waited on
// by the submitter.
class Future {
 public:
  Future() = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;
  virtual ~Future() = default;

  virtual void Set(const Status& status);
  // Blocks until Set; returns a copy of the status (at once when already done).
  Status Wait();
  bool done() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable done_signal_;
  bool done_ = false;
  Status status_;
};

// A task running one callable without arguments; an empty callable ends the process.
class ShardedLayerCompute : public Runnable {
 public:
  explicit ShardedLayerCompute(std::function<void()> work);
  ~ShardedLayerCompute() override = default;
  Status Run() override;

 private:
  std::function<void()> work_;
};

// One queued task with the future to set when it has run (not owned, may be null).
struct PoolEntry {
  std::unique_ptr<Runnable> task;
  Future* future = nullptr;
};

// A worker of one pool: takes entries from the pool's queue until the pool is
// interrupted. Owned by the pool.
class WorkerThread : public Thread {
 public:
  explicit WorkerThread(ThreadPool* pool);
  ~WorkerThread() override;
  Status Run() override;

 private:
  friend class ThreadPool;

  ThreadPool* const pool_;
  std::unique_ptr<PoolEntry> current_;  // Guarded by the pool mutex.
};

class ThreadPool {
 public:
  // With |create_now|, |max_workers| workers are created at once (not started).
  ThreadPool(int32_t max_workers, bool create_now);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Interrupts the pool, joins and deletes the workers and drops queued entries with
  // their tasks (their futures are never set).
  ~ThreadPool();

  // Starts every worker; the first failure is returned unchanged.
  Status Start();
  // Takes ownership of |task| and queues it; |future| (not owned, may be null) is set
  // with the task's status when it has run. On an interrupted pool the task is deleted
  // at once and kPoolInterrupted returned.
  Status ScheduleWithFuture(Runnable* task, Future* future);
  // Refuses new entries and interrupts the running tasks; the workers finish their
  // current task and stop. kPoolAlreadyInterrupted the second time.
  Status Interrupt();

  int32_t worker_count() const;

 private:
  friend class WorkerThread;

  // Deletes |worker|'s previous entry and waits for the next one; false once the pool
  // is interrupted.
  bool TakeNextEntry(WorkerThread* worker);
  void TaskFinished();

  mutable std::mutex pool_lock_;
  std::mutex join_lock_;
  std::condition_variable queue_signal_;
  std::vector<std::unique_ptr<WorkerThread>> workers_;
  const int32_t max_workers_;
  int32_t idle_count_ = 0;  // Guarded by counter_lock_.
  bool started_ = false;
  std::mutex counter_lock_;
  bool interrupted_ = false;
  std::deque<std::unique_ptr<PoolEntry>> queue_;
};

}  // namespace lumo3

#endif  // SPEECH_LUMO3_CORE_THREADPOOL_H_
