/*
 * Runs queued tasks on worker threads and reports each result through an optional future.
 * ScheduleWithFuture appends an entry and signals; a worker moves the front entry into its
 * current_, runs it, sets the future and then counts itself idle. Interrupt sets a flag that stops
 * the workers and refuses new entries; nothing clears it, so an interrupted pool stays unusable.
 * Where both locks are needed, pool_lock_ is taken before counter_lock_.
 */
#include "speech/lumo3/core/threadpool.h"

#include "base/logging.h"

namespace lumo3 {

void Future::Set(const Status& status) {
  std::lock_guard<std::mutex> hold(lock_);
  status_ = status;
  done_ = true;
  // Notifying under lock_ keeps a waiter from returning, and perhaps destroying the Future, before
  // this call is over.
  done_signal_.notify_all();
}

Status Future::Wait() {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate covers a Set that came before the wait, as well as spurious wakeups.
  done_signal_.wait(hold, [this] { return done_; });
  return status_;
}

bool Future::done() const {
  std::lock_guard<std::mutex> hold(lock_);
  return done_;
}

ShardedLayerCompute::ShardedLayerCompute(std::function<void()> work)
    : work_(std::move(work)) {}

Status ShardedLayerCompute::Run() {
  CHECK(work_) << "ShardedLayerCompute without work";
  work_();
  return Status();
}

WorkerThread::WorkerThread(ThreadPool* pool) : pool_(pool) {}

WorkerThread::~WorkerThread() = default;

Status WorkerThread::Run() {
  while (pool_->TakeNextEntry(this)) {
    // current_ is only replaced by this thread, in TakeNextEntry.
    PoolEntry* entry = current_.get();
    const Status status = entry->task->Run();
    if (entry->future) entry->future->Set(status);
    pool_->TaskFinished();
  }
  return Status();
}

ThreadPool::ThreadPool(int32_t max_workers, bool create_now) : max_workers_(max_workers) {
  if (!create_now) return;
  for (int32_t i = 0; i < max_workers; ++i) {
    workers_.push_back(std::make_unique<WorkerThread>(this));
  }
}

ThreadPool::~ThreadPool() {
  const Status interrupted = Interrupt();
  if (!interrupted.ok() && interrupted.code() != kPoolAlreadyInterrupted) {
    LOG(ERROR) << "Error shutting down threadpool: " << interrupted;
  }
  std::lock_guard<std::mutex> hold_join(join_lock_);
  std::vector<std::unique_ptr<WorkerThread>> workers;
  {
    std::lock_guard<std::mutex> hold(pool_lock_);
    // The joins must run without pool_lock_: a worker needs it in TakeNextEntry to see the
    // interruption, so joining under it would deadlock.
    workers.swap(workers_);
  }
  for (size_t i = 0; i < workers.size(); ++i) {
    const Status joined = workers[i]->Join();
    if (!joined.ok()) LOG(ERROR) << "Faild to Join thread " << i << ": " << joined;
    workers[i].reset();
  }
  std::lock_guard<std::mutex> hold(pool_lock_);
  queue_.clear();
}

Status ThreadPool::Start() {
  std::lock_guard<std::mutex> hold(pool_lock_);
  for (auto& worker : workers_) {
    const Status status = worker->Start();
    if (!status.ok()) return status;
  }
  started_ = true;
  return Status();
}

Status ThreadPool::ScheduleWithFuture(Runnable* task, Future* future) {
  // Declared before the lock guard, so a refused task is deleted after pool_lock_ is released.
  std::unique_ptr<Runnable> owned(task);
  std::lock_guard<std::mutex> hold(pool_lock_);
  if (interrupted_) return Status(kPoolInterrupted, std::string());
  auto entry = std::make_unique<PoolEntry>();
  entry->task = std::move(owned);
  entry->future = future;
  queue_.push_back(std::move(entry));
  queue_signal_.notify_one();
  std::lock_guard<std::mutex> hold_counter(counter_lock_);
  // Grows the pool while entries outnumber idle workers. With a limit of 2 and no workers yet, the
  // first entry finds 0 < 1 and adds a worker; a second one, queued before the first is taken,
  // finds 1 < 2 and adds another.
  if (idle_count_ < static_cast<int64_t>(queue_.size()) &&
      static_cast<int64_t>(workers_.size()) < max_workers_) {
    workers_.push_back(std::make_unique<WorkerThread>(this));
    ++idle_count_;
    if (started_) {
      const Status status = workers_.back()->Start();
      if (!status.ok()) return status;
    }
  }
  return Status();
}

Status ThreadPool::Interrupt() {
  std::lock_guard<std::mutex> hold(pool_lock_);
  if (interrupted_) return Status(kPoolAlreadyInterrupted, std::string());
  interrupted_ = true;
  for (auto& worker : workers_) {
    // Setting a task's flag cannot fail, so "Error on Interrupt: " is never logged.
    if (worker->current_) worker->current_->task->Interrupt();
  }
  queue_signal_.notify_all();
  return Status();
}

int32_t ThreadPool::worker_count() const {
  std::lock_guard<std::mutex> hold(pool_lock_);
  return static_cast<int32_t>(workers_.size());
}

bool ThreadPool::TakeNextEntry(WorkerThread* worker) {
  std::unique_lock<std::mutex> hold(pool_lock_);
  // Interrupt reads current_ under the same lock, so it cannot reach a deleted task. The task's
  // destructor therefore runs with pool_lock_ held and must not call the pool.
  worker->current_.reset();
  queue_signal_.wait(hold, [this] { return interrupted_ || !queue_.empty(); });
  // Checked before the queue, so entries still waiting are left for the destructor to drop.
  if (interrupted_) return false;
  {
    std::lock_guard<std::mutex> hold_counter(counter_lock_);
    --idle_count_;
  }
  worker->current_ = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void ThreadPool::TaskFinished() {
  std::lock_guard<std::mutex> hold(counter_lock_);
  ++idle_count_;
}

}  // namespace lumo3
