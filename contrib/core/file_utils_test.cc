/*
 * Tests the choice of configuration directory and the whole-file read and write helpers against a
 * real file system. The fixture gives each of its tests a fresh temporary directory and removes it
 * afterwards. Raw helpers set up and inspect files without going through the code under test.
 * Environment variables, the umask and resource limits belong to the whole process, so tests
 * restore them or change them only in a child process.
 */
#include "contrib/core/file_utils.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace vocari {
namespace core {
namespace {

namespace fs = std::filesystem;

class CoreFileUtilsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path() / "core_file_utils_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, which
    // then holds the real directory name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void WriteRaw(const std::string& path, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << content;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Drops the file-type bits and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// Restores one environment variable when it goes out of scope.
class ScopedEnv {
 public:
  // A null value unsets the variable, which differs from setting it to an empty string. The old
  // value is copied because setenv may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive this object; the callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CoreConfigDirectoryTest, FromEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/x", "/h", "/x/orvane-vocari-library"},
      {nullptr, "/h", "/h/.config/orvane-vocari-library"},
      {"", "/h", "/h/.config/orvane-vocari-library"},  // Empty counts as unset.
  };
  for (const Case& c : cases) {
    // Both guards end with the loop body, so each case starts from the original environment.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(GetConfigDirectory(), c.expected);
  }
}

// Without XDG_CONFIG_HOME and HOME the directory lives in a place everyone may
// write to; only a directory of our own that only we can write is taken.
TEST_F(CoreFileUtilsTest, TmpFallbackTakesOnlyAPrivateDirectoryOfOurOwn) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "");
  ScopedEnv home("HOME", nullptr);
  const std::string dir = dir_ + "/orvane-vocari-library";
  struct Case {
    const char* name;
    // Puts the case's entry at the path. The cases with wider permissions call chmod after mkdir
    // because the umask can clear write bits from the mode given to mkdir.
    std::function<void()> make;
    bool taken;
  } cases[] = {
      {"missing", [] {}, true},
      {"private", [&] { mkdir(dir.c_str(), 0700); }, true},
      {"others may write", [&] { mkdir(dir.c_str(), 0777); chmod(dir.c_str(), 0777); }, false},
      {"group may write", [&] { mkdir(dir.c_str(), 0770); chmod(dir.c_str(), 0770); }, false},
      {"another owner",
       [&] {
         mkdir(dir.c_str(), 0700);
         // Giving a directory to another user needs root. A failed ASSERT returns only from this
         // lambda, so the check in the loop still runs.
         ASSERT_EQ(chown(dir.c_str(), geteuid() + 1, getegid()), 0);
       },
       false},
      {"symbolic link", [&] { symlink(dir_.c_str(), dir.c_str()); }, false},
      {"plain file", [&] { WriteRaw(dir, "x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's entry. For the symbolic link this removes the link itself and not
    // the directory it points to, which is dir_.
    fs::remove_all(dir);
    c.make();
    // A missing directory is accepted: its path is returned although nothing is created.
    EXPECT_EQ(GetConfigDirectoryWithFallback(dir_), c.taken ? dir : "");
  }
  fs::remove_all(dir);
}

TEST_F(CoreFileUtilsTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  const std::string target = dir_ + "/target";
  WriteRaw(target, "untouched");
  const std::string path = dir_ + "/state";
  ASSERT_EQ(symlink(target.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomically(path, "new", 0600));
  // Had the write followed the link, this file would now hold "new".
  EXPECT_EQ(ReadFileToString(target, false), "untouched");
  EXPECT_EQ(ReadFileToString(path, false), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  struct stat st;
  // lstat looks at the path itself. Had the link been renamed into place, reading through it would
  // still have given "new".
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // symlink_status does not follow links, so even a dangling link left at this name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
}

// The vertical tab is not in the trim set, so it ends trimming: " \v off" loses only its first
// space. The case with an embedded NUL gives its length explicitly and must keep that byte,
// leaving three bytes once the newline is cut.
TEST_F(CoreFileUtilsTest, ReadTrimsOnlyTheListedCharacters) {
  struct Case {
    std::string content;
    bool trim;
    std::string expected;
  } cases[] = {
      {" off\n", true, "off"},
      {"\t\r\f\n off \n\r\t\f", true, "off"},
      {" off\n", false, " off\n"},
      {"\voff\v", true, "\voff\v"},
      {" \v off", true, "\v off"},
      {" \n\t ", true, ""},
      {std::string("a\0b\n", 4), true, std::string("a\0b", 3)},
  };
  const std::string path = dir_ + "/f";
  for (const Case& c : cases) {
    WriteRaw(path, c.content);
    EXPECT_EQ(ReadFileToString(path, c.trim), c.expected);
  }
  EXPECT_EQ(ReadFileToString(dir_ + "/missing", true), "");
  EXPECT_EQ(ReadFileToString(dir_, false), "");  // A directory has no content.
}

TEST_F(CoreFileUtilsTest, WriteCreatesMissingDirectoriesPrivate) {
  const std::string path = dir_ + "/a/b/c/mic_state";
  ASSERT_TRUE(WriteFileAtomically(path, "off"));
  EXPECT_EQ(ReadFileToString(path, false), "off");
  // Each level is checked because the parents are created one by one, from the outermost inwards.
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    EXPECT_EQ(ModeOf(dir_ + sub), 0700u) << sub;
  }
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // The file exists now, so this write takes the replacing route, which renames over the old
  // content.
  ASSERT_TRUE(WriteFileAtomically(path, "on"));
  EXPECT_EQ(ReadFileToString(path, false), "on");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(CoreFileUtilsTest, EmptyDataRemoves) {
  const std::string missing = dir_ + "/d/missing";
  // Empty data for an absent file returns success before any parent directory would be made.
  EXPECT_TRUE(WriteFileAtomically(missing, ""));
  EXPECT_FALSE(fs::exists(dir_ + "/d"));  // Nothing is created.

  const std::string existing = dir_ + "/existing";
  WriteRaw(existing, "data");
  EXPECT_TRUE(WriteFileAtomically(existing, ""));
  EXPECT_FALSE(fs::exists(existing));
}

TEST_F(CoreFileUtilsTest, ModeHoldsFromCreationAndWhenReplacing) {
  // A fixed umask makes the default-mode result below predictable. The checks here are EXPECT,
  // which continue after a failure; an ASSERT could return before the umask is restored.
  const mode_t old_umask = umask(022);
  const std::string fresh = dir_ + "/x/secret";
  EXPECT_TRUE(WriteFileAtomically(fresh, "k", 0600));
  EXPECT_EQ(ModeOf(fresh), 0600u);

  // A world-readable file and a stale world-readable ".tmp" both give way.
  const std::string replaced = dir_ + "/replaced";
  WriteRaw(replaced, "old");
  WriteRaw(replaced + ".tmp", "stale");
  chmod(replaced.c_str(), 0644);
  chmod((replaced + ".tmp").c_str(), 0644);
  EXPECT_TRUE(WriteFileAtomically(replaced, "new", 0600));
  EXPECT_EQ(ModeOf(replaced), 0600u);
  EXPECT_EQ(ReadFileToString(replaced, false), "new");

  const std::string plain = dir_ + "/plain";
  EXPECT_TRUE(WriteFileAtomically(plain, "p"));
  // The default mode 0666 without the umask bits 022 leaves 0644.
  EXPECT_EQ(ModeOf(plain), 0644u);
  umask(old_umask);
}

// Tests run as root, so a permission error cannot be provoked; a file-size limit
// makes the write itself fail part way.
TEST_F(CoreFileUtilsTest, FailingWriteKeepsOldContent) {
  const std::string path = dir_ + "/state";
  WriteRaw(path, "good old content");

  // The file-size limit is set in a child process so that it does not affect the other tests.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The signal's default action would kill the child; when it is ignored, the write call returns
    // an error instead.
    signal(SIGXFSZ, SIG_IGN);
    // Of the 4096 bytes only 64 fit. The first write can store those, and the next one fails,
    // which must remove the temporary file and return false.
    struct rlimit limit = {64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool ok = WriteFileAtomically(path, std::string(4096, 'n'));
    // _exit skips exit handlers and the rest of the test in the child. Status 0 means that the
    // write failed as expected.
    _exit(ok ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a normal exit from death by a signal, for which the exit status has no meaning.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a short write was reported as success";
  EXPECT_EQ(ReadFileToString(path, false), "good old content");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Two threads replace one file at the same moment, round after round: both report
// success, the file holds one writer's data whole, and no temporary file is left.
TEST_F(CoreFileUtilsTest, ConcurrentWritersOfOnePath) {
  const std::string path = dir_ + "/state";
  // Different lengths and letters make a mixture of the two writes recognizable.
  const std::string data[2] = {std::string(64 * 1024, 'a'), std::string(48 * 1024, 'b')};
  for (int round = 0; round < 40; ++round) {
    std::atomic<int> ready{0};
    bool results[2] = {false, false};
    std::thread writers[2];
    for (int w = 0; w < 2; ++w) {
      // The index is captured by value because the loop changes it while the threads run. What is
      // captured by reference outlives the threads, which are joined within the round.
      writers[w] = std::thread([&, w] {
        ready.fetch_add(1);
        // Spins until both threads have arrived, so that their writes overlap as closely as
        // possible.
        while (ready.load() < 2) {
        }
        results[w] = WriteFileAtomically(path, data[w]);
      });
    }
    // Joining comes before the ASSERT: it makes the results readable without a race, and an early
    // return with a joinable thread would terminate the process.
    for (std::thread& writer : writers) writer.join();
    ASSERT_TRUE(results[0] && results[1]) << "round " << round;
    const std::string content = ReadFileToString(path, false);
    ASSERT_TRUE(content == data[0] || content == data[1])
        << "round " << round << ": " << content.size() << " bytes";
  }
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

}  // namespace
}  // namespace core
}  // namespace vocari
