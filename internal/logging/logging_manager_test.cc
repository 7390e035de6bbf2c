/*
 * Exercises LoggingManager end to end: which sinks a line reaches, what the handler answers, how
 * files rotate, where lines go after the manager is gone, and how syslog output looks when a real
 * daemon receives it. A test typically writes a JSON configuration through Config, constructs a
 * manager in a child process, logs with the ordinary macros and then reads the resulting files
 * from a TempDir. The directory belongs to the parent, so files left by a child that died or
 * exited can still be checked there. The syslog tests add a private rsyslogd and must enter their
 * own mount namespace before the manager is built, because the manager's constructor may open
 * syslog.
 */
#include "internal/logging/logging_manager.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/values.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/utils/logging/rotated_log.h"
#include "internal/vocari/config/config_string.h"

namespace vocari_client {
namespace {

// Every scenario runs in a forked child (the manager is process-wide), which checks
// its own results and exits 0 when all hold; a failed requirement prints why and exits
// 1, so the parent's EXPECT_EXIT shows the child's stderr.
#define REQUIRE(condition)                                                         \
  do {                                                                             \
    if (!(condition)) {                                                            \
      fprintf(stderr, "REQUIREMENT FAILED at line %d: %s\n", __LINE__, #condition); \
      fflush(stderr);                                                              \
      _exit(1);                                                                    \
    }                                                                              \
  } while (0)

// Owns a fresh directory for the life of the object. Scenarios leave through _exit, which runs no
// destructors, so a forked child never deletes the directory its parent is about to inspect.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/logging_manager_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { base::DeletePathRecursively(base::FilePath(path_)); }
  const std::string& path() const { return path_; }
  std::string Append(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The result of the read is dropped, so a caller cannot tell a failed read from a file that has
// nothing in it. Polling loops rely on this to keep going until the file appears.
std::string Read(const std::string& path) {
  std::string text;
  base::ReadFileToString(base::FilePath(path), &text);
  return text;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const base::FilePath& p : base::EnumerateFiles(base::FilePath(dir), "*")) {
    names.push_back(p.BaseName().value());
  }
  // Sorted so that callers do not depend on the order in which the directory is enumerated.
  std::sort(names.begin(), names.end());
  return names;
}

// Looks through the comm file of each task of this process. Linux keeps only 15 characters of a
// thread name, so callers must pass the shortened form, such as "LogRotationThre".
bool HasThreadNow(const std::string& name) {
  bool found = false;
  DIR* dir = opendir("/proc/self/task");
  while (dir && !found) {
    struct dirent* entry = readdir(dir);
    if (!entry) break;
    if (entry->d_name[0] == '.') continue;
    // A thread can end between readdir and this open; the line then stays empty and simply does
    // not match.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    found = line == name;
  }
  if (dir) closedir(dir);
  return found;
}

// A new thread names itself once it runs; wait a bounded time for that.
bool HasThread(const std::string& name) {
  // 10000 tries with a 1 ms sleep give the thread at least ten seconds to appear before the answer
  // is false.
  for (int i = 0; i < 10000; ++i) {
    if (HasThreadNow(name)) return true;
    usleep(1000);
  }
  return false;
}

// A parsed configuration for |output_type| (JSON array text) and the other values.
UserConfig Config(const std::string& directory, const std::string& output_type,
                  const std::string& level = "INFO", int max_size_kb = 512,
                  bool disable_log_files = false, const std::string& vmodule = "") {
  // The values are pasted into the JSON without escaping, so none of them may hold a quote or a
  // backslash. The output type goes in without added quotes because it is already an array, for
  // example ["SYSLOG"].
  std::ostringstream text;
  text << R"({"device": {"model_id": "m"}, "logging": {"output_type": )" << output_type
       << R"(, "level": ")" << level << R"(", "directory": ")" << directory
       << R"(", "max_size_kb": )" << max_size_kb << R"(}, "internal": {"disable_log_files": )"
       << (disable_log_files ? "true" : "false") << R"(, "logging_vmodule": ")" << vmodule
       << R"("}})";
  return UserConfig(text.str());
}

