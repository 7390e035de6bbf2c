/*
 * Exercises descriptor watching on an IO message loop: persistent and one-shot watches, write
 * readiness, a controller destroyed inside a callback, a closed descriptor, and waking from
 * another thread. The fixture supplies an IO main thread and a non-blocking socket pair, where a
 * byte written to fds_[1] makes fds_[0] readable. CountingWatcher tallies the callbacks; tests
 * spin the loop until a count is reached, then use RunBriefly() where they must show that no
 * further callback comes. The tests at the end do without the fixture and check a separate IO
 * thread and a default environment.
 */
#include "base/message_loop/message_pump_for_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_thread.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class CountingWatcher : public MessagePumpForIO::FdWatcher {
 public:
  void OnFileCanReadWithoutBlocking(int fd) override {
    // Counted before the hook runs, so on_read sees a total that includes the current call.
    ++reads;
    // Draining stops a persistent watch from reporting the same bytes again. The loop ends when
    // read() returns 0 or -1, so the descriptor must be non-blocking or the last read() would hang
    // the loop's thread.
    if (drain) {
      char buf[64];
      while (read(fd, buf, sizeof(buf)) > 0) {
      }
    }
    if (on_read) on_read();
  }
  void OnFileCanWriteWithoutBlocking(int fd) override {
    ++writes;
    if (on_write) on_write();
  }

  int reads = 0;
  int writes = 0;
  bool drain = true;
  std::function<void()> on_read;
  std::function<void()> on_write;
};

class MessagePumpForIOTest : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // A failed ASSERT returns from this helper only; the calling test carries on.
  void WriteByte() { ASSERT_EQ(write(fds_[1], "x", 1), 1); }
  // Runs the loop until it has polled its descriptors twice more, so that a
  // watch still armed on a ready descriptor would have fired: a sentinel
  // descriptor, made ready now and never drained, is reported once per poll, and
  // its second report starts only after every report of the first poll.
  void RunBriefly() {
    int sentinel_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sentinel_fds), 0);
    CountingWatcher sentinel;
    sentinel.drain = false;
    {
      // The inner scope destroys the controller, and with it the watch, before the descriptors are
      // closed below.
      MessagePumpForIO::FdWatchController controller(FROM_HERE);
      ASSERT_TRUE(CurrentIOThread::Get()->WatchFileDescriptor(
          sentinel_fds[0], true, MessagePumpForIO::WATCH_READ, &controller, &sentinel));
      ASSERT_EQ(write(sentinel_fds[1], "s", 1), 1);
      EXPECT_TRUE(test::RunUntil([&] { return sentinel.reads >= 2; }));
    }
    close(sentinel_fds[0]);
    close(sentinel_fds[1]);
  }

  test::TaskEnvironment env_{test::TaskEnvironment::MainThreadType::IO};
  // gtest calls TearDown() even after a fatal failure in SetUp(); close(-1) then merely fails with
  // EBADF.
  int fds_[2] = {-1, -1};
  CountingWatcher watcher_;
};

TEST_F(MessagePumpForIOTest, PersistentReadWatchWakesOnEachArrivalUntilStopped) {
  MessagePumpForIO::FdWatchController controller(FROM_HERE);
  ASSERT_TRUE(CurrentIOThread::Get()->WatchFileDescriptor(
      fds_[0], true, MessagePumpForIO::WATCH_READ, &controller, &watcher_));
  EXPECT_TRUE(controller.is_watching());

  WriteByte();
  ASSERT_TRUE(test::RunUntil([&] { return watcher_.reads == 1; }));
  // Sent only after the first byte was reported: two bytes waiting together could be drained by
  // one callback, leaving the count at 1.
  WriteByte();
  ASSERT_TRUE(test::RunUntil([&] { return watcher_.reads == 2; }));

  EXPECT_TRUE(controller.StopWatchingFileDescriptor());
  EXPECT_FALSE(controller.is_watching());
  // This byte is never drained, so fds_[0] stays readable while RunBriefly() polls, and a watch
  // still armed would raise the count to 3.
  WriteByte();
  RunBriefly();
  EXPECT_EQ(watcher_.reads, 2);
  EXPECT_EQ(watcher_.writes, 0);
}

TEST_F(MessagePumpForIOTest, OneShotWatchFiresOnceAndMayBeRearmedFromTheCallback) {
  MessagePumpForIO::FdWatchController controller(FROM_HERE);
  watcher_.drain = false;  // Data stays readable: a persistent watch would fire again.
  ASSERT_TRUE(CurrentIOThread::Get()->WatchFileDescriptor(
      fds_[0], false, MessagePumpForIO::WATCH_READ, &controller, &watcher_));
  WriteByte();
  ASSERT_TRUE(test::RunUntil([&] { return watcher_.reads == 1; }));
  EXPECT_FALSE(controller.is_watching());
  RunBriefly();
  EXPECT_EQ(watcher_.reads, 1);

  watcher_.on_read = [&] {
    // The count is 1 when the watch is armed again below. The next callback makes it 2 and rearms,
    // the one after makes it 3 and does not, so the chain ends with the controller idle.
    if (watcher_.reads < 3) {
      CurrentIOThread::Get()->WatchFileDescriptor(fds_[0], false, MessagePumpForIO::WATCH_READ,
                                                  &controller, &watcher_);
    }
  };
  ASSERT_TRUE(CurrentIOThread::Get()->WatchFileDescriptor(
      fds_[0], false, MessagePumpForIO::WATCH_READ, &controller, &watcher_));
  ASSERT_TRUE(test::RunUntil([&] { return watcher_.reads == 3; }));
  EXPECT_FALSE(controller.is_watching());
}

