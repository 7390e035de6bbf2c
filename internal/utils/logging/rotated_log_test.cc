/*
 * Exercises the rotating log against real files in temporary directories, along with the path
 * helpers, the two rotation observers and the retry helper. Rotation runs on the log's own thread,
 * so a typical test writes enough bytes to reach the limit, blocks until a counting observer
 * reports the attempt finished, and then reads the files back. Destroying the log joins that
 * thread, which is why many tests do so before they check final contents or captured messages.
 * Failures are provoked with a non-empty directory in the oldest slot, a symbolic link, another
 * process's lock or exhausted descriptors.
 */
#include "internal/utils/logging/rotated_log.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/thread_names.h"
#include "base/threading/platform_thread.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/utils/logging/auto_file_spin_lock.h"
#include "internal/utils/logging/rotated_log_lock_file_observer.h"
#include "internal/utils/logging/rotated_log_mutex_observer.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper bound for waits on another thread. A wait that runs out returns false and fails its test
// instead of hanging the run.
constexpr auto kWait = std::chrono::seconds(30);

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/rotated_log_test.XXXXXX";
    path_ = base::FilePath(mkdtemp(tmpl));
  }
  ~TempDir() { base::DeletePathRecursively(path_); }
  base::FilePath Append(const std::string& name) const { return path_.Append(name); }
  const base::FilePath& path() const { return path_; }

 private:
  base::FilePath path_;
};

std::string Read(const base::FilePath& path) {
  std::string text;
  base::ReadFileToString(path, &text);
  return text;
}

// An ASSERT in a helper returns from the helper alone: after a failed write the test is marked
// failed but its body carries on.
void Write(const base::FilePath& path, const std::string& text) {
  ASSERT_TRUE(base::WriteFile(path, text));
}

// Counts finished attempts and runs optional hooks on the rotation thread.
class CountingObserver : public RotatedLog::Observer {
 public:
  std::function<void()> on_starting;
  std::function<void(int completed)> on_complete;

  void OnRotationStarting() override {
    if (on_starting) on_starting();
  }
  void OnRotationComplete() override {
    int n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The count rises before the hook runs, so a waiter may see attempt n while hook n is still
      // running. The hook is called outside the lock, which lets it use completed() without
      // deadlock.
      n = ++completed_;
    }
    if (on_complete) on_complete(n);
    cv_.notify_all();
  }
  // The count is cumulative since construction, so the call returns at once when that many
  // attempts are already over. False means the wait timed out.
  bool WaitForAttempts(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return completed_ >= count; });
  }
  int completed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int completed_ = 0;
};

// Mode 1 as the default keeps files that a test prepared beforehand, up to the rotation limit. The
// 20 ms pause replaces the default of 250 ms to keep tests with repeated failures short.
RotatedLog::Settings MakeSettings(const base::FilePath& base, int rotations, int64_t max_size,
                                  int mode = 1) {
  RotatedLog::Settings settings;
  settings.base_path = base;
  settings.max_rotations = rotations;
  settings.max_file_size = max_size;
  settings.open_mode = mode;
  settings.retry_pause = base::TimeDelta::FromMilliseconds(20);
  return settings;
}

// Index 0 is rejected because it stands for the base path itself. Only the text after the last dot
// counts, so "base.1.bak" is judged by "bak", and 99999999999 fails because it does not fit a
// 32-bit int.
TEST(RotationPathTest, IndexParsing) {
  struct Case {
    const char* path;
    bool ok;
    int index;
  } const cases[] = {
      {"/d/base.7", true, 7},  {"/d/base.2", true, 2},     {"/d/base.12", true, 12},
      {"/d/base.0", false, 0}, {"/d/base.x", false, 0},    {"/d/base.-1", false, 0},
      {"/d/base.3a", false, 0}, {"/d/base.1.bak", false, 0}, {"/d/base", false, 0},
      {"/d/base.", false, 0},  {"/d/base.+3", false, 0},   {"/d/base.99999999999", false, 0},
  };
  for (const Case& c : cases) {
    int index = 0;
    EXPECT_EQ(ParseRotationIndex(base::FilePath(c.path), &index), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(index, c.index) << c.path;
    }
  }
  const base::FilePath base("/d/libvocari.log");
  EXPECT_EQ(GetRotationPath(base, 0).value(), "/d/libvocari.log");
  EXPECT_EQ(GetRotationPath(base, 3).value(), "/d/libvocari.log.3");
  EXPECT_EQ(GetRotationLockPath(base).value(), "/d/libvocari.log_rotationlock");
}