// Sends this process's standard error into a file while alive.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : path_(path) {
    // Flushed before the switch so that text already buffered goes to the old destination and not
    // into the file.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    // Descriptor 2 now refers to the same open file, so the extra descriptor is no longer needed.
    close(fd);
  }
  ~StderrToFile() { Restore(); }
  // May be called more than once: saved_ turns to -1 after the first call, which makes the later
  // call from the destructor do nothing.
  void Restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::string Text() {
    fflush(stderr);
    return Read(path_);
  }

 private:
  const std::string path_;
  int saved_ = -1;
};

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Each row pairs the destination bits with their two visible effects. For ["SYSLOG"] the set is 2,
// the bit for SYSTEM_DEBUG (1) is clear, so the handler answers true for an INFO line and the base
// library leaves standard error alone. With both words the set is 1 | 2 = 3 and the answer turns
// false.
TEST(LoggingManagerTest, DestinationsDecideStderrAndTheHandledAnswer) {
  struct Case {
    const char* output_type;
    uint32_t destinations;
    bool info_on_stderr;
    bool handled;
  } const cases[] = {
      {R"(["SYSTEM_DEBUG"])", 1, true, false},
      {R"(["SYSLOG"])", 2, false, true},
      {R"(["SYSTEM_DEBUG", "SYSLOG"])", 3, true, false},
      {"[]", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output_type);
    TempDir dir;
    auto scenario = [&] {
          const UserConfig config = Config(dir.path(), c.output_type);
          REQUIRE(config.is_valid());
          StderrToFile err(dir.Append("stderr"));
          LoggingManager manager(config.logging(), config.internal(), "libvocari.log");
          REQUIRE(manager.destinations() == c.destinations);
          LOG(INFO) << "info-marker";
          LOG(ERROR) << "error-marker";
          // Called directly to see the return value, which the LOG macros hide. The null file and
          // zero positions are fine because the handler uses only the severity and the finished
          // line.
          const bool handled = LoggingManager::HandleLogMessage(
              base::LOG_INFO, nullptr, 0, 0, "direct-marker\n");
          REQUIRE(handled == c.handled);
          // The handler itself does not end the process on FATAL; it only answers false, so the
          // scenario can go on after this call.
          REQUIRE(!LoggingManager::HandleLogMessage(base::LOG_FATAL, nullptr, 0, 0,
                                                    "fatal-not-handled\n"));
          // The captured text is taken first and standard error restored next, so that a REQUIRE
          // failing below prints where the parent can see it.
          const std::string text = err.Text();
          err.Restore();
          REQUIRE(Contains(text, "info-marker") == c.info_on_stderr);
          REQUIRE(Contains(text, "error-marker") == c.info_on_stderr);
          const std::string file = Read(dir.Append("libvocari.log"));
          REQUIRE(Contains(file, "INFO:logging_manager_test.cc("));
          REQUIRE(Contains(file, "] info-marker\n"));
          REQUIRE(Contains(file, "direct-marker\n"));
          _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
  }
}

// FATAL is never reported as handled, even with SYSTEM_DEBUG off: for the set 2 the first half of
// the answer is true but the severity test makes it false. The line therefore still shows on
// standard error, and the parent finds it in the file as well, although the child died without
// running the manager's destructor.
TEST(LoggingManagerDeathTest, FatalWithOnlySyslogReachesFilesAndStderrThenEnds) {
  TempDir dir;
  EXPECT_DEATH(
      {
        const UserConfig config = Config(dir.path(), R"(["SYSLOG"])");
        LoggingManager manager(config.logging(), config.internal(), "libvocari.log");
        LOG(FATAL) << "fatal-marker";
      },
      "fatal-marker");
  EXPECT_THAT(Read(dir.Append("libvocari.log")), ::testing::HasSubstr("FATAL"));
  EXPECT_THAT(Read(dir.Append("libvocari.log")), ::testing::HasSubstr("fatal-marker"));
}

// The process-wide slot is checked at the very start of the constructor, so a different file name
// for the second manager makes no difference.
TEST(LoggingManagerDeathTest, SecondLiveManagerIsFatal) {
  TempDir dir;
  EXPECT_DEATH(
      {
        const UserConfig config = Config(dir.path(), "[]");
        LoggingManager first(config.logging(), config.internal(), "a.log");
        LoggingManager second(config.logging(), config.internal(), "b.log");
      },
      "Multiple LoggingManagers may not exist in the same process");
}

// The check sits in the file logging setup and comes after the early return for disabled log
// files, so it applies only while file logging is on.
TEST(LoggingManagerDeathTest, MissingDirectoryIsFatal) {
  TempDir dir;
  EXPECT_DEATH(
      {
        const UserConfig config = Config(dir.Append("absent"), "[]");
        LoggingManager manager(config.logging(), config.internal(), "a.log");
      },
      "absent must exist and be writable");
}

TEST(LoggingManagerTest, LevelWordsAndVmoduleOnce) {
  struct Case {
    const char* word;
    int severity;
  } const cases[] = {{"VERBOSE", -1}, {"INFO", 0}, {"WARNING", 1},
                     {"ERROR", 2},    {"FATAL", 3}, {"DEBUG", 0}};
  for (const Case& c : cases) {
    // The mapping is static and needs no live manager, so it is checked here in the parent.
    // "DEBUG" shows that an unknown word falls back to 0, the value of INFO.
    EXPECT_EQ(LoggingManager::SeverityFromLevelWord(c.word), c.severity) << c.word;
  }
  TempDir dir;
  auto scenario1 = [&] {
        {
          // The inner block ends the first manager before the second is built, since two live ones
          // would be fatal. Both must run in the same child, because the vmodule setting under
          // test lasts as long as the process.
          const UserConfig config =
              Config(dir.path(), R"(["SYSTEM_DEBUG"])", "WARNING", 512, false,
                     "logging_manager_test=1");
          // Declared before the manager, so it is destroyed after it and standard error stays
          // redirected during the teardown.
          StderrToFile err(dir.Append("stderr"));
          LoggingManager manager(config.logging(), config.internal(), "first.log");
          REQUIRE(base::GetMinLogLevel() == base::LOG_WARNING);
          LOG(INFO) << "dropped-info";
          LOG(WARNING) << "kept-warning";
          REQUIRE(base::VlogIsOn(__FILE__, 1));
          REQUIRE(!base::VlogIsOn(__FILE__, 2));
        }
        const std::string first = Read(dir.Append("first.log"));
        REQUIRE(!Contains(first, "dropped-info"));
        REQUIRE(Contains(first, "kept-warning"));
        {
          // Asks for verbosity 3, but the 1 installed by the first manager stays in force, so
          // level 2 is still off. The minimum level, by contrast, does follow the new manager and
          // becomes VERBOSE.
          const UserConfig config = Config(dir.path(), R"(["SYSLOG"])", "VERBOSE", 512, false,
                                           "logging_manager_test=3");
          LoggingManager manager(config.logging(), config.internal(), "second.log");
          REQUIRE(base::GetMinLogLevel() == base::LOG_VERBOSE);
          // Only the first manager's vmodule counts.
          REQUIRE(!base::VlogIsOn(__FILE__, 2));
          VLOG(1) << "verbose-line";
        }
        REQUIRE(Contains(Read(dir.Append("second.log")), ":VERBOSE1:logging_manager_test.cc("));
        _exit(0);
  };
  EXPECT_EXIT(scenario1(), ::testing::ExitedWithCode(0), "");
}

TEST(LoggingManagerTest, DisabledLogFilesLeaveNoTrace) {
  TempDir dir;
  // With file logging off there is no active log, so the destructor sets up no fallback file
  // either. A line logged afterwards must leave the directory empty, without even a rotation lock
  // file.
  auto scenario2 = [&] {
        {
          const UserConfig config = Config(dir.path(), R"(["SYSLOG"])", "INFO", 512, true);
          LoggingManager manager(config.logging(), config.internal(), "libvocari.log");
          REQUIRE(manager.rotated_log() == nullptr);
          LOG(INFO) << "nowhere";
          // Uses the single look and not HasThread, which would spend its whole waiting time
          // whenever the thread is rightly absent.
          REQUIRE(!HasThreadNow("LogRotationThre"));
        }
        LOG(INFO) << "after";
        REQUIRE(Names(dir.path()).empty());
        _exit(0);
  };
  EXPECT_EXIT(scenario2(), ::testing::ExitedWithCode(0), "");
}

TEST(LoggingManagerTest, SizeBudgetIsSharedByFiveFiles) {
  TempDir dir;
  auto scenario3 = [&] {
        // Pairs of the budget in KiB and the limit per file, which is budget * 1024 / 5 with the
        // fraction dropped: 512 * 1024 = 524288, and a fifth of that is 104857.6, giving 104857.
        const std::pair<int, int64_t> sizes[] = {{512, 104857}, {128, 26214}, {8192, 1677721}};
        for (const auto& size : sizes) {
          const UserConfig config = Config(dir.path(), "[]", "INFO", size.first);
          REQUIRE(config.is_valid());
          LoggingManager manager(config.logging(), config.internal(), "libvocari.log");
          REQUIRE(manager.rotated_log() != nullptr);
          REQUIRE(manager.rotated_log()->max_file_size() == size.second);
          REQUIRE(HasThread("LogRotationThre"));
        }
        // Read after all managers have ended: the lock file stays behind, named after the base
        // file with "_rotationlock" added.
        const std::vector<std::string> names = Names(dir.path());
        REQUIRE(std::find(names.begin(), names.end(), "libvocari.log_rotationlock") !=
                names.end());
        _exit(0);
  };
  EXPECT_EXIT(scenario3(), ::testing::ExitedWithCode(0), "");
}

TEST(LoggingManagerTest, FallbackFileTakesLinesUpToTheCap) {
  TempDir dir;
  TempDir other;
  auto scenario4 = [&] {
        {
          const UserConfig config = Config(dir.path(), "[]", "INFO", 128);
          LoggingManager manager(config.logging(), config.internal(), "libvocari.log");
          LOG(INFO) << "while-alive";
        }
        const std::string base = dir.Append("libvocari.log");
        // The destructor reopened the base file for appending and noted its end as the starting
        // position, so bytes written by the live manager count towards the cap. The handler
        // flushes after each fallback line, which is why it can be read back at once.
        LOG(INFO) << "after-end";
        REQUIRE(Contains(Read(base), "after-end"));
        // Fill up to the 26214-byte cap with 1000-byte messages.
        const std::string long_text(1000, 'L');
        int64_t size = static_cast<int64_t>(Read(base).size());
        int lines = 0;
        while (lines < 100) {
          LOG(INFO) << long_text;
          const int64_t now = static_cast<int64_t>(Read(base).size());
          // A line that would pass the cap is dropped whole and the file marked full, so an
          // unchanged size means the end was reached. With over 1000 bytes a line, at most 26
          // lines fit into 26214 bytes; the limit of 100 only stops the loop if the cap does not
          // hold.
          if (now == size) break;
          size = now;
          ++lines;
        }
        REQUIRE(lines > 10 && lines < 100);
        REQUIRE(size <= 26214);
        LOG(INFO) << "s";  // Would still fit, but the file is marked full.
        REQUIRE(!Contains(Read(base), "] s\n"));
        {
          // A new manager replaces the fallback file.
          const UserConfig config = Config(other.path(), "[]", "INFO", 128);
          LoggingManager manager(config.logging(), config.internal(), "libvocari.log");
          LOG(INFO) << "second-manager";
        }
        REQUIRE(Contains(Read(other.Append("libvocari.log")), "second-manager"));
        // The second manager's end created a fallback of its own, so this line goes to the second
        // directory and the first base file gets nothing more.
        LOG(INFO) << "after-second";
        REQUIRE(Contains(Read(other.Append("libvocari.log")), "after-second"));
        REQUIRE(!Contains(Read(base), "second"));
        _exit(0);
  };
  EXPECT_EXIT(scenario4(), ::testing::ExitedWithCode(0), "");
}

TEST(LoggingManagerTest, LinesFromOtherComponentsAndTheLineCallback) {
  TempDir dir;
  auto scenario5 = [&] {
        const UserConfig config = Config(dir.path(), "[]");
        LoggingManager manager(config.logging(), config.internal(), "libvocari.log");
        // The configuration reader logs from its own target.
        UserConfig empty("");
        REQUIRE(!empty.is_valid());
        // The callback feeds the same handler, so its answer follows the same rule: with no
        // destinations set and severity INFO it is true.
        REQUIRE(manager.line_callback()("[callback line]\n", base::LOG_INFO));
        const std::string file = Read(dir.Append("libvocari.log"));
        REQUIRE(Contains(file, ":ERROR:config_string.cc("));
        REQUIRE(Contains(file, "Config JSON string is empty\n"));
        REQUIRE(Contains(file, "[callback line]\n"));
        _exit(0);
  };
  EXPECT_EXIT(scenario5(), ::testing::ExitedWithCode(0), "");
  EXPECT_DEATH(
      {
        const UserConfig config = Config(dir.path(), "[]");
        LoggingManager manager(config.logging(), config.internal(), "check.log");
        base::Value number(5);
        number.GetString();  // A failed check inside the base target.
      },
      "Check failed");
  // The child ended inside the failed check, so the line must have reached the file before the
  // process died.
  EXPECT_THAT(Read(dir.Append("check.log")), ::testing::HasSubstr("Check failed"));
}

TEST(LoggingManagerTest, BlockedShiftStartsFreshWithTheLineInTheNewBaseFile) {
  TempDir dir;
  auto scenario = [&] {
    // A directory in the place of the last rotation, kept non-empty by a file inside, cannot be
    // replaced by renaming a log file onto it. That is what makes the shift fail each time.
    REQUIRE(base::CreateDirectory(base::FilePath(dir.Append("libvocari.log.4"))));
    REQUIRE(base::WriteFile(base::FilePath(dir.Append("libvocari.log.4/keep")), "x"));
    const UserConfig config = Config(dir.path(), "[]", "INFO", 128);
    LoggingManager manager(config.logging(), config.internal(), "libvocari.log");
    const std::string filler(1000, 'f');
    // 27 * 1000 = 27000 bytes of message alone, so the limit is passed whatever the length of the
    // line prefix.
    for (int i = 0; i < 27; ++i) LOG(INFO) << filler;  // Past 26214 bytes.
    const std::string base = dir.Append("libvocari.log");
    // Four failures 250 ms apart, then the fresh start.
    for (int i = 0; i < 200 && !Contains(Read(base), "Starting fresh"); ++i) usleep(50000);
    const std::string text = Read(base);
    REQUIRE(Contains(text, "Max number of log rotation failures hit. Starting fresh. base path: " +
                               base + "\n"));
    // The fresh start gives up the old contents: none of the filler lines may remain, while the
    // blocking directory is left where it was.
    REQUIRE(!Contains(text, std::string(1000, 'f')));
    REQUIRE(base::DirectoryExists(base::FilePath(dir.Append("libvocari.log.4"))));
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST(LoggingManagerTest, ConcurrentWritersLoseNothingAcrossRotations) {
  TempDir dir;
  // 16 * 40 = 640 lines of more than 80 bytes make over 51200 bytes, enough to force a rotation at
  // 26214. The total must also fit into the five files kept, or the oldest lines would be rotated
  // away; keep that in mind when changing either constant.
  auto scenario6 = [&] {
        constexpr int kThreads = 16;
        constexpr int kLines = 40;
        {
          // The block ends the manager, which joins the rotation thread, so no file is renamed or
          // written while the checks below read them.
          const UserConfig config = Config(dir.path(), "[]", "INFO", 128);
          LoggingManager manager(config.logging(), config.internal(), "libvocari.log");
          std::vector<std::thread> writers;
          for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t] {
              for (int i = 0; i < kLines; ++i) {
                LOG(INFO) << "writer " << t << " line " << i << " "
                          << std::string(40, static_cast<char>('a' + t));
                // Spreads the writes out so that the rotation thread gets a chance to run between
                // them.
                usleep(1000);
              }
            });
          }
          for (std::thread& w : writers) w.join();
        }
        std::string all;
        int rotated_files = 0;
        // Oldest file first, so that joining the texts gives the lines in the order written. The
        // per-writer sequence check below depends on this.
        for (const char* name : {"libvocari.log.4", "libvocari.log.3", "libvocari.log.2",
                                 "libvocari.log.1", "libvocari.log"}) {
          const std::string text = Read(dir.Append(name));
          // A rotation starts only at the limit. How far past it a file grows depends on
          // how soon the rotation thread runs; every line must survive either way.
          if (name != std::string("libvocari.log") && !text.empty()) {
            REQUIRE(static_cast<int64_t>(text.size()) >= 26214);
          }
          if (name != std::string("libvocari.log") && !text.empty()) ++rotated_files;
          all += text;
        }
        REQUIRE(rotated_files >= 1);
        REQUIRE(Contains(all, "Rotation starting. Locking file: "));
        std::map<int, int> next;
        std::istringstream lines(all);
        std::string line;
        int seen = 0;
        while (std::getline(lines, line)) {
          // Skips lines from the rotation code itself. Starting at the bracket that ends the
          // prefix avoids a match inside it.
          const size_t at = line.find("] writer ");
          if (at == std::string::npos) continue;
          int t = -1, i = -1;
          REQUIRE(sscanf(line.c_str() + at, "] writer %d line %d", &t, &i) == 2);
          REQUIRE(t >= 0 && t < kThreads);
          REQUIRE(i == next[t]);  // Whole, once, in order.
          // The tail repeats one letter per writer, 'a' for 0 up to 'p' for 15, so a line cut
          // short or mixed with another writer's shows up here.
          REQUIRE(line.size() >= 40 && line.substr(line.size() - 40) ==
                                           std::string(40, static_cast<char>('a' + t)));
          ++next[t];
          ++seen;
        }
        REQUIRE(seen == kThreads * kLines);
        REQUIRE(!base::PathExists(base::FilePath(dir.Append("libvocari.log.5"))));
        _exit(0);
  };
  EXPECT_EXIT(scenario6(), ::testing::ExitedWithCode(0), "");
}

