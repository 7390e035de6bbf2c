/*
 * Checks the order in which EntrypointRunner starts, completes, drops and releases calls.
 * Operations and caller records write to a shared Journal, and each test compares its entries with
 * the exact expected sequence. Most tests drive a mock task runner by hand, so nothing runs until
 * RunUntilIdle; the thread tests use a real manager thread and a second one. Keep() holds back a
 * completion, which leaves its invocation running until the test runs or drops it.
 */
#include "internal/vocari/controller/entrypoint_runner.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"

namespace vocari_client {
namespace {

// Upper limit for waits on other threads, so a call that never finishes fails the test instead of
// hanging it.
constexpr base::TimeDelta kWait = base::TimeDelta::FromSeconds(10);

// Records what happened, in order, from any thread.
class Journal {
 public:
  void Add(const std::string& entry) {
    base::AutoLock hold(lock_);
    entries_.push_back(entry);
  }
  // Returns a copy, so the comparison needs no lock while other threads may still add entries.
  std::vector<std::string> entries() {
    base::AutoLock hold(lock_);
    return entries_;
  }

 private:
  base::Lock lock_;
  std::vector<std::string> entries_;
};

// A caller's record whose result and release functions write to the journal.
struct Caller {
  Journal* journal;
  std::string name;
  // Atomic because the thread that completes the call writes it and the test thread reads it.
  std::atomic<base::PlatformThreadId> result_thread{0};
};

// The record carries a plain pointer and its release function only writes an entry, so the Caller
// must stay alive until the record is released. In the tests it is a local, so the record has to
// be gone before the test body ends.
vocari::PortableCallback<int> Record(Caller* caller) {
  return vocari::PortableCallback<int>(
      caller,
      [](void* data, int value) {
        auto* c = static_cast<Caller*>(data);
        c->result_thread.store(base::PlatformThread::CurrentId());
        c->journal->Add(c->name + " result " + std::to_string(value));
      },
      [](void* data) {
        auto* c = static_cast<Caller*>(data);
        c->journal->Add(c->name + " release");
      });
}

base::OnceClosure Note(Journal* journal, const std::string& entry) {
  return base::BindOnce(&Journal::Add, base::Unretained(journal), entry);
}

using IntCompletion = base::OnceCallback<void(int)>;

// An operation that keeps its completion for the test to run (or drop) later.
base::OnceCallback<void(IntCompletion)> Keep(Journal* journal, const std::string& name,
                                             IntCompletion* slot) {
  // |slot| is written only when the operation runs, so tests whose call must never start can pass
  // null. The completion is the one argument left open and is supplied by the runner.
  return base::BindOnce(
      [](Journal* journal, std::string name, IntCompletion* slot, IntCompletion completion) {
        journal->Add(name + " start");
        *slot = std::move(completion);
      },
      journal, name, slot);
}

// context_ makes runner_ the current task runner of the test thread, which stands for the manager
// thread here.
class EntrypointRunnerTest : public testing::Test {
 protected:
  EntrypointRunnerTest()
      : runner_(base::MakeRefCounted<base::TestMockTimeTaskRunner>()),
        context_(runner_),
        entrypoint_(std::make_unique<EntrypointRunner>(runner_)) {}