TEST_F(MessagePumpForIOTest, WriteWatchAndCombinedModesAndDeletingTheControllerInACallback) {
  auto controller = std::make_unique<MessagePumpForIO::FdWatchController>(FROM_HERE);
  // Read and write on one controller; the write side is ready at once, and the
  // watcher destroys the controller there: the read side must not be delivered after.
  watcher_.on_write = [&] { controller.reset(); };
  // The byte is sent before either watch is armed, so both sides are ready from the start; without
  // it, zero reads would prove nothing.
  WriteByte();
  ASSERT_TRUE(CurrentIOThread::Get()->WatchFileDescriptor(
      fds_[0], true, MessagePumpForIO::WATCH_WRITE, controller.get(), &watcher_));
  ASSERT_TRUE(CurrentIOThread::Get()->WatchFileDescriptor(
      fds_[0], true, MessagePumpForIO::WATCH_READ, controller.get(), &watcher_));
  ASSERT_TRUE(test::RunUntil([&] { return controller == nullptr; }));
  RunBriefly();
  EXPECT_EQ(watcher_.writes, 1);
  EXPECT_EQ(watcher_.reads, 0);
}

TEST_F(MessagePumpForIOTest, WatchingAClosedDescriptorFailsWithErrno) {
  int bad_fds[2];
  ASSERT_EQ(pipe(bad_fds), 0);
  close(bad_fds[0]);
  close(bad_fds[1]);
  MessagePumpForIO::FdWatchController controller(FROM_HERE);
  // Cleared so that the EBADF checked below must come from this call. Nothing may open a
  // descriptor after the close() calls above, or the number in bad_fds[0] could become valid
  // again.
  errno = 0;
  EXPECT_FALSE(CurrentIOThread::Get()->WatchFileDescriptor(
      bad_fds[0], true, MessagePumpForIO::WATCH_READ, &controller, &watcher_));
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(controller.is_watching());
}

TEST_F(MessagePumpForIOTest, TaskPostedFromAnotherThreadWakesABlockedLoop) {
  test::RunLoop run_loop;
  OnceClosure quit = run_loop.QuitClosure();
  // The post may land before or after Run() starts; if before, the closure waits in the queue
  // until the loop runs it. The thread borrows locals by reference, so it is joined before they go
  // out of scope.
  std::thread poster([&] { env_.GetMainThreadTaskRunner()->PostTask(FROM_HERE, std::move(quit)); });
  EXPECT_TRUE(run_loop.Run());
  poster.join();
}

TEST(MessagePumpForIOThreadTest, IOThreadWatchesAPipeAndControllerOutlivingTheLoopIsSafe) {
  int fds[2];
  // Non-blocking matters here too: the watcher drains on the IO thread, and after the single byte
  // a blocking read() would keep that thread from ever stopping.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  Thread io_thread("PipeWatcher");
  ASSERT_TRUE(io_thread.StartWithOptions(Thread::Options(MessagePumpType::IO, 0)));

  CountingWatcher watcher;
  WaitableEvent got_read;
  // Set before the task is posted, so the IO thread never sees the hook half assigned.
  watcher.on_read = [&] { got_read.Signal(); };
  MessagePumpForIO::FdWatchController controller(FROM_HERE);
  WaitableEvent armed;
  io_thread.task_runner()->PostTask(FROM_HERE, BindOnce(
                                                   [](int fd, MessagePumpForIO::FdWatchController* c,
                                                      CountingWatcher* w, WaitableEvent* done) {
                                                     EXPECT_TRUE(CurrentIOThread::IsSet());
                                                     EXPECT_TRUE(CurrentIOThread::Get()->WatchFileDescriptor(
                                                         fd, true, MessagePumpForIO::WATCH_READ, c, w));
                                                     done->Signal();
                                                   },
                                                   fds[0], &controller, &watcher, &armed));
  // Waits until the watch is in place; the posted task holds raw pointers to these locals.
  armed.Wait();
  ASSERT_EQ(write(fds[1], "y", 1), 1);
  EXPECT_TRUE(got_read.TimedWait(test::kDefaultRunTimeout));
  io_thread.Stop();  // The loop goes first; |controller| must cope when it dies later.
  // The IO thread has ended, so reading the controller from this thread no longer races with it.
  EXPECT_FALSE(controller.is_watching());
  close(fds[0]);
  close(fds[1]);
}

TEST(MessagePumpForIOThreadTest, DefaultLoopOffersNoDescriptorWatching) {
  test::TaskEnvironment env;
  EXPECT_FALSE(CurrentIOThread::IsSet());
}

}  // namespace
}  // namespace base