TEST(RotationPathTest, ListDeleteAndShift) {
  TempDir dir;
  const base::FilePath base = dir.Append("base");
  // base.7 is created before base.2 so that the ascending order checked below is not simply
  // creation order. The other names differ from a rotation file in the suffix or in the base name.
  for (const char* name : {"base", "base.7", "base.2", "base.0", "base.x", "base.-1", "base.3a",
                           "base.1.bak", "other.1", "base2.1"}) {
    Write(dir.Append(name), name);
  }
  // A directory with a well-formed index: it must be neither listed nor deleted.
  ASSERT_TRUE(base::CreateDirectory(dir.Append("base.5")));
  std::vector<std::string> listed;
  for (const base::FilePath& p : ListRotationFiles(base)) listed.push_back(p.BaseName().value());
  EXPECT_THAT(listed, ElementsAre("base", "base.2", "base.7"));

  // Shifting three steps: base.3 goes (absent), base.2 -> base.3, base.1 is missing
  // and skipped, base -> base.1.
  ASSERT_TRUE(ShiftRotationFiles(base, 3));
  // Shifting leaves no base file behind; opening a fresh one is a separate step of the rotation.
  EXPECT_FALSE(base::PathExists(base));
  EXPECT_EQ(Read(dir.Append("base.1")), "base");
  EXPECT_FALSE(base::PathExists(dir.Append("base.2")));
  EXPECT_EQ(Read(dir.Append("base.3")), "base.2");
  // Index 7 lies above the three steps, so the shift does not touch it.
  EXPECT_EQ(Read(dir.Append("base.7")), "base.7");

  // Deletion goes by what is listed and not by a rotation limit, so base.7 goes too. The base file
  // is already absent here, which does not count as a failure.
  EXPECT_TRUE(DeleteAllRotationFiles(base));
  for (const char* gone : {"base.1", "base.3", "base.7"}) {
    EXPECT_FALSE(base::PathExists(dir.Append(gone))) << gone;
  }
  for (const char* kept : {"base.0", "base.x", "base.3a", "base.1.bak", "other.1", "base.5"}) {
    EXPECT_TRUE(base::PathExists(dir.Append(kept))) << kept;
  }
  // With nothing to delete the call succeeds, whereas a directory as the base path makes both
  // deleting and shifting fail.
  EXPECT_TRUE(DeleteAllRotationFiles(dir.Append("nothing")));
  EXPECT_FALSE(DeleteAllRotationFiles(dir.Append("base.5")));
  EXPECT_FALSE(ShiftRotationFiles(dir.Append("base.5"), 2));

  // A non-empty directory in the oldest slot blocks the shift.
  Write(base, "b");
  ASSERT_TRUE(base::CreateDirectory(dir.Append("base.2")));
  Write(dir.Append("base.2/x"), "x");
  EXPECT_FALSE(ShiftRotationFiles(base, 2));
  // The oldest slot is cleared before anything moves, so a failure there leaves the base file in
  // place.
  EXPECT_EQ(Read(base), "b");
}