// A real rsyslogd listening on a private socket, writing "tag|facility|severity|msg"
// lines to a file. glibc's syslog() writes only to /dev/log, so a scenario that logs to
// syslog first moves into a private mount namespace in which /dev is an overlay with the
// socket bound at /dev/log; the shared /dev stays untouched.
class SyslogTest : public ::testing::Test {
 protected:
  // A skip leaves pid_ at -1, and TearDown still runs, so both conditions are tested before the
  // daemon is forked.
  void SetUp() override {
    if (access("/usr/sbin/rsyslogd", X_OK) != 0) GTEST_SKIP() << "rsyslogd is not installed";
    if (!ProbeNamespace()) GTEST_SKIP() << "this machine refuses a private mount namespace";
    const std::string conf = dir_.Append("rsyslog.conf");
    std::ofstream out(conf);
    // SysSock.Use="off" keeps this daemon away from the system log socket, and a rate limit
    // interval of 0 turns limiting off, so a burst from many threads is not thinned out.
    out << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
        << "input(type=\"imuxsock\" Socket=\"" << Socket() << "\" RateLimit.Interval=\"0\")\n"
        << "template(name=\"t\" type=\"string\" "
           "string=\"%syslogtag%|%syslogfacility-text%|%syslogseverity%|%msg%\\n\")\n"
        << "*.* action(type=\"omfile\" file=\"" << Output() << "\" template=\"t\")\n";
    out.close();
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const std::string pidfile = dir_.Append("rsyslog.pid");
      // The -n option keeps rsyslogd in the foreground, so pid_ remains the process to signal and
      // reap. Its own pid file keeps it apart from a daemon already running on the machine.
      execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", pidfile.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when exec fails; without it the child would go on running the tests as a
      // second copy of the parent.
      _exit(127);
    }
    for (int i = 0; i < 10000 && access(Socket().c_str(), F_OK) != 0; ++i) usleep(1000);
    ASSERT_EQ(access(Socket().c_str(), F_OK), 0) << "rsyslogd did not create its socket";
  }
  void TearDown() override {
    // The guard matters: kill with -1 would signal every process this one is allowed to signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Moves the calling (child) process into a namespace where /dev/log is the socket.
  static bool EnterPrivateDevLog(const std::string& scratch, const std::string& socket) {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Must come before the other mounts. A new namespace can still share mount events with the old
    // one, and without this the overlay on /dev could spread to the rest of the system.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mkdir(scratch.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // The overlay needs its upper and work directories on one file system, and the fresh tmpfs
    // provides that whatever the temporary directory itself is on.
    if (mount("none", scratch.c_str(), "tmpfs", 0, nullptr) != 0) return false;
    const std::string upper = scratch + "/upper", work = scratch + "/work";
    if (mkdir(upper.c_str(), 0700) != 0 || mkdir(work.c_str(), 0700) != 0) return false;
    const std::string options = "lowerdir=/dev,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/dev", "overlay", 0, options.c_str()) != 0) return false;
    // A bind mount needs an existing target. The file is created in the overlay's upper layer, so
    // the real /dev does not change.
    const int fd = open("/dev/log", O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return false;
    close(fd);
    return mount(socket.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0;
  }

  bool ProbeNamespace() {
    // Entering a namespace cannot simply be undone, so the attempt is made in a child that exits
    // at once. A plain file serves as the bind source, since the daemon has not been started yet.
    const pid_t child = fork();
    if (child == 0) {
      const std::string sock = dir_.Append("probe.sock");
      const int fd = open(sock.c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd >= 0) close(fd);
      _exit(EnterPrivateDevLog(dir_.Append("probe"), sock) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Waits (bounded) until the output holds |count| lines containing |marker|.
  std::vector<std::string> WaitForLines(const std::string& marker, size_t count) {
    std::vector<std::string> found;
    for (int i = 0; i < 200; ++i) {
      found.clear();
      std::istringstream lines(Read(Output()));
      std::string line;
      while (std::getline(lines, line)) {
        if (Contains(line, marker)) found.push_back(line);
      }
      if (found.size() >= count) break;
      usleep(50000);
    }
    return found;
  }

  std::string Socket() const { return dir_.Append("log.sock"); }
  std::string Output() const { return dir_.Append("out.log"); }

  TempDir dir_;
  pid_t pid_ = -1;
};

TEST_F(SyslogTest, TagFacilityAndPriorityPerSeverity) {
  TempDir logs;
  pid_t child_pid = 0;
  auto scenario = [&] {
    // Has to precede the manager: its constructor opens syslog when it installs the handler, and
    // /dev/log must be the private socket by then.
    REQUIRE(EnterPrivateDevLog(dir_.Append("ns"), Socket()));
    const UserConfig config =
        Config(logs.path(), R"(["SYSLOG"])", "VERBOSE", 512, false, "logging_manager_test=1");
    LoggingManager manager(config.logging(), config.internal(), "libvocari.log");
    LOG(INFO) << "sev-info-marker";
    LOG(WARNING) << "sev-warning-marker";
    LOG(ERROR) << "sev-error-marker";
    VLOG(1) << "sev-verbose-marker";
    // Goes straight to the handler because LOG(FATAL) would end the child before it could exit
    // with 0.
    LoggingManager::HandleLogMessage(base::LOG_FATAL, nullptr, 0, 0, "sev-fatal-marker\n");
    fprintf(stderr, "child pid %d\n", getpid());
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "child pid");
  const struct {
    const char* marker;
    const char* severity;
  } expected[] = {{"sev-info-marker", "6"},
                  {"sev-warning-marker", "4"},
                  {"sev-error-marker", "3"},
                  {"sev-verbose-marker", "7"},
                  {"sev-fatal-marker", "2"}};
  for (const auto& e : expected) {
    const std::vector<std::string> lines = WaitForLines(e.marker, 1);
    ASSERT_EQ(lines.size(), 1u) << e.marker << "\n" << Read(Output());
    // The pattern must match the whole line. For the INFO marker it expects the identity with a
    // process id in brackets, then "|user|6|" and the message.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(std::string("LibVocari\\[[0-9]+\\]:\\|user\\|") +
                                                  e.severity + "\\|.*" + e.marker + ".*"))
        << lines[0];
  }
  (void)child_pid;
}

// Syslog is opened with its identity only by the manager that installs the handler, and only if
// that manager wants syslog. Here the first one does not, and the second finds the handler already
// there, so its lines do reach syslog but without the "LibVocari" tag.
TEST_F(SyslogTest, LaterManagerAddingSyslogUsesTheDefaultIdentity) {
  TempDir logs;
  auto scenario = [&] {
    REQUIRE(EnterPrivateDevLog(dir_.Append("ns"), Socket()));
    {
      const UserConfig config = Config(logs.path(), R"(["SYSTEM_DEBUG"])");
      LoggingManager first(config.logging(), config.internal(), "first.log");
    }
    const UserConfig config = Config(logs.path(), R"(["SYSLOG"])");
    LoggingManager second(config.logging(), config.internal(), "second.log");
    LOG(INFO) << "identity-marker";
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
  const std::vector<std::string> lines = WaitForLines("identity-marker", 1);
  ASSERT_EQ(lines.size(), 1u) << Read(Output());
  EXPECT_THAT(lines[0], ::testing::Not(::testing::StartsWith("LibVocari")));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("|user|6|"));
}

TEST_F(SyslogTest, ConcurrentWritersReachSyslogAndFilesOnce) {
  TempDir logs;
  constexpr int kThreads = 16;
  constexpr int kLines = 25;
  const std::string run = std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  auto scenario = [&] {
    REQUIRE(EnterPrivateDevLog(dir_.Append("ns"), Socket()));
    const UserConfig config = Config(logs.path(), R"(["SYSLOG"])");
    LoggingManager manager(config.logging(), config.internal(), "libvocari.log");
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t, &run] {
        for (int i = 0; i < kLines; ++i) LOG(INFO) << "run " << run << " t" << t << " i" << i;
      });
    }
    for (std::thread& w : writers) w.join();
    // Leaves with the manager still alive. 400 short lines stay below the 104857-byte limit of the
    // default budget, so the parent needs to read only the base file.
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
  const std::vector<std::string> lines = WaitForLines("run " + run + " ", kThreads * kLines);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::map<std::string, int> seen;
  for (const std::string& line : lines) {
    const size_t at = line.find("run " + run + " ");
    // The key runs from the marker to the end of the line, so the thread and line numbers make it
    // unique and a count above 1 means a repeated delivery.
    ++seen[line.substr(at)];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& entry : seen) EXPECT_EQ(entry.second, 1) << entry.first;
  const std::string file = Read(logs.Append("libvocari.log"));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string needle = "run " + run + " t" + std::to_string(t) + " i" +
                                 std::to_string(i) + "\n";
      // Equal first and last positions mean at most one occurrence, but they are also equal when
      // there is none, hence the second check. The newline in the needle keeps "i1" from matching
      // "i10".
      EXPECT_EQ(file.find(needle), file.rfind(needle)) << needle;
      EXPECT_NE(file.find(needle), std::string::npos) << needle;
    }
  }
}