  // A test that shuts the runner down itself must also reset entrypoint_, since Shutdown may be
  // called only once. For the others this shuts down and drains the tasks before deleting, as the
  // runner's destructor CHECKs that nothing is queued or running.
  ~EntrypointRunnerTest() override {
    if (entrypoint_) {
      bool finished = false;
      entrypoint_->Shutdown(base::BindOnce([](bool* f) { *f = true; }, &finished));
      runner_->RunUntilIdle();
      EXPECT_TRUE(finished);
      entrypoint_.reset();
    }
    runner_->ClearPendingTasks();
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_;
  base::TestMockTimeTaskRunner::ScopedContext context_;
  std::unique_ptr<EntrypointRunner> entrypoint_;
  Journal journal_;
};

// "Second" waits as long as the completion of the first call is held. While it runs, it posts the
// marker and then schedules "Third", whose task finds an invocation still running and only queues
// it. The third call starts in a later task, after "second end" and "marker".
TEST_F(EntrypointRunnerTest, CallsRunOneAtATimeEachInAFreshTask) {
  // Turns on VLOG(1) for the runner's source file, without which the "Scheduling" lines would not
  // reach the log. The setting is global, so the end of the test takes it back.
  base::SetVModule("entrypoint_runner=1");
  base::test::ScopedLogCapture log(/*also_print=*/false);
  IntCompletion first_done;
  Caller first{&journal_, "first"};
  entrypoint_->Schedule(Keep(&journal_, "first", &first_done), Record(&first), "SetOptions");
  entrypoint_->Schedule(
      base::BindOnce(
          [](Journal* journal, base::TestMockTimeTaskRunner* runner, EntrypointRunner* entry) {
            journal->Add("second start");
            // A marker posted now runs before the next call starts; a call scheduled
            // from inside an operation is queued, never nested.
            runner->PostTask(FROM_HERE, Note(journal, "marker"));
            entry->Schedule(Note(journal, "third start"), "Third");
            journal->Add("second end");
          },
          &journal_, runner_.get(), entrypoint_.get()),
      "Second");
  runner_->RunUntilIdle();
  EXPECT_TRUE(log.Contains("Scheduling: 'SetOptions'"));
  EXPECT_TRUE(log.Contains("Scheduling: 'Second'"));
  EXPECT_EQ(journal_.entries(), std::vector<std::string>{"first start"});

  // The result and release functions run inside this call; the next invocation needs further tasks
  // and starts only in RunUntilIdle.
  std::move(first_done).Run(5);
  runner_->RunUntilIdle();
  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"first start", "first result 5", "first release",
                                      "second start", "second end", "marker", "third start"}));
  base::SetVModule("");
}

// The three lines must come in this order: the closure is a task of its own and runs after
// FinishShutdown has logged.
TEST_F(EntrypointRunnerTest, ShutdownWithNothingQueued) {
  base::test::ScopedLogCapture log(/*also_print=*/false);
  entrypoint_->Shutdown(base::BindOnce([] { LOG(INFO) << "closure"; }));
  runner_->RunUntilIdle();
  std::vector<std::string> lines;
  for (const std::string& m : log.messages()) {
    // Other messages may be logged as well; only these three count for the order.
    if (m == "EntrypointRunner::Shutdown" || m == "FinishShutdown()" || m == "closure") {
      lines.push_back(m);
    }
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"EntrypointRunner::Shutdown", "FinishShutdown()", "closure"}));
  entrypoint_.reset();
}

// Shutdown releases the two queued records at once, oldest first, while the running call keeps its
// record. Its result still reaches the caller afterwards, and only then does the shutdown closure
// run.
TEST_F(EntrypointRunnerTest, ShutdownWhileACallbackInvocationWaits) {
  IntCompletion done;
  Caller waiting{&journal_, "waiting"}, q1{&journal_, "q1"}, q2{&journal_, "q2"};
  entrypoint_->Schedule(Keep(&journal_, "waiting", &done), Record(&waiting), "SetOptions");
  // Stay empty, because the operations that would fill them are dropped from the queue.
  IntCompletion unused1, unused2;
  entrypoint_->Schedule(Keep(&journal_, "q1", &unused1), Record(&q1), "DebugReconfigure");
  entrypoint_->Schedule(Keep(&journal_, "q2", &unused2), Record(&q2), "DebugReconfigure");
  runner_->RunUntilIdle();
  entrypoint_->Shutdown(Note(&journal_, "shutdown closure"));
  runner_->RunUntilIdle();
  std::move(done).Run(1);
  runner_->RunUntilIdle();
  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"waiting start", "q1 release", "q2 release",
                                      "waiting result 1", "waiting release",
                                      "shutdown closure"}));
  entrypoint_.reset();
}

// The result function is called even when the user data is null, but the release function is not,
// hence one result and no release.
TEST_F(EntrypointRunnerTest, NullUserDataStillGetsItsResult) {
  // Static, because the functions of the record cannot capture anything and the null user data
  // cannot lead them to the counters.
  static std::atomic<int> results{0}, releases{0};
  vocari::PortableCallback<int> record(
      nullptr, [](void*, int) { ++results; }, [](void*) { ++releases; });
  entrypoint_->Schedule(base::BindOnce([](IntCompletion c) { std::move(c).Run(3); }),
                        std::move(record), "SetOptions");
  EXPECT_TRUE(record.is_null());  // Moved out of the caller's variable.
  runner_->RunUntilIdle();
  EXPECT_EQ(results.load(), 1);
  EXPECT_EQ(releases.load(), 0);
}