// The rotation limit is 4 in each case: mode 1 drops base.7 and keeps base.2, mode 5 keeps both,
// and mode 0 drops both. base.x has no valid index and survives in all three. The size limit of
// 1000 keeps rotation out of the picture.
TEST(RotatedLogTest, OpenModes) {
  struct Case {
    int mode;
    std::vector<const char*> remaining;
    const char* base_content;
  } const cases[] = {
      {0, {"base.x"}, ""},
      {1, {"base", "base.2", "base.x"}, "oldnew"},
      {5, {"base", "base.2", "base.7", "base.x"}, "oldnew"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const base::FilePath base = dir.Append("base");
    for (const char* name : {"base.7", "base.2", "base.x"}) Write(dir.Append(name), name);
    Write(base, "old");
    {
      std::unique_ptr<RotatedLog> log = RotatedLog::Create(MakeSettings(base, 4, 1000, c.mode), {});
      if (c.mode != 0) log->Write("new", 3);
    }
    std::vector<std::string> names;
    for (const base::FilePath& p : base::EnumerateFiles(dir.path(), "*")) {
      names.push_back(p.BaseName().value());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected(c.remaining.begin(), c.remaining.end());
    // Mode 0 deletes the old base file but then creates an empty one, so the name is still
    // expected. It goes in front to match the sorted order.
    if (c.mode == 0) expected.insert(expected.begin(), "base");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(Read(base), c.base_content);
  }
}

TEST(RotatedLogTest, ReachingTheLimitExactlyRotates) {
  TempDir dir;
  const base::FilePath base = dir.Append("base");
  // Declared before the log so that it is destroyed after it: the log borrows the observer, and
  // its thread may call it until the log's destructor has joined that thread.
  CountingObserver observer;
  std::unique_ptr<RotatedLog> log = RotatedLog::Create(MakeSettings(base, 2, 10), {&observer});
  log->Write("123456789", 9);
  EXPECT_EQ(observer.completed(), 0);
  // The tenth byte makes the size equal to the limit, which is enough; it need not be exceeded.
  // Both writes land in base.1 because the size is tested after appending.
  log->Write("0", 1);
  ASSERT_TRUE(observer.WaitForAttempts(1));
  // Written after the attempt has finished, so it reaches the fresh base file. Without the wait it
  // could still go into the old one.
  log->Write("after", 5);
  EXPECT_EQ(Read(dir.Append("base.1")), "1234567890");
  EXPECT_EQ(Read(base), "after");
}

// Opening a 50-byte file with a limit of 10 does not rotate by itself. The first write brings the
// counted size to 51 and triggers the rotation, so base.1 ends up with the old bytes plus the new
// one.
TEST(RotatedLogTest, OversizedBaseFileWaitsForTheFirstWrite) {
  TempDir dir;
  const base::FilePath base = dir.Append("base");
  Write(base, std::string(50, 'o'));
  CountingObserver observer;
  std::unique_ptr<RotatedLog> log = RotatedLog::Create(MakeSettings(base, 2, 10), {&observer});
  EXPECT_FALSE(base::PathExists(dir.Append("base.1")));
  log->Write("w", 1);
  ASSERT_TRUE(observer.WaitForAttempts(1));
  EXPECT_EQ(Read(dir.Append("base.1")), std::string(50, 'o') + "w");
}

TEST(RotatedLogTest, FullCycleKeepsFourRotationsAndDropsTheOldest) {
  TempDir dir;
  const base::FilePath base = dir.Append("base");
  CountingObserver observer;
  std::unique_ptr<RotatedLog> log = RotatedLog::Create(MakeSettings(base, 4, 10), {&observer});
  for (int i = 0; i < 5; ++i) {
    const std::string block(10, static_cast<char>('0' + i));
    log->Write(block.data(), block.size());
    // Waiting after each block keeps the blocks apart; otherwise two of them could end up in the
    // same file before the rotation thread gets to run.
    ASSERT_TRUE(observer.WaitForAttempts(i + 1));
  }
  log.reset();
  // Five blocks cause five rotations. Block 0 climbs from base.1 to base.4 over the first four and
  // is deleted by the fifth, which leaves blocks 4, 3, 2 and 1 in base.1 to base.4 and an empty
  // base file.
  EXPECT_EQ(Read(base), "");
  EXPECT_EQ(Read(dir.Append("base.1")), std::string(10, '4'));
  EXPECT_EQ(Read(dir.Append("base.2")), std::string(10, '3'));
  EXPECT_EQ(Read(dir.Append("base.3")), std::string(10, '2'));
  EXPECT_EQ(Read(dir.Append("base.4")), std::string(10, '1'));
  EXPECT_FALSE(base::PathExists(dir.Append("base.5")));
}

TEST(RotatedLogTest, FiveFailuresInARowStartFresh) {
  TempDir dir;
  const base::FilePath base = dir.Append("base");
  Write(dir.Append("base.1"), "one");
  ASSERT_TRUE(base::CreateDirectory(dir.Append("base.4")));
  // The file inside keeps the directory from being removed, so each attempt fails at its first
  // step, clearing base.4, before base.1 is moved.
  Write(dir.Append("base.4/keep"), "x");
  base::test::ScopedLogCapture capture(/*also_print=*/false);
  CountingObserver observer;
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<RotatedLog> log = RotatedLog::Create(MakeSettings(base, 4, 5), {&observer});
  log->Write("abcdef", 6);
  // Five is kMaxConsecutiveFailures: the fifth failure in a row gives up on the history, deletes
  // the files and opens an empty base file.
  ASSERT_TRUE(observer.WaitForAttempts(5));
  // Four pauses of 20 ms lie between the five attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  log.reset();
  const std::vector<std::string> errors = capture.MessagesAt(base::LOG_ERROR);
  ASSERT_EQ(errors.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(errors[i], "Log rotation failed. base path: " + base.value());
  // The last failure logs this line in place of the ordinary one, hence five errors and not six.
  EXPECT_EQ(errors[4],
            "Max number of log rotation failures hit. Starting fresh. base path: " + base.value());
  EXPECT_FALSE(base::PathExists(dir.Append("base.1")));
  EXPECT_EQ(Read(base), "");
  // The obstacle outlives the fresh start because directories are not among the listed rotation
  // files.
  EXPECT_TRUE(base::DirectoryExists(dir.Append("base.4")));
}

TEST(RotatedLogTest, TransientFailureKeepsTheHistory) {
  TempDir dir;
  const base::FilePath base = dir.Append("base");
  Write(dir.Append("base.1"), "one");
  ASSERT_TRUE(base::CreateDirectory(dir.Append("base.4")));
  Write(dir.Append("base.4/keep"), "x");
  base::test::ScopedLogCapture capture(/*also_print=*/false);
  CountingObserver observer;
  // The obstacle goes away after the first failed attempt.
  observer.on_complete = [&dir](int completed) {
    // Runs on the rotation thread before the retry pause, so the second attempt is sure to find
    // the slot free.
    if (completed == 1) base::DeletePathRecursively(dir.Append("base.4"));
  };
  std::unique_ptr<RotatedLog> log = RotatedLog::Create(MakeSettings(base, 4, 5), {&observer});
  log->Write("abcdef", 6);
  ASSERT_TRUE(observer.WaitForAttempts(2));
  log.reset();
  EXPECT_EQ(capture.MessagesAt(base::LOG_ERROR),
            std::vector<std::string>{"Log rotation failed. base path: " + base.value()});
  // The second attempt moves base.1 to base.2 and the base file to base.1. A single failure stays
  // below the limit of five, so nothing is wiped.
  EXPECT_EQ(Read(dir.Append("base.1")), "abcdef");
  EXPECT_EQ(Read(dir.Append("base.2")), "one");
  EXPECT_EQ(Read(base), "");
}

TEST(RotatedLogTest, DestructorWaitsForARunningAttempt) {
  TempDir dir;
  CountingObserver observer;
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::vector<std::string> order;
  observer.on_starting = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    // The wait gives up the mutex while it sleeps, so the test can take it to poll the order and
    // to set the release flag.
    cv.wait_for(lock, kWait, [&] { return released; });
  };
  observer.on_complete = [&](int) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("complete");
  };
  std::unique_ptr<RotatedLog> log =
      RotatedLog::Create(MakeSettings(dir.Append("base"), 2, 5), {&observer});
  log->Write("abcdef", 6);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The attempt must be under way before the destructor starts; otherwise the log could stop
    // without having begun one.
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
  }
  std::atomic<pid_t> destroyer_id{0};
  std::thread destroyer([&] {
    // Published before the reset so that the main thread can watch this thread's state while the
    // destructor blocks it. Until then the id is 0 and is not queried.
    destroyer_id = base::PlatformThread::CurrentId();
    log.reset();
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("destroyed");
  });
  // The attempt goes on only once the destructor waits for it (or, were it not to
  // wait, has returned). The kernel tells no one when a thread starts to sleep: its
  // state is polled, within a bound.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  bool destructor_reached = false;
  while (!destructor_reached && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t id = destroyer_id.load();
    destructor_reached = id != 0 && base::test::IsThreadAsleep(id);
    std::lock_guard<std::mutex> lock(mutex);
    destructor_reached = destructor_reached || !order.empty();
  }
  EXPECT_TRUE(destructor_reached);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  }
  destroyer.join();
  // Had the destructor returned before the attempt ended, "destroyed" would come first.
  EXPECT_THAT(order, ElementsAre("complete", "destroyed"));
}

