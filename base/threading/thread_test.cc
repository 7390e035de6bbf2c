/*
 * Tests Thread against real kernel threads: task order, stopping, restarting, names and a refused
 * priority, and then the name cutting alone. Tasks write their results through plain pointers into
 * locals of the test, with no lock. The tests therefore read those locals only after Stop() or the
 * Thread's destructor, and count on both to return after the queued tasks have run.
 */
#include "base/threading/thread.h"

#include <dirent.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_task_runner_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Names of all threads of this process as the kernel shows them.
std::set<std::string> KernelThreadNames() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  // An unreadable directory gives an empty set, so a caller looking for a name fails its own
  // check.
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // A thread may end between the listing and this open; name then stays empty and the empty
    // string joins the set.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

// Shows when and where a bound argument dies: the count behind live_ is 1 while one instance
// exists, and the destructor stores the id of the thread it runs on. Both pointers must outlive
// the object.
class Tracked {
 public:
  Tracked(int* live, PlatformThreadId* destroyed_on) : live_(live), destroyed_on_(destroyed_on) {
    ++*live_;
  }
  ~Tracked() {
    --*live_;
    *destroyed_on_ = PlatformThread::CurrentId();
  }

 private:
  int* live_;
  PlatformThreadId* destroyed_on_;
};

TEST(ThreadTest, RunsTasksInPostingOrderOnItsOwnThread) {
  Thread thread("OrderThread");
  ASSERT_TRUE(thread.Start());
  std::vector<int> order;
  PlatformThreadId ran_on = 0;
  bool belongs = false;
  for (int i = 0; i < 100; ++i) {
    thread.task_runner()->PostTask(FROM_HERE, BindOnce([](std::vector<int>* o, int v) {
                                     o->push_back(v);
                                   }, &order, i));
  }
  thread.task_runner()->PostTask(FROM_HERE, BindOnce(
                                                [](PlatformThreadId* id, bool* b) {
                                                  *id = PlatformThread::CurrentId();
                                                  *b = ThreadTaskRunnerHandle::Get()
                                                           ->BelongsToCurrentThread();
                                                },
                                                &ran_on, &belongs));
  // Taken while the thread is running, to compare with the id the task recorded.
  const PlatformThreadId thread_id = thread.GetThreadId();
  EXPECT_FALSE(thread.task_runner()->BelongsToCurrentThread());
  thread.Stop();
  // ASSERT, not EXPECT, because the loop below indexes up to 99 and would read past a shorter
  // vector.
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(ran_on, thread_id);
  EXPECT_NE(ran_on, PlatformThread::CurrentId());
  EXPECT_TRUE(belongs);
}

TEST(ThreadTest, StopRunsPostedTasksRefusesLaterOnesAndDestroysPendingDelayedOnes) {
  Thread thread("StopThread");
  ASSERT_TRUE(thread.Start());
  // This reference keeps the runner usable after Stop(), for the refused post at the end.
  scoped_refptr<SingleThreadTaskRunner> runner = thread.task_runner();
  const PlatformThreadId thread_id = thread.GetThreadId();

  // A slow task first, so the rest is still queued when Stop() is called.
  WaitableEvent release;
  // Holds the thread inside Wait() until release is signalled, so everything posted below queues
  // up behind it. Unretained takes no ownership: release has to outlive this task.
  runner->PostTask(FROM_HERE, BindOnce(&WaitableEvent::Wait, Unretained(&release)));
  int ran = 0;
  for (int i = 0; i < 10; ++i) {
    runner->PostTask(FROM_HERE, BindOnce([](int* r) { ++*r; }, &ran));
  }
  // Tasks posted by a task while winding down still run.
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](int* r) {
                                    // Runs on the thread itself, where Get() finds that thread's
                                    // runner. The inner task is posted only while the queue is
                                    // being worked off.
                                    ThreadTaskRunnerHandle::Get()->PostTask(
                                        FROM_HERE, BindOnce([](int* r2) { *r2 += 100; }, r));
                                  },
                                  &ran));
  int live = 0;
  PlatformThreadId delayed_destroyed_on = 0;
  bool delayed_ran = false;
  // The callback owns the Tracked, so live is 1 from here until the callback is destroyed. With an
  // hour's delay the task is still pending at Stop().
  runner->PostDelayedTask(FROM_HERE,
                          BindOnce([](bool* r, std::unique_ptr<Tracked>) { *r = true; },
                                   &delayed_ran,
                                   std::make_unique<Tracked>(&live, &delayed_destroyed_on)),
                          Hours(1));
  // Has to precede Stop(), which would otherwise wait for a first task that never ends.
  release.Signal();
  thread.Stop();
  // Ten increments give 10, and the task posted from within a task adds 100.
  EXPECT_EQ(ran, 110);
  EXPECT_FALSE(delayed_ran);
  EXPECT_EQ(live, 0) << "the dropped task's bound argument was destroyed";
  EXPECT_EQ(delayed_destroyed_on, thread_id) << "on the thread itself";
  EXPECT_FALSE(thread.IsRunning());

  PlatformThreadId refused_destroyed_on = 0;
  // The refused callback dies with its Tracked before the next statement, so live is back to 0 and
  // the recorded id is the caller's, not that of the stopped thread.
  EXPECT_FALSE(runner->PostTask(
      FROM_HERE, BindOnce([](std::unique_ptr<Tracked>) {},
                          std::make_unique<Tracked>(&live, &refused_destroyed_on))));
  EXPECT_EQ(live, 0);
  EXPECT_EQ(refused_destroyed_on, PlatformThread::CurrentId());
}

