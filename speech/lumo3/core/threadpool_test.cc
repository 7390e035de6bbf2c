/*
 * Checks status texts, thread misuse, and the pool's handling of tasks, futures and shutdown. Most
 * edge cases are rows of one table: a function plays the scenario and returns a status, and the
 * loop compares its code, message and logged errors. Two helper tasks make the timing observable,
 * one by counting runs and recording its deletion, the other by occupying a worker until the pool
 * interrupts it.
 */
#include "speech/lumo3/core/threadpool.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace lumo3 {
namespace {

// Counts its runs; tells when it is deleted.
class CountingTask : public Runnable {
 public:
  // Either pointer may be null when a test does not need that observation; targets that are given
  // must outlive the task.
  CountingTask(std::atomic<int>* runs, bool* deleted) : runs_(runs), deleted_(deleted) {}
  ~CountingTask() override {
    if (deleted_) *deleted_ = true;
  }
  Status Run() override {
    if (runs_) ++*runs_;
    // A code other than 0 tells a status passed on from Run apart from the default one a Future
    // starts with.
    return Status(5, "ran");
  }

 private:
  std::atomic<int>* runs_;
  bool* deleted_;
};

// Runs until the pool interrupts it, so the worker stays busy meanwhile.
class BlockingTask : public Runnable {
 public:
  explicit BlockingTask(std::atomic<bool>* running) : running_(running) {}
  // Raising the flag first tells the test that a worker has taken this task off the queue. The
  // loop ends only through Interrupt, so a test must interrupt or destroy the pool to get its
  // worker back.
  Status Run() override {
    *running_ = true;
    while (!IsInterrupted()) std::this_thread::yield();
    return Status();
  }

