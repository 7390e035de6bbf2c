#include "contrib/core/thread.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "contrib/core/file_utils.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vocari {
namespace core {
namespace {

using ::testing::HasSubstr;

TEST(CoreThreadTest, BodyThatReturnsFalseEndsAtOnce) {
  std::atomic<int> runs{0};
  Thread thread("once");
  thread.Start([&] {
    ++runs;
    return false;
  });
  thread.Join();
  EXPECT_EQ(runs.load(), 1);
  thread.Join();  // JOINED: nothing more to wait for.
}

TEST(CoreThreadTest, BodyRunsUntilItReturnsFalse) {
  int runs = 0;  // Read only after Join.
  Thread thread("counter");
  thread.Start([&] { return ++runs < 5; });
  thread.Join();
  EXPECT_EQ(runs, 5);
}

TEST(CoreThreadTest, JoinWithoutStartDoesNothing) {
  // Returns at once and leaves the thread NEW: it can still start, and run, once.
  int runs = 0;  // Read only after Join.
  Thread thread("late");
  thread.Join();
  thread.Start([&] {
    ++runs;
    return false;
  });
  thread.Join();
  EXPECT_EQ(runs, 1);
  // Destroying a thread that never started is allowed.
  Thread never("never");
  never.Join();
}

TEST(CoreThreadTest, KernelKeepsFirst15BytesOfName) {
  const std::string name = "abcdefghijklmnopqrst";  // 20 bytes.
  std::string comm;
  Thread thread(name);
  thread.Start([&] {
    const long tid = syscall(SYS_gettid);
    comm = ReadFileToString("/proc/self/task/" + std::to_string(tid) + "/comm",
                            /*trim=*/true);
    return false;
  });
  thread.Join();
  EXPECT_EQ(comm, name.substr(0, 15));
}

TEST(CoreThreadDeathTest, MisuseIsFatal) {
  struct Case {
    const char* what;
    void (*misuse)();
    const char* line;
  } cases[] = {
      {"destroyed while running",
       [] {
         std::atomic<bool> release{false};
         {
           Thread thread("running");
           thread.Start([&] { return !release.load(); });
         }  // Destroyed without Join.
       },
       "Failed: State::RUNNING != state_ \n"},
      {"started twice",
       [] {
         Thread thread("twice");
         thread.Start([] { return false; });
         thread.Join();
         thread.Start([] { return false; });
       },
       "Failed: State::NEW == state_ \n"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(c.misuse(), HasSubstr(c.line)) << c.what;
  }
}

}  // namespace
}  // namespace core
}  // namespace vocari