TEST(ThreadTest, DestructorStopsAndThreadCanBeRestarted) {
  int ran = 0;
  {
    // The inner scope makes the destructor do the second stop; ran is declared outside it so that
    // it outlives the thread and can be checked afterwards.
    Thread thread("RestartThread");
    ASSERT_TRUE(thread.Start());
    thread.task_runner()->PostTask(FROM_HERE, BindOnce([](int* r) { ++*r; }, &ran));
    thread.Stop();
    ASSERT_TRUE(thread.Start());
    thread.task_runner()->PostTask(FROM_HERE, BindOnce([](int* r) { ++*r; }, &ran));
  }
  EXPECT_EQ(ran, 2);
}

TEST(ThreadTest, NamesAreVisibleInProcCutTo15Bytes) {
  struct Case {
    const char* name;
    const char* kernel_name;
  };
  // Linux keeps 15 bytes of a thread name plus a terminating NUL: the 14 bytes of the first name
  // fit, while the 21 of the second are cut to 15.
  const Case cases[] = {
      {"ActivityThread", "ActivityThread"},
      {"AudioInputProcessesor", "AudioInputProce"},
      {"Vocari.VocariManager", "Vocari.VocariMa"},
  };
  // Holding the threads here keeps them all alive while /proc is read; an ended thread has no
  // entry there.
  std::vector<std::unique_ptr<Thread>> threads;
  for (const Case& c : cases) {
    threads.push_back(std::make_unique<Thread>(c.name));
    ASSERT_TRUE(threads.back()->Start());
  }
  const std::set<std::string> names = KernelThreadNames();
  for (const Case& c : cases) {
    EXPECT_TRUE(names.count(c.kernel_name)) << c.kernel_name;
  }
  // The full name stays readable in the process.
  std::string full_name;
  threads[1]->task_runner()->PostTask(
      FROM_HERE, BindOnce([](std::string* n) { *n = PlatformThread::GetName(); }, &full_name));
  // Makes full_name ready to read, as the task writes it on the other thread.
  threads[1]->Stop();
  EXPECT_EQ(full_name, "AudioInputProcessesor");
}

TEST(ThreadTest, RealTimePriorityRefusalIsOnlyAWarning) {
  // Set up before the thread starts, so that messages logged during the start are captured.
  test::ScopedLogCapture capture(false);
  Thread thread("VocariIOThread");
  Thread::Options options(MessagePumpType::IO, 0);
  options.priority = ThreadPriority::REALTIME_AUDIO;
  ASSERT_TRUE(thread.StartWithOptions(options));
  bool ran = false;
  thread.task_runner()->PostTask(FROM_HERE, BindOnce([](bool* r) { *r = true; }, &ran));
  thread.Stop();
  EXPECT_TRUE(ran);
  // Either the system granted real time, or it said why not, as a warning only.
  for (const auto& line : capture.lines()) {
    EXPECT_LT(line.severity, LOG_ERROR) << line.message;
  }
}

TEST(PlatformThreadTest, KernelNameIsCutAtAWholeCharacter) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // The last name has 17 bytes. A plain cut at 15 would leave the lead byte 0xC3 without its
  // second byte, which is broken UTF-8, so only the 14 bytes before it remain.
  const Case cases[] = {
      {"", ""},
      {"exactly15bytes!", "exactly15bytes!"},
      {"sixteen16bytes!!", "sixteen16bytes!"},
      // "Ü" is two bytes at offsets 14-15: it is dropped whole.
      {"abcdefghijklmn\xC3\x9Cz", "abcdefghijklmn"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlatformThread::TruncateNameForKernel(c.name), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace base