// A frozen daemon (its socket full, nothing read) holds up no logging thread for long:
// a thread that keeps logging and a second one that logs once both finish within a
// bound, and their lines reach the files.
TEST_F(SyslogTest, FrozenDaemonDoesNotStallLoggingThreads) {
  TempDir logs;
  // A stopped daemon keeps its socket bound but reads nothing, so the queue fills up and senders
  // meet a full socket, not an absent one.
  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  auto scenario = [&] {
    REQUIRE(EnterPrivateDevLog(dir_.Append("ns"), Socket()));
    const UserConfig config = Config(logs.path(), R"(["SYSLOG"])");
    LoggingManager manager(config.logging(), config.internal(), "libvocari.log");
    std::atomic<int> finished{0};
    // Far more lines than the daemon's socket queues.
    std::thread busy([&] {
      for (int i = 0; i < 200; ++i) LOG(INFO) << "busy-marker " << i;
      ++finished;
    });
    // Twice what the socket queues (ten lines): syslog is stuck from here on. A
    // watchdog well past the bounds ends a stalled scenario instead of hanging it.
    const auto watchdog = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto stalled = [&watchdog] {
      if (std::chrono::steady_clock::now() < watchdog) return;
      fprintf(stderr, "logging stalled\n");
      _exit(3);
    };
    while (!Contains(Read(logs.Append("libvocari.log")), "busy-marker 20\n")) {
      stalled();
      usleep(1000);
    }
    const auto start = std::chrono::steady_clock::now();
    std::thread second([&] {
      LOG(INFO) << "second-thread-marker";
      ++finished;
    });
    while (finished < 2) {
      stalled();
      usleep(1000);
    }
    // Timed from just before the second thread starts, so it covers both that thread's single line
    // and whatever the busy thread still had to log.
    REQUIRE(std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
    busy.join();
    second.join();
    const std::string file = Read(logs.Append("libvocari.log"));
    REQUIRE(Contains(file, "busy-marker 199\n"));
    REQUIRE(Contains(file, "second-thread-marker\n"));
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
  // SIGTERM stays pending while a process is stopped, so without this TearDown would wait for the
  // daemon forever.
  kill(pid_, SIGCONT);
}

}  // namespace
}  // namespace vocari_client
