#include "contrib/core/task_queue.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contrib/core/file_utils.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vocari {
namespace core {
namespace {

using ::testing::HasSubstr;

// Runs a function; the test's way to post work.
class FunctionTask : public TaskQueue::Task {
 public:
  explicit FunctionTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override { fn_(); }

 private:
  std::function<void()> fn_;
};

void PostFn(TaskQueue* queue, std::function<void()> fn) {
  queue->Post(std::make_unique<FunctionTask>(std::move(fn)));
}

// Open once; waiters pass from then on.
class Gate {
 public:
  void Open() {
    MutexLock lock(&mutex_);
    open_ = true;
    cond_.SignalAll();
  }
  void Wait() {
    MutexLock lock(&mutex_);
    while (!open_) cond_.Wait();
  }

 private:
  Mutex mutex_;
  CondVar cond_{&mutex_};
  bool open_ = false;
};

// Whether the kernel has thread |tid| of this process asleep: waiting on a lock, a
// condition or a join.
bool Asleep(long tid) {
  const std::string stat =
      ReadFileToString("/proc/self/task/" + std::to_string(tid) + "/stat", /*trim=*/true);
  // The state follows the name, which is in parentheses and may hold any byte.
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end, 3, ") S") == 0;
}

TEST(CoreTaskQueueTest, TasksFromSeveralPostersRunOnceInEachPostersOrder) {
  constexpr int kPosters = 4;
  constexpr int kTasksEach = 500;
  // Touched only by tasks, which all run on the owner thread; read after the join.
  std::vector<std::pair<int, int>> ran;
  std::vector<std::string> thread_names;

  Thread owner("TaskQueueOwner");
  {
    TaskQueue queue(&owner);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kTasksEach; ++i) {
          PostFn(&queue, [&ran, &thread_names, p, i] {
            ran.emplace_back(p, i);
            if (i == 0) {
              char name[16] = {};
              prctl(PR_GET_NAME, name, 0, 0, 0);
              thread_names.push_back(name);
            }
          });
        }
      });
    }
    for (std::thread& t : posters) t.join();
  }

  ASSERT_EQ(ran.size(), static_cast<size_t>(kPosters * kTasksEach));
  std::vector<int> next(kPosters, 0);
  for (const auto& [poster, index] : ran) {
    EXPECT_EQ(index, next[poster]) << "poster " << poster;
    next[poster] = index + 1;
  }
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(next[p], kTasksEach);
  for (const std::string& name : thread_names) EXPECT_EQ(name, "TaskQueueOwner");
}

TEST(CoreTaskQueueTest, DestructionRunsPendingTasksFirst) {
  constexpr int kPending = 200;
  Gate first_task_may_finish;
  std::atomic<long> destroyer_id{0};
  std::vector<int> ran;  // Owner thread only; read after the join.

  Thread owner("pending");
  auto queue = std::make_unique<TaskQueue>(&owner);
  PostFn(queue.get(), [&] { first_task_may_finish.Wait(); });
  for (int i = 0; i < kPending; ++i) PostFn(queue.get(), [&ran, i] { ran.push_back(i); });

  // The first task blocks the queue until the destructor has posted its stop and
  // waits for the owner thread, so every other task is still waiting then.
  std::thread destroyer([&] {
    destroyer_id = syscall(SYS_gettid);
    queue.reset();
  });
  // The kernel tells no one when a thread starts to sleep: its state is polled, within
  // a bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  long id = 0;
  while (!((id = destroyer_id.load()) != 0 && Asleep(id)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(id != 0 && Asleep(id)) << "the destructor never waited";
  first_task_may_finish.Open();
  destroyer.join();

  ASSERT_EQ(ran.size(), static_cast<size_t>(kPending));
  for (int i = 0; i < kPending; ++i) EXPECT_EQ(ran[i], i);
}

TEST(CoreTaskQueueDeathTest, NullOwnerIsFatal) {
  EXPECT_DEATH({ TaskQueue queue(nullptr); }, HasSubstr("Failed: owner_thread_ \n"));
}

}  // namespace
}  // namespace core
}  // namespace vocari
