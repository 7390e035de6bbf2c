#include "contrib/platform/utils/system_provider_impl.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contrib/core/file_utils.h"
#include "contrib/core/logging.h"
#include "contrib/platform/utils/file_watcher.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

constexpr auto kWait = std::chrono::seconds(10);
constexpr auto kNoNotificationWait = std::chrono::milliseconds(300);

// Counts notifications; waits for a count with a bound, never by sleeping.
class Counter {
 public:
  void Increment() {
    std::lock_guard<std::mutex> hold(lock_);
    ++count_;
    cond_.notify_all();
  }
  bool WaitFor(int n, std::chrono::milliseconds bound = kWait) {
    std::unique_lock<std::mutex> hold(lock_);
    return cond_.wait_for(hold, bound, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  int count_ = 0;
};

PortableCallback<> CountingObserver(Counter* counter) {
  return PortableCallback<>(
      counter, [](void* data) { static_cast<Counter*>(data)->Increment(); }, nullptr);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = testing::TempDir() + "watch.XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ConfigFor(const std::string& path) {
  return R"({"platform_config": {"mic_state_path": ")" + path + R"("}})";
}

class MicStateTest : public testing::Test {
 protected:
  std::string MicPath() const { return dir_.path() + "/mic_state"; }
  TempDir dir_;
  FileWatcher watcher_;
};

TEST_F(MicStateTest, IsMicMutedReadsTheTrimmedWord) {
  SystemProviderImpl provider(ConfigFor(MicPath()), &watcher_);
  struct Case {
    const char* content;  // nullptr: no file.
    bool muted;
  } cases[] = {
      {"off\n", true}, {" off\t", true}, {"OFF", false}, {"on", false},
      {"", false},     {nullptr, false}, {"off off", false},
  };
  for (const Case& c : cases) {
    unlink(MicPath().c_str());
    if (c.content) {
      FILE* f = fopen(MicPath().c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(c.content, f);
      fclose(f);
    }
    EXPECT_EQ(provider.IsMicMuted(), c.muted) << (c.content ? c.content : "(missing)");
  }
}

TEST_F(MicStateTest, DefaultPathIsUnderTheConfigurationDirectory) {
  const char* old = getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  SystemProviderImpl provider("", &watcher_);
  EXPECT_EQ(provider.mic_state_path(), dir_.path() + "/orvane-vocari-library/vocari/mic_state");
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

TEST_F(MicStateTest, NotifiesOnEveryChangeOnly) {
  SystemProviderImpl provider(ConfigFor(MicPath()), &watcher_);
  Counter counter;
  provider.RegisterMicStateObserver(CountingObserver(&counter));

  ASSERT_TRUE(core::WriteFileAtomically(MicPath(), "off"));
  ASSERT_TRUE(counter.WaitFor(1));
  ASSERT_TRUE(core::WriteFileAtomically(MicPath(), "off"));  // No change.
  ASSERT_TRUE(core::WriteFileAtomically(MicPath(), "on"));
  ASSERT_TRUE(counter.WaitFor(2));  // The later change is the barrier.
  EXPECT_EQ(counter.count(), 2);

  ASSERT_TRUE(core::WriteFileAtomically(MicPath(), "off"));
  ASSERT_TRUE(counter.WaitFor(3));
  ASSERT_EQ(unlink(MicPath().c_str()), 0);  // Deleted while muted: unmuted.
  ASSERT_TRUE(counter.WaitFor(4));
  EXPECT_FALSE(provider.IsMicMuted());
}

TEST_F(MicStateTest, TheRestAnswersAsADeviceWithoutHooks) {
  SystemProviderImpl provider(ConfigFor(MicPath()), &watcher_);
  EXPECT_EQ(provider.GetPowerDelegate(), nullptr);
  BatteryState battery{7, 42};
  EXPECT_FALSE(provider.GetBatteryState(&battery));
  EXPECT_EQ(battery.state, 7);
  EXPECT_EQ(battery.level, 42);
  provider.SetTimeZoneAndLocale("Europe/Paris", "fr-FR");

  std::string got;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  struct Sink {
    std::string* got;
    std::thread::id* ran_on;
  } sink{&got, &ran_on};
  provider.ProcessAuthData(1, std::string("\0data", 5),
                           PortableCallback<const std::string&>(
                               &sink,
                               [](void* data, const std::string& value) {
                                 auto* s = static_cast<Sink*>(data);
                                 *s->got = value;
                                 *s->ran_on = std::this_thread::get_id();
                               },
                               nullptr));
  EXPECT_EQ(got, std::string("\0data", 5));
  EXPECT_EQ(ran_on, caller);
}

TEST_F(MicStateTest, TwoFilesInOneDirectoryAndRemoval) {
  Counter a, b;
  FileWatcher::WatchHandle ha =
      watcher_.AddWatch(dir_.path() + "/a", [&a] { a.Increment(); });
  FileWatcher::WatchHandle hb =
      watcher_.AddWatch(dir_.path() + "/b", [&b] { b.Increment(); });
  ASSERT_TRUE(ha.is_valid());
  ASSERT_TRUE(hb.is_valid());
  ASSERT_TRUE(core::WriteFileAtomically(dir_.path() + "/a", "1"));
  ASSERT_TRUE(a.WaitFor(1));
  ASSERT_TRUE(core::WriteFileAtomically(dir_.path() + "/b", "1"));
  ASSERT_TRUE(b.WaitFor(1));

  watcher_.RemoveWatch(ha);
  watcher_.RemoveWatch(ha);  // A second removal does nothing.
  ASSERT_TRUE(core::WriteFileAtomically(dir_.path() + "/a", "2"));
  ASSERT_TRUE(core::WriteFileAtomically(dir_.path() + "/b", "2"));
  ASSERT_TRUE(b.WaitFor(2));  // The events of "a" came first and reached nobody.
  EXPECT_EQ(a.count(), 1);
}

TEST_F(MicStateTest, RefusedWatchesLogTheirLine) {
  Counter first, second;
  ASSERT_TRUE(watcher_.AddWatch(MicPath(), [&first] { first.Increment(); }).is_valid());

  testing::internal::CaptureStderr();
  EXPECT_FALSE(watcher_.AddWatch(MicPath(), [&second] { second.Increment(); }).is_valid());
  EXPECT_FALSE(watcher_.AddWatch("no_slash", [] {}).is_valid());
  // A folder on the way is a plain file: no folder can ever appear there.
  const std::string blocked = dir_.path() + "/plain/sub/x";
  ASSERT_TRUE(core::WriteFileAtomically(dir_.path() + "/plain", "file"));
  EXPECT_FALSE(watcher_.AddWatch(blocked, [] {}).is_valid());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("inotify_add_watch failed for '" + blocked + "': "), std::string::npos)
      << err;
  EXPECT_NE(err.find("path: '" + MicPath() + "' previously added."), std::string::npos) << err;
  EXPECT_NE(err.find("Failed: SplitPath(path, &directory, &filename) "), std::string::npos)
      << err;

  ASSERT_TRUE(core::WriteFileAtomically(MicPath(), "x"));
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(second.count(), 0);
}

// A first run: the provider watches before its folders exist. The first write, which
// makes them, is seen, and so is every later one.
TEST_F(MicStateTest, WatchWaitsForItsFolder) {
  const std::string path = dir_.path() + "/config/vocari/mic_state";
  SystemProviderImpl provider(ConfigFor(path), &watcher_);
  Counter counter;
  provider.RegisterMicStateObserver(CountingObserver(&counter));
  ASSERT_TRUE(core::WriteFileAtomically(path, "off"));
  ASSERT_TRUE(counter.WaitFor(1));
  EXPECT_TRUE(provider.IsMicMuted());
  ASSERT_TRUE(core::WriteFileAtomically(path, "on"));
  ASSERT_TRUE(counter.WaitFor(2));
  EXPECT_FALSE(provider.IsMicMuted());
}

// Appends one inotify record to |out|; |len| may claim more name bytes than follow.
void AppendRecord(std::vector<char>* out, int wd, uint32_t mask, const std::string& name,
                  uint32_t len) {
  struct inotify_event event = {};
  event.wd = wd;
  event.mask = mask;
  event.len = len;
  const char* p = reinterpret_cast<const char*>(&event);
  out->insert(out->end(), p, p + sizeof(event));
  std::string padded = name;
  if (len >= name.size()) padded.resize(len, '\0');
  out->insert(out->end(), padded.begin(), padded.end());
}

TEST_F(MicStateTest, EventParserCountsOnlyWatchedFileEvents) {
  Counter a, b;
  FileWatcher::WatchHandle ha = watcher_.AddWatch(dir_.path() + "/a", [&a] { a.Increment(); });
  FileWatcher::WatchHandle hb = watcher_.AddWatch(dir_.path() + "/b", [&b] { b.Increment(); });
  const int wd = ha.watch_descriptor;
  ASSERT_EQ(hb.watch_descriptor, wd);

  std::vector<char> records;
  AppendRecord(&records, wd, IN_CLOSE_WRITE | IN_ISDIR, "a", 16);  // A directory.
  AppendRecord(&records, wd, IN_CLOSE_WRITE, "", 0);               // Nameless.
  AppendRecord(&records, wd, IN_CLOSE_WRITE, "zzz", 16);           // Unwatched name.
  AppendRecord(&records, wd, IN_OPEN, "a", 16);                    // Another mask.
  AppendRecord(&records, wd + 100, IN_CLOSE_WRITE, "a", 16);       // Unknown watch.
  AppendRecord(&records, wd, IN_MOVED_TO, "a", 16);
  AppendRecord(&records, wd, IN_DELETE, "b", 16);
  AppendRecord(&records, wd, IN_CLOSE_WRITE, "a", 32);
  // Exactly sized heap copy, so a read past the end shows under ASan.
  std::unique_ptr<char[]> exact(new char[records.size()]);
  std::memcpy(exact.get(), records.data(), records.size());
  watcher_.HandleEventBuffer(exact.get(), records.size());
  EXPECT_EQ(a.count(), 2);
  EXPECT_EQ(b.count(), 1);

  // A last record whose name runs past the bytes read is not read.
  std::vector<char> truncated;
  AppendRecord(&truncated, wd, IN_CLOSE_WRITE, "b", 16);
  AppendRecord(&truncated, wd, IN_CLOSE_WRITE, "a", 16);
  truncated.resize(truncated.size() - 8);
  std::unique_ptr<char[]> short_copy(new char[truncated.size()]);
  std::memcpy(short_copy.get(), truncated.data(), truncated.size());
  watcher_.HandleEventBuffer(short_copy.get(), truncated.size());
  EXPECT_EQ(b.count(), 2);
  EXPECT_EQ(a.count(), 2);
  // A header cut short is not read either.
  watcher_.HandleEventBuffer(short_copy.get(), sizeof(struct inotify_event) - 1);
  EXPECT_EQ(b.count(), 2);
}

// The observer's data is freed with the provider; a late call would be a
// use-after-free that ASan reports.
struct Flagged {
  std::atomic<int>* calls;
};

TEST_F(MicStateTest, DestroyedProviderGetsNoCallbackAndANewOneWatchesTheFile) {
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load() && i < 100000; ++i) {
      core::WriteFileAtomically(MicPath(), i % 2 ? "on" : "off");
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto provider = std::make_unique<SystemProviderImpl>(ConfigFor(MicPath()), &watcher_);
    provider->RegisterMicStateObserver(PortableCallback<>(
        new Flagged{&calls},
        [](void* data) { static_cast<Flagged*>(data)->calls->fetch_add(1); },
        [](void* data) { delete static_cast<Flagged*>(data); }));
    provider.reset();
  }
  stop.store(true);
  writer.join();

  // A new provider watches the same file without the "previously added" line.
  testing::internal::CaptureStderr();
  SystemProviderImpl provider(ConfigFor(MicPath()), &watcher_);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("previously added"), std::string::npos) << err;
  Counter counter;
  provider.RegisterMicStateObserver(CountingObserver(&counter));
  ASSERT_TRUE(core::WriteFileAtomically(MicPath(), provider.IsMicMuted() ? "on" : "off"));
  EXPECT_TRUE(counter.WaitFor(1));
}

TEST(FileWatcherTest, TestOwnedWatcherStopsPromptly) {
  TempDir dir;
  auto watcher = std::make_unique<FileWatcher>();
  watcher->AddWatch(dir.path() + "/x", [] {});
  const auto start = std::chrono::steady_clock::now();
  watcher.reset();
  // Without its wake-up the thread would wait for an event that never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// In a child: while no descriptor is left, the watcher cannot initialise inotify;
// with descriptors back, a provider over that watcher still reads the state on
// demand, and a change reaches no observer. Exits 3 when |path| reads as muted and
// nothing was notified.
void RunWithoutDescriptors(const std::string& path) {
  // One line first: the sanitizer's first type check of a log line reads
  // /proc/self/maps, which needs a descriptor; later lines reuse its result.
  CORE_LOG(INFO) << "Exhausting descriptors";
  struct rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  struct rlimit limit = saved;
  limit.rlim_cur = static_cast<rlim_t>(highest + 1);
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> filler;
  filler.reserve(4096);
  for (int fd; filler.size() < 4096 && (fd = dup(0)) >= 0;) filler.push_back(fd);
  FileWatcher watcher;
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  Counter counter;
  SystemProviderImpl provider(ConfigFor(path), &watcher);
  provider.RegisterMicStateObserver(CountingObserver(&counter));
  const bool muted = provider.IsMicMuted();
  core::WriteFileAtomically(path, "on");
  // With a thread the change would have arrived well within this bound.
  const bool notified = counter.WaitFor(1, kNoNotificationWait);
  _exit(muted && !notified && !provider.IsMicMuted() ? 3 : 4);
}

TEST(FileWatcherTest, InotifyUnavailable) {
  TempDir dir;
  const std::string path = dir.path() + "/mic_state";
  const std::string log_path = dir.path() + "/stderr";
  ASSERT_TRUE(core::WriteFileAtomically(path, "off"));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    alarm(20);  // Bounds the child.
    RunWithoutDescriptors(path);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);  // Still reads the state: muted.
  const std::string err = core::ReadFileToString(log_path, false);
  EXPECT_NE(err.find("[ERROR:file_watcher.cc("), std::string::npos) << err;
  EXPECT_NE(err.find("Failed: inotify_fd_ >= 0 There was an error intializing inotify.\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace vocari
