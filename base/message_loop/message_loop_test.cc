#include "base/message_loop/message_loop.h"

#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/threading/thread_task_runner_handle.h"
#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(MessageLoopTest, ImmediateTasksInPostingOrderDelayedTasksByDueTimeTiesInPostingOrder) {
  test::TaskEnvironment env;
  std::vector<std::string> order;
  auto record = [&](const char* name) {
    return BindOnce([](std::vector<std::string>* o, std::string n) { o->push_back(n); }, &order,
                    std::string(name));
  };
  scoped_refptr<SingleThreadTaskRunner> runner = ThreadTaskRunnerHandle::Get();
  // Real time: only the order is checked, never how long anything took. The gaps
  // between due times are wide enough for a slow (sanitized) post sequence.
  runner->PostDelayedTask(FROM_HERE, record("d30"), Milliseconds(150));
  runner->PostDelayedTask(FROM_HERE, record("d10a"), Milliseconds(50));
  runner->PostTask(FROM_HERE, record("i1"));
  runner->PostDelayedTask(FROM_HERE, record("d20"), Milliseconds(100));
  runner->PostTask(FROM_HERE, record("i2"));
  runner->PostDelayedTask(FROM_HERE, record("d10b"), Milliseconds(50));
  runner->PostTask(FROM_HERE, record("i3"));
  ASSERT_TRUE(test::RunUntil([&] { return order.size() == 7; }));
  EXPECT_EQ(order, (std::vector<std::string>{"i1", "i2", "i3", "d10a", "d10b", "d20", "d30"}));
}

TEST(MessageLoopTest, QuitWhenIdleRunsWhatIsDueButNotFutureTasks) {
  test::TaskEnvironment env;
  int ran = 0;
  scoped_refptr<SingleThreadTaskRunner> runner = ThreadTaskRunnerHandle::Get();
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](int* r) {
                                    ++*r;
                                    ThreadTaskRunnerHandle::Get()->PostTask(
                                        FROM_HERE, BindOnce([](int* r2) { ++*r2; }, r));
                                  },
                                  &ran));
  runner->PostDelayedTask(FROM_HERE, BindOnce([](int* r) { *r += 100; }, &ran), Hours(1));
  env.RunUntilIdle();
  EXPECT_EQ(ran, 2);
}

TEST(MessageLoopTest, DestructionDestroysPendingTasksAndLaterPostsAreRefused) {
  int live = 0;
  struct Tracked {
    explicit Tracked(int* l) : live(l) { ++*live; }
    ~Tracked() {
      --*live;
      // Destructors of dropped tasks may still find the runner, and their posts fail.
      EXPECT_FALSE(ThreadTaskRunnerHandle::Get()->PostTask(FROM_HERE, BindOnce([] {})));
    }
    int* live;
  };
  scoped_refptr<SingleThreadTaskRunner> runner;
  {
    MessageLoop loop;
    runner = loop.task_runner();
    runner->PostTask(FROM_HERE, BindOnce([](std::unique_ptr<Tracked>) {},
                                         std::make_unique<Tracked>(&live)));
    runner->PostDelayedTask(FROM_HERE, BindOnce([](std::unique_ptr<Tracked>) {},
                                                std::make_unique<Tracked>(&live)),
                            Hours(1));
    EXPECT_EQ(live, 2);
  }
  EXPECT_EQ(live, 0);
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce([] {})));
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
}

TEST(MessageLoopTest, RunLoopTimesOutWithAFailureInsteadOfHanging) {
  test::TaskEnvironment env;
  bool passed = true;
  testing::TestPartResultArray failures;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    passed = test::RunLoop(Milliseconds(10)).Run();
  }
  EXPECT_FALSE(passed);
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("timed out"),
            std::string::npos);
}

}  // namespace
}  // namespace base