 private:
  std::atomic<bool>* running_;
};

// An empty message still prints the placeholder, since both constructors allocate detail_ even for
// empty text.
TEST(StatusTest, TextForms) {
  struct Case {
    Status status;
    std::string text;
  } cases[] = {
      {Status(), "*** Success status 0: <no msg> ***\n"},
      {Status(kThreadJoinError, "Join called on an uncreated thread."),
       "*** Error status -73521: Join called on an uncreated thread. ***\n"},
      {Status(kPoolInterrupted, ""), "*** Error status -73522: <no msg> ***\n"},
      {Status(3, "fine"), "*** Success status 3: fine ***\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.ToString(), c.text);
    Status copy = c.status;
    EXPECT_EQ(copy.ToString(), c.text);
    EXPECT_EQ(&copy.message(), &c.status.message());  // Copies share the detail.
  }
}

TEST(ThreadPoolTest, EdgeCases) {
  struct Case {
    const char* name;
    // Runs the case; returns the status it checks.
    Status (*run)();
    int32_t code;
    std::string message;
    // Log lines (ERROR and above) the case must produce, in order.
    std::vector<std::string> errors;
  };
  // The lambdas capture nothing, so they convert to the plain function pointer. Their local pools
  // and threads are destroyed before the call returns, which puts messages from destructors inside
  // the log capture.
  const Case cases[] = {
      {"second Start of a thread",
       [] {
         Thread thread;
         EXPECT_TRUE(thread.Start().ok());
         // Refused before pthread_create, so handle_ still names the first thread and the Join
         // below works.
         Status second = thread.Start();
         EXPECT_TRUE(thread.Join().ok());
         return second;
       },
       kThreadStartError, "Thread already created.", {}},
      {"Join of a thread never started", [] { return Thread().Join(); }, kThreadJoinError,
       "Join called on an uncreated thread.", {}},
      {"Join twice",
       [] {
         Thread thread;
         EXPECT_TRUE(thread.Start().ok());
         EXPECT_TRUE(thread.Join().ok());
         // The first Join cleared started_, so this one returns without passing the old handle to
         // pthread_join.
         return thread.Join();
       },
       kThreadJoinError, "Join called on an uncreated thread.", {}},
      {"schedule after Interrupt deletes the task",
       [] {
         ThreadPool pool(2, true);
         EXPECT_TRUE(pool.Start().ok());
         EXPECT_TRUE(pool.Interrupt().ok());
         bool deleted = false;
         std::atomic<int> runs{0};
         Future future;
         Status status = pool.ScheduleWithFuture(new CountingTask(&runs, &deleted), &future);
         EXPECT_TRUE(deleted);
         EXPECT_FALSE(future.done());
         return status;
       },
       kPoolInterrupted, "", {}},
      {"second Interrupt, then a silent destruction",
       [] {
         ThreadPool pool(3, true);
         EXPECT_TRUE(pool.Start().ok());
         EXPECT_TRUE(pool.Interrupt().ok());
         // The destructor then gets kPoolAlreadyInterrupted, which it does not log; the empty
         // error list checks that.
         return pool.Interrupt();
       },
       kPoolAlreadyInterrupted, "", {}},
      {"queued entries dropped with their futures unset",
       [] {
         std::atomic<bool> running{false};
         bool deleted = false;
         // These outlive the pool's scope because its destruction still writes to them: the worker
         // sets first, and dropping the second task sets deleted.
         Future first, second;
         {
           // With a single worker held by the blocking task, the second entry is certain to stay
           // queued.
           ThreadPool pool(1, true);
           EXPECT_TRUE(pool.Start().ok());
           EXPECT_TRUE(pool.ScheduleWithFuture(new BlockingTask(&running), &first).ok());
           EXPECT_TRUE(
               pool.ScheduleWithFuture(new CountingTask(nullptr, &deleted), &second).ok());
           while (!running) std::this_thread::yield();
         }  // Interrupts the blocking task, joins, drops the second entry.
         // An interrupted task still returns from Run, and its worker sets the future before it
         // stops.
         EXPECT_TRUE(first.done());
         EXPECT_FALSE(second.done());
         EXPECT_TRUE(deleted);
         return Status();
       },
       0, "", {}},
      {"Wait after completion returns the stored status at once",
       [] {
         std::atomic<int> runs{0};
         Future future;
         ThreadPool pool(2, true);
         EXPECT_TRUE(pool.Start().ok());
         EXPECT_TRUE(pool.ScheduleWithFuture(new CountingTask(&runs, nullptr), &future).ok());
         while (!future.done()) std::this_thread::yield();
         // Set comes after Run, so once done() is true the count is final.
         EXPECT_EQ(runs, 1);
         return future.Wait();
       },
       5, "ran", {}},
      {"destroying a pool never started cannot join its workers",
       [] {
         // Interrupt succeeds here, but both workers have started_ false, so each Join fails and
         // logs one line, in worker order.
         ThreadPool pool(2, true);
         return Status();
       },
       0, "",
       {"Faild to Join thread 0: *** Error status -73521: Join called on an uncreated "
        "thread. ***\n",
        "Faild to Join thread 1: *** Error status -73521: Join called on an uncreated "
        "thread. ***\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    const Status status = c.run();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    std::vector<std::string> errors = log.MessagesAt(base::LOG_ERROR);
    // Compares the whole list, so a case that expects no errors also fails on an unexpected one.
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(ThreadPoolTest, RunsEveryTaskOnceAndSetsEveryFuture) {
  for (int workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    std::atomic<int> runs{0};
    ThreadPool pool(workers, true);
    ASSERT_TRUE(pool.Start().ok());
    std::vector<std::unique_ptr<Future>> futures;
    // Far more tasks than workers, so each worker has to come back to the queue many times.
    for (int i = 0; i < 200; ++i) {
      futures.push_back(std::make_unique<Future>());
      ASSERT_TRUE(
          pool.ScheduleWithFuture(new CountingTask(&runs, nullptr), futures.back().get()).ok());
    }
    // Waiting on all futures before reading runs makes the count complete, as each future is set
    // after its task ran.
    for (auto& future : futures) EXPECT_EQ(future->Wait().code(), 5);
    EXPECT_EQ(runs, 200);
    EXPECT_EQ(pool.worker_count(), workers);  // Created at once; never more.
  }
}

TEST(ThreadPoolTest, ShardedLayerComputeRunsItsWork) {
  int calls = 0;
  ShardedLayerCompute task([&calls] { ++calls; });
  EXPECT_TRUE(task.Run().ok());
  EXPECT_EQ(calls, 1);
  // The null argument makes an empty std::function, which stops at the CHECK; the death test runs
  // it in a child process.
  EXPECT_DEATH(ShardedLayerCompute(nullptr).Run(), "ShardedLayerCompute without work");
}

}  // namespace
}  // namespace lumo3