// The completion is destroyed when the operation returns. Its CompletionState then reports done
// from its destructor, so the invocation ends without a result, its record is released and the
// next call starts.
TEST_F(EntrypointRunnerTest, DroppedCompletionOnTheManagerThreadEndsTheInvocation) {
  Caller dropped{&journal_, "dropped"};
  entrypoint_->Schedule(
      base::BindOnce([](Journal* journal, IntCompletion completion) {
        journal->Add("dropped start");  // |completion| goes away unrun.
      }, &journal_),
      Record(&dropped), "SetOptions");
  entrypoint_->Schedule(Note(&journal_, "next start"), "Next");
  runner_->RunUntilIdle();
  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"dropped start", "dropped release", "next start"}));
}

TEST_F(EntrypointRunnerTest, ShutdownDuringAWaitWhoseCompletionIsDropped) {
  IntCompletion held;
  Caller waiting{&journal_, "waiting"};
  entrypoint_->Schedule(Keep(&journal_, "waiting", &held), Record(&waiting), "SetOptions");
  runner_->RunUntilIdle();
  bool finished = false;
  entrypoint_->Shutdown(base::BindOnce([](bool* f) { *f = true; }, &finished));
  runner_->RunUntilIdle();
  // The invocation still counts as running while |held| exists, so the shutdown has to wait.
  EXPECT_FALSE(finished);
  // Destroys the CompletionState, which reports done; OnInvocationDone then finds shutting_down_
  // set and finishes the shutdown.
  held.Reset();  // The implementation went away.
  runner_->RunUntilIdle();
  EXPECT_TRUE(finished);
  entrypoint_.reset();  // Empty queue, nothing running: no CHECK fires.
  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"waiting start", "waiting release"}));
}

// FinishShutdown has invalidated the weak pointers, so the tasks posted by these two calls no
// longer reach the runner. Destroying them releases the record of the first; the closure of the
// second leaves no entry.
TEST_F(EntrypointRunnerTest, StaleTasksAfterFinishShutdownAreDropped) {
  entrypoint_->Shutdown(base::DoNothing());
  runner_->RunUntilIdle();
  Caller late{&journal_, "late"};
  entrypoint_->Schedule(Keep(&journal_, "late", nullptr), Record(&late), "SetOptions");
  entrypoint_->Schedule(Note(&journal_, "late closure"), "Late");
  runner_->RunUntilIdle();
  EXPECT_EQ(journal_.entries(), std::vector<std::string>{"late release"});
  entrypoint_.reset();
}

// Cross-thread cases on a real manager thread.
class EntrypointRunnerThreadTest : public testing::Test {
 protected:
  EntrypointRunnerThreadTest() : manager_("Vocari.VocariManager"), other_("Host") {
    EXPECT_TRUE(manager_.Start());
    EXPECT_TRUE(other_.Start());
    entrypoint_ = std::make_unique<EntrypointRunner>(manager_.task_runner());
  }
  // The runner must be deleted on the manager thread, so it is taken out of the unique_ptr, which
  // would delete it on the test thread. If the test has already called Shutdown, the deletion is
  // simply posted; otherwise it serves as the shutdown closure.
  ~EntrypointRunnerThreadTest() override {
    base::WaitableEvent finished;
    EntrypointRunner* raw = entrypoint_.release();
    auto delete_runner = base::BindOnce(
        [](EntrypointRunner* r, base::WaitableEvent* e) {
          delete r;
          e->Signal();
        },
        raw, &finished);
    if (shutdown_called_) {
      manager_.task_runner()->PostTask(FROM_HERE, std::move(delete_runner));
    } else {
      raw->Shutdown(std::move(delete_runner));
    }
    // Also keeps |finished|, a local the task points to, alive until it has been signalled.
    EXPECT_TRUE(finished.TimedWait(kWait));
  }
  // Returns once the tasks posted to |thread| before this call have run. Tasks posted by those may
  // come later and need another Flush.
  void Flush(base::Thread& thread) {
    base::WaitableEvent e;
    thread.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&e)));
    ASSERT_TRUE(e.TimedWait(kWait));
  }

  base::Thread manager_, other_;
  std::unique_ptr<EntrypointRunner> entrypoint_;
  bool shutdown_called_ = false;
  Journal journal_;
};

