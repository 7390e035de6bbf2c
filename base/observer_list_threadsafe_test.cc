/*
 * Checks that ObserverListThreadSafe delivers each notification as a task on the sequence where
 * the observer was added, and drops it if that registration has ended by the time the task runs.
 * RecordingObserver keeps the values and the thread ids they arrived on. One test spans three
 * threads; the other queues everything on a single thread and runs it at the end, so the effect of
 * removals is predictable.
 */
#include "base/observer_list_threadsafe.h"

#include <memory>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnValue(int value) = 0;
};

// Records values and the thread they arrived on. Values are read after the
// observer's thread has stopped, or on the thread itself.
class RecordingObserver : public Observer {
 public:
  void OnValue(int value) override {
    values.push_back(value);
    threads.push_back(PlatformThread::CurrentId());
  }
  std::vector<int> values;
  std::vector<PlatformThreadId> threads;
};

TEST(ObserverListThreadSafeTest, NotifiesEachObserverOnItsOwnThread) {
  test::TaskEnvironment env;
  auto list = MakeRefCounted<ObserverListThreadSafe<Observer>>();
  RecordingObserver main_observer;
  list->AddObserver(&main_observer);

  Thread thread("ObserverThread");
  ASSERT_TRUE(thread.Start());
  RecordingObserver thread_observer;
  WaitableEvent added;
  // AddObserver() registers the current sequence's runner, so it has to run on the observer's own
  // thread.
  thread.task_runner()->PostTask(FROM_HERE, BindOnce(
                                                [](ObserverListThreadSafe<Observer>* l,
                                                   Observer* o, WaitableEvent* e) {
                                                  l->AddObserver(o);
                                                  e->Signal();
                                                },
                                                Unretained(list.get()),
                                                Unretained(&thread_observer), &added));
  // Without this wait, Notify() could run before the second observer is registered and miss it.
  added.Wait();

  // Notified from a third thread.
  std::thread([&] { list->Notify(FROM_HERE, &Observer::OnValue, 7); }).join();
  // The main loop has not run since Notify(), so the task for this observer is still queued.
  EXPECT_TRUE(main_observer.values.empty()) << "never synchronous";
  ASSERT_TRUE(test::RunUntil([&] { return !main_observer.values.empty(); }));
  // Taken while the thread still runs, for the comparison after Stop().
  const PlatformThreadId thread_id = thread.GetThreadId();
  // Nothing above waits for thread_observer, so the checks below count on Stop() letting the
  // queued notification run first. Once the thread has ended, its vectors can be read from here
  // without a lock.
  thread.Stop();
  EXPECT_EQ(main_observer.values, std::vector<int>{7});
  EXPECT_EQ(main_observer.threads, std::vector<PlatformThreadId>{PlatformThread::CurrentId()});
  EXPECT_EQ(thread_observer.values, std::vector<int>{7});
  EXPECT_EQ(thread_observer.threads, std::vector<PlatformThreadId>{thread_id});
}

TEST(ObserverListThreadSafeTest, RemovedObserverGetsNoPendingNotification) {
  test::TaskEnvironment env(test::TaskEnvironment::TimeSource::MOCK_TIME);
  auto list = MakeRefCounted<ObserverListThreadSafe<Observer>>();
  RecordingObserver removed, kept, readded;
  list->AddObserver(&removed);
  list->AddObserver(&kept);
  list->AddObserver(&readded);
  // Queues one task per observer, tagged with the registration ids 0, 1 and 2; none runs before
  // RunUntilIdle().
  list->Notify(FROM_HERE, &Observer::OnValue, 1);
  list->RemoveObserver(&removed);
  // Removed and added again: the notification in flight was for the old registration.
  list->RemoveObserver(&readded);
  // The new registration gets id 3. The queued task for value 1 carries id 2, finds 3 and returns
  // without calling; the task for value 2 carries 3 and is delivered.
  list->AddObserver(&readded);
  list->Notify(FROM_HERE, &Observer::OnValue, 2);
  env.RunUntilIdle();
  EXPECT_TRUE(removed.values.empty());
  // Both tasks went to the same sequence, which keeps their posting order.
  EXPECT_EQ(kept.values, (std::vector<int>{1, 2}));
  EXPECT_EQ(readded.values, (std::vector<int>{2}));
}

}  // namespace
}  // namespace base
