#include "base/message_loop/message_loop.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/message_loop/incoming_task_queue.h"
#include "base/message_loop/loop_destruction_observer.h"
#include "base/message_loop/message_pump_for_io.h"
#include "base/threading/thread_checker.h"
#include "base/threading/thread_task_runner_handle.h"

namespace base {
namespace {

thread_local MessageLoop* g_current_loop = nullptr;
// One loop per thread, so the current loop's observers are the thread's.
thread_local std::vector<LoopDestructionObserver*> g_destruction_observers;

// Below this many pending delayed tasks, cancelled ones are only dropped when they
// reach the front.
constexpr size_t kMinSweepThreshold = 64;

class MessageLoopTaskRunner : public SingleThreadTaskRunner {
 public:
  explicit MessageLoopTaskRunner(scoped_refptr<IncomingTaskQueue> incoming)
      : incoming_(std::move(incoming)), thread_token_(internal::CurrentThreadToken()) {}

  bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) override {
    return incoming_->AddToIncomingQueue(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override {
    return internal::CurrentThreadToken() == thread_token_;
  }

 private:
  ~MessageLoopTaskRunner() override = default;

  const scoped_refptr<IncomingTaskQueue> incoming_;
  const uint64_t thread_token_;
};

}  // namespace

MessageLoop::MessageLoop(MessagePumpType type)
    : type_(type),
      incoming_(MakeRefCounted<IncomingTaskQueue>()),
      pump_(std::make_unique<MessagePumpForIO>(incoming_->wakeup_fd())),
      task_runner_(MakeRefCounted<MessageLoopTaskRunner>(incoming_)),
      sweep_threshold_(kMinSweepThreshold) {
  CHECK(!g_current_loop) << "a thread runs one message loop";
  g_current_loop = this;
  handle_ = std::make_unique<ThreadTaskRunnerHandle>(task_runner_);
}

MessageLoop::~MessageLoop() {
  CHECK_EQ(g_current_loop, this);
  CHECK(!run_state_) << "message loop destroyed while running";
  incoming_->Close();
  // Pending tasks die here, on the loop's thread, with the thread's runner still
  // installed for destructors that look it up; their posts are refused now.
  DeletePendingTasks();
  // Taken one at a time, so an observer may remove another while being told.
  while (!g_destruction_observers.empty()) {
    LoopDestructionObserver* observer = g_destruction_observers.back();
    g_destruction_observers.pop_back();
    observer->WillDestroyCurrentMessageLoop();
  }
  pump_.reset();
  handle_.reset();
  g_current_loop = nullptr;
}

bool AddLoopDestructionObserver(LoopDestructionObserver* observer) {
  if (!g_current_loop) return false;
  g_destruction_observers.push_back(observer);
  return true;
}

void RemoveLoopDestructionObserver(LoopDestructionObserver* observer) {
  auto it = std::find(g_destruction_observers.begin(), g_destruction_observers.end(), observer);
  if (it != g_destruction_observers.end()) g_destruction_observers.erase(it);
}

// static
MessageLoop* MessageLoop::current() {
  return g_current_loop;
}

void MessageLoop::Quit() {
  if (run_state_) run_state_->quit = true;
}

void MessageLoop::QuitWhenIdle() {
  if (run_state_) run_state_->quit_when_idle = true;
}

void MessageLoop::Run(RunState* state) {
  CHECK_EQ(g_current_loop, this) << "a message loop runs on its own thread";
  CHECK(!run_state_) << "message loops do not nest";
  run_state_ = state;
  for (;;) {
    const bool did_work = DoWork(state);
    if (state->ShouldStop()) break;
    if (!state->deadline.is_max() && TimeTicks::Now() >= state->deadline) {
      state->deadline_reached = true;
      break;
    }
    if (did_work) {
      // Let descriptors in between batches, so a busy queue cannot starve them. A
      // DEFAULT loop has only its wake-up descriptor, which can wait for the next sleep.
      if (type_ == MessagePumpType::IO) {
        pump_->Poll();
        if (state->ShouldStop()) break;
      }
      continue;
    }
    if (state->quit_when_idle) break;
    // Posts from now on wake the loop; if one came in already, go round again instead.
    if (!incoming_->PrepareToSleep()) continue;
    pump_->WaitForWork(std::min(NextDelayedRunTime(), state->deadline));
    incoming_->DidWake();
    if (state->ShouldStop()) break;
  }
  run_state_ = nullptr;
}

bool MessageLoop::DoWork(RunState* state) {
  bool did_work = false;
  if (work_index_ == work_queue_.size()) ReloadWorkQueue();
  // Only the batch taken now; tasks posted meanwhile wait for the next round.
  const size_t end = work_queue_.size();
  while (work_index_ < end) {
    PendingTask& pending = work_queue_[work_index_++];
    if (!pending.task) continue;  // Moved to the delayed heap.
    RunTask(&pending);
    did_work = true;
    if (state->ShouldStop()) return true;
  }

  if (!delayed_heap_.empty()) {
    const TimeTicks now = TimeTicks::Now();
    while (!delayed_heap_.empty() && delayed_heap_.front().delayed_run_time <= now) {
      std::pop_heap(delayed_heap_.begin(), delayed_heap_.end(), &PendingTask::RunsAfter);
      PendingTask pending = std::move(delayed_heap_.back());
      delayed_heap_.pop_back();
      RunTask(&pending);
      did_work = true;
      if (state->ShouldStop()) return true;
    }
  }
  return did_work;
}

void MessageLoop::ReloadWorkQueue() {
  work_queue_.clear();
  work_index_ = 0;
  incoming_->TakeAll(&work_queue_);
  bool added_delayed = false;
  for (PendingTask& pending : work_queue_) {
    if (pending.delayed_run_time.is_null()) continue;
    delayed_heap_.push_back(std::move(pending));  // Leaves |pending.task| null.
    std::push_heap(delayed_heap_.begin(), delayed_heap_.end(), &PendingTask::RunsAfter);
    added_delayed = true;
  }
  if (added_delayed && delayed_heap_.size() > sweep_threshold_) SweepCancelledDelayedTasks();
}

void MessageLoop::RunTask(PendingTask* pending_task) {
  // Running leaves the task null before it starts.
  std::move(pending_task->task).Run();
}

TimeTicks MessageLoop::NextDelayedRunTime() {
  // Cancelled tasks at the front would only cause needless wake-ups.
  while (!delayed_heap_.empty() && !delayed_heap_.front().task.MaybeValid()) {
    std::pop_heap(delayed_heap_.begin(), delayed_heap_.end(), &PendingTask::RunsAfter);
    PendingTask dead = std::move(delayed_heap_.back());
    delayed_heap_.pop_back();
  }
  return delayed_heap_.empty() ? TimeTicks::Max() : delayed_heap_.front().delayed_run_time;
}

void MessageLoop::SweepCancelledDelayedTasks() {
  // Restarted timers leave cancelled tasks behind; drop them in bulk so the heap stays
  // proportional to the live ones. Amortised O(1) per post.
  std::vector<PendingTask> dead;
  auto live_end = std::partition(delayed_heap_.begin(), delayed_heap_.end(),
                                 [](const PendingTask& t) { return t.task.MaybeValid(); });
  for (auto it = live_end; it != delayed_heap_.end(); ++it) dead.push_back(std::move(*it));
  delayed_heap_.erase(live_end, delayed_heap_.end());
  std::make_heap(delayed_heap_.begin(), delayed_heap_.end(), &PendingTask::RunsAfter);
  sweep_threshold_ = std::max(kMinSweepThreshold, delayed_heap_.size() * 2);
  // |dead| is destroyed here, after the heap is consistent again.
}

void MessageLoop::DeletePendingTasks() {
  // Destructors of bound arguments may post (refused now) or do other work; keep
  // going until nothing is left.
  for (;;) {
    std::vector<PendingTask> doomed;
    doomed.swap(work_queue_);
    work_index_ = 0;
    std::vector<PendingTask> delayed;
    delayed.swap(delayed_heap_);
    std::vector<PendingTask> incoming;
    incoming_->TakeAll(&incoming);
    if (doomed.empty() && delayed.empty() && incoming.empty()) break;
  }
}

}  // namespace base