TEST(RotatedLogTest, DestructorEndsARetryPauseAtOnce) {
  TempDir dir;
  ASSERT_TRUE(base::CreateDirectory(dir.Append("base.2")));
  Write(dir.Append("base.2/keep"), "x");
  base::test::ScopedLogCapture capture(/*also_print=*/false);
  CountingObserver observer;
  RotatedLog::Settings settings = MakeSettings(dir.Append("base"), 2, 5);
  // With a pause of one hour, the destructor can return within five seconds only if it interrupts
  // the pause.
  settings.retry_pause = base::TimeDelta::FromSeconds(3600);
  std::unique_ptr<RotatedLog> log = RotatedLog::Create(settings, {&observer});
  log->Write("abcdef", 6);
  ASSERT_TRUE(observer.WaitForAttempts(1));
  const auto start = std::chrono::steady_clock::now();
  log.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Ending the pause must lead to the exit of the thread and not to another attempt.
  EXPECT_EQ(observer.completed(), 1);
}

mode_t ModeOf(const base::FilePath& path) {
  struct stat info;
  // lstat describes a symbolic link itself and not its target. The 0 returned on failure cannot
  // pass for the expected 0600.
  if (lstat(path.value().c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(RotatedLogTest, FilesAreOwnerOnlyAndLinksAreNotFollowed) {
  TempDir dir;
  const base::FilePath base = dir.Append("base");
  base::test::ScopedLogCapture capture(/*also_print=*/false);
  {
    RotatedLogLockFileObserver lock_observer(base);
    std::unique_ptr<RotatedLog> log = RotatedLog::Create(MakeSettings(base, 2, 5), {});
    // Six bytes pass the limit of 5, so a rotation may replace the base file before its mode is
    // checked; a reopened file has to be 0600 as well.
    log->Write("abcdef", 6);
  }
  EXPECT_EQ(ModeOf(base), 0600u);
  EXPECT_EQ(ModeOf(GetRotationLockPath(base)), 0600u);

  // A link at the lock path: its target is never opened, so the lock is not taken.
  const base::FilePath target = dir.Append("target");
  Write(target, "precious");
  const base::FilePath other = dir.Append("other");
  ASSERT_EQ(symlink(target.value().c_str(), GetRotationLockPath(other).value().c_str()), 0);
  {
    RotatedLogLockFileObserver lock_observer(other);
    // The observer is driven by hand, without a log. Its open refused the link, so it holds no
    // valid descriptor and the lock attempt ends in a warning.
    lock_observer.OnRotationStarting();
    lock_observer.OnRotationComplete();
  }
  EXPECT_TRUE(capture.Contains("Failed to acquire lock on file: " +
                               GetRotationLockPath(other).value()));
  EXPECT_EQ(Read(target), "precious");
  EXPECT_EQ(OpenLogFile(GetRotationLockPath(other), false), nullptr);
}

TEST(RotatedLogDeathTest, LinkAtTheBasePathIsRefused) {
  TempDir dir;
  const base::FilePath target = dir.Append("target");
  Write(target, "precious");
  const base::FilePath base = dir.Append("base");
  ASSERT_EQ(symlink(target.value().c_str(), base.value().c_str()), 0);
  // Modes 2 and 1 both append, so both meet the link when they open the base file. The statement
  // runs in a child process, and the pattern is matched against what the fatal check prints.
  EXPECT_DEATH(RotatedLog::Create(MakeSettings(base, 2, 5, 2), {}), "base_file_handle");
  EXPECT_DEATH(RotatedLog::Create(MakeSettings(base, 2, 5, 1), {}), "base_file_handle");
  EXPECT_EQ(Read(target), "precious");
  // Starting afresh removes the link itself (never its target) and makes a real file.
  RotatedLog::Create(MakeSettings(base, 2, 5, 0), {}).reset();
  struct stat info;
  ASSERT_EQ(lstat(base.value().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(Read(target), "precious");
}

TEST(RotatedLogTest, LockHeldByAnotherProcessIsWaitedOutThenSkipped) {
  TempDir dir;
  const base::FilePath base = dir.Append("base");
  const base::FilePath lock_path = GetRotationLockPath(base);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The holder is a separate process because POSIX record locks do not conflict between
  // descriptors of the same process. The pipe tells the parent when the lock is taken, so the log
  // does not start too early.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the lock until killed.
    const int fd = open(lock_path.value().c_str(), O_WRONLY | O_CREAT, 0600);
    // With start and length left at zero and SEEK_SET, the lock covers the whole file however long
    // it grows.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool locked = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
    const char byte = locked ? 'L' : 'x';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With the parent's write end closed, the read below returns 0 if the child dies without
  // writing, instead of blocking forever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, 'L');

  base::test::ScopedLogCapture capture(/*also_print=*/false);
  RotatedLogLockFileObserver lock_observer(base);
  CountingObserver observer;
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<RotatedLog> log =
      RotatedLog::Create(MakeSettings(base, 2, 5), {&lock_observer, &observer});
  log->Write("abcdef", 6);
  ASSERT_TRUE(observer.WaitForAttempts(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  log.reset();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // kRetries is 4, so four waits of 250 ms add up to 1000 ms; the bound of 900 leaves some slack.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));  // Five tries, 250 ms apart.
  EXPECT_EQ(capture.MessagesAt(base::LOG_WARNING),
            std::vector<std::string>{"Failed to acquire lock on file: " + lock_path.value()});
  // The rotation goes ahead even though the lock was not obtained: the observer delays it but
  // cannot veto it.
  EXPECT_EQ(Read(dir.Append("base.1")), "abcdef");
  EXPECT_THAT(capture.messages(), ::testing::Contains("Rotation starting. Locking file: " +
                                                      lock_path.value()));
}

// For use inside the death-test child, where a failed gtest assertion would not reach the parent.
// Exit code 1 does, because the parent expects 0.
#define REQUIRE(condition)                                                          \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "REQUIREMENT FAILED at line %d: %s\n", __LINE__, #condition); \
      _exit(1);                                                                     \
    }                                                                               \
  } while (0)

TEST(RotatedLogTest, FailedReopenKeepsWritingToTheRotatedFileAndRetries) {
  TempDir dir;
  const base::FilePath base = dir.Append("base");
  // Runs in a child process, so using up the descriptors cannot disturb the other tests.
  auto scenario = [&] {
    base::test::ScopedLogCapture capture(/*also_print=*/false);
    CountingObserver observer;
    std::vector<int> hogs;
    std::mutex mutex;
    std::condition_variable cv;
    bool allow_retry = false;
    int attempts = 0;
    // Descriptors run out only after the log is open, as on a busy host; later
    // attempts wait until the test has looked at the files.
    observer.on_starting = [&] {
      if (++attempts > 1) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, kWait, [&] { return allow_retry; });
        return;
      }
      // Opens descriptors until the process has none left. The shift only renames and deletes, so
      // it still succeeds, while opening the fresh base file fails.
      for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        hogs.push_back(fd);
      }
    };
    // The sanitizer build checks dynamic types on a first use through a pipe, which
    // needs descriptors; a line logged now settles those checks beforehand.
    LOG(ERROR) << "warm-up " << 1 << " " << base.value();
    std::unique_ptr<RotatedLog> log = RotatedLog::Create(MakeSettings(base, 2, 10), {&observer});
    log->Write("0123456789", 10);
    // Once this returns, the first attempt has finished filling the list of descriptors, so this
    // thread can read it.
    REQUIRE(observer.WaitForAttempts(1));
    log->Write("more", 4);  // Still the old stream, now base.1.
    REQUIRE(!hogs.empty());
    // Reading the files back needs descriptors again, so these are released first. The second
    // attempt is still held back and cannot recreate the base file before the checks.
    for (int fd : hogs) close(fd);
    REQUIRE(Read(dir.Append("base.1")) == "0123456789more");
    REQUIRE(!base::PathExists(base));
    REQUIRE(capture.CountContaining("Failed to open a fresh log file") == 1);
    // One is the warm-up line and the other the failed open.
    REQUIRE(capture.MessagesAt(base::LOG_ERROR).size() == 2);
    {
      std::lock_guard<std::mutex> lock(mutex);
      allow_retry = true;
      cv.notify_all();
    }
    // The second attempt just opens the base file, because the shift was already done. Repeating
    // the shift would have moved base.1 to base.2.
    REQUIRE(observer.WaitForAttempts(2));
    log->Write("fresh", 5);
    log.reset();
    REQUIRE(Read(base) == "fresh");
    REQUIRE(Read(dir.Append("base.1")) == "0123456789more");
    REQUIRE(!base::PathExists(dir.Append("base.2")));  // Not shifted a second time.
    // Leaves the child at once with the expected code; falling out of the scenario would count as
    // a failure of EXPECT_EXIT.
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST(RotatedLogTest, MutexObserverHoldsItsMutexDuringARotation) {
  base::scoped_refptr<RotatedLogMutexObserver> observer =
      base::MakeRefCounted<RotatedLogMutexObserver>();
  base::test::ScopedLogCapture capture(/*also_print=*/false);
  observer->OnRotationStarting();
  std::atomic<bool> got{true};
  // Tried from a second thread because calling try_lock on a std::mutex the same thread already
  // owns is undefined behaviour. The flag starts as true, so a false can only come from the
  // refused lock.
  std::thread other([&] { got = observer->mutex().try_lock(); });
  other.join();
  EXPECT_FALSE(got.load());
  observer->OnRotationComplete();
  EXPECT_TRUE(observer->mutex().try_lock());
  // Destroying a locked std::mutex is undefined, so it is released before the observer's last
  // reference goes.
  observer->mutex().unlock();
  EXPECT_THAT(capture.messages(), ElementsAre("Rotation starting. Locking mutex",
                                              "Rotation complete. Unlocking mutex"));
}

// Retries come on top of the first attempt: 4 retries without success make 5 attempts, and 0
// retries still make one. Success on the third attempt stops the loop there. The count starts at
// 1, so a success point of 0 is not reached.
TEST(RotatedLogTest, TryWithRetriesCountsAttempts) {
  struct Case {
    int succeed_at;  // 0: never.
    int retries;
    bool result;
    int attempts;
  } const cases[] = {{1, 4, true, 1}, {3, 4, true, 3}, {0, 4, false, 5}, {0, 0, false, 1}};
  for (const Case& c : cases) {
    int attempts = 0;
    const bool result = TryWithRetries(
        [&] { return ++attempts == c.succeed_at; }, base::TimeDelta::FromMicroseconds(1),
        c.retries);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(attempts, c.attempts);
  }
}

}  // namespace
}  // namespace vocari_client