// The result function runs on the thread that ran the completion, here other_, while the next call
// starts on the manager thread again. By then the first record has been used and released, so the
// journal can be compared without a further wait.
TEST_F(EntrypointRunnerThreadTest, CompletionOnAnotherThread) {
  Caller caller{&journal_, "op"};
  std::atomic<base::PlatformThreadId> next_thread{0};
  base::WaitableEvent next_ran;
  base::Thread* other = &other_;
  entrypoint_->Schedule(
      base::BindOnce(
          [](base::Thread* other, IntCompletion completion) {
            other->task_runner()->PostTask(
                FROM_HERE, base::BindOnce(std::move(completion), 9));
          },
          other),
      Record(&caller), "SetOptions");
  entrypoint_->Schedule(base::BindOnce(
                            [](std::atomic<base::PlatformThreadId>* id, base::WaitableEvent* e) {
                              id->store(base::PlatformThread::CurrentId());
                              e->Signal();
                            },
                            &next_thread, &next_ran),
                        "Next");
  ASSERT_TRUE(next_ran.TimedWait(kWait));
  EXPECT_EQ(caller.result_thread.load(), other_.GetThreadId());
  EXPECT_EQ(next_thread.load(), manager_.GetThreadId());
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"op result 9", "op release"}));
}

TEST_F(EntrypointRunnerThreadTest, DroppedCompletionOnAnotherThread) {
  Caller caller{&journal_, "op"};
  base::WaitableEvent next_ran;
  base::Thread* other = &other_;
  entrypoint_->Schedule(
      base::BindOnce(
          [](base::Thread* other, IntCompletion completion) {
            // The posted task takes the completion and does nothing with it, so it is destroyed
            // unrun on other_. Done is then reported from there and must still let the next call
            // start.
            other->task_runner()->PostTask(
                FROM_HERE, base::BindOnce([](IntCompletion) {}, std::move(completion)));
          },
          other),
      Record(&caller), "SetOptions");
  entrypoint_->Schedule(base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&next_ran)),
                        "Next");
  ASSERT_TRUE(next_ran.TimedWait(kWait));
  EXPECT_EQ(journal_.entries(), std::vector<std::string>{"op release"});
}

// The held completion keeps the shutdown from finishing, so the late call still reaches the
// runner. EnqueueInvocation sees shutting_down_ and destroys it, which releases its record without
// a result.
TEST_F(EntrypointRunnerThreadTest, CallFromAnotherThreadAfterShutdownBeganNeverRuns) {
  IntCompletion held;
  Caller waiting{&journal_, "waiting"}, late{&journal_, "late"};
  entrypoint_->Schedule(Keep(&journal_, "waiting", &held), Record(&waiting), "SetOptions");
  Flush(manager_);
  entrypoint_->Shutdown(base::DoNothing());
  // Tells the fixture's destructor not to call Shutdown a second time.
  shutdown_called_ = true;
  Flush(manager_);
  EntrypointRunner* raw = entrypoint_.get();
  other_.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](EntrypointRunner* r, Journal* j, Caller* late) {
                       r->Schedule(Keep(j, "late", nullptr), Record(late), "SetOptions");
                     },
                     raw, &journal_, &late));
  // First waits until other_ has posted the late call, then until the manager thread has handled
  // it. This order puts "late release" before the result of the waiting call.
  Flush(other_);
  Flush(manager_);
  manager_.task_runner()->PostTask(
      FROM_HERE, base::BindOnce([](IntCompletion c) { std::move(c).Run(2); }, std::move(held)));
  // The first flush covers the task that runs the completion, the second the OnInvocationDone it
  // leads to. The destructor may delete the runner only after that, with no invocation left.
  Flush(manager_);
  Flush(manager_);
  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"waiting start", "late release", "waiting result 2",
                                      "waiting release"}));
}

// The second case keeps the completion of its first call, so "Queued" is still waiting when the
// runner is deleted. The destructor checks the queue before the running invocation, so the message
// names queue_; its parentheses are escaped because the text is a regular expression.
TEST(EntrypointRunnerDeathTest, NullRunnerAndDeletionWithQueuedWork) {
  EXPECT_DEATH(EntrypointRunner(nullptr), "task_runner_");
  EXPECT_DEATH(
      {
        auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
        base::TestMockTimeTaskRunner::ScopedContext context(runner);
        auto entrypoint = std::make_unique<EntrypointRunner>(runner);
        IntCompletion held;
        entrypoint->Schedule(
            base::BindOnce([](IntCompletion* slot, IntCompletion c) { *slot = std::move(c); },
                           &held),
            vocari::PortableCallback<int>(), "SetOptions");
        entrypoint->Schedule(base::DoNothing(), "Queued");
        runner->RunUntilIdle();
        entrypoint.reset();
      },
      "queue_.empty\\(\\)");
}

}  // namespace
}  // namespace vocari_client
