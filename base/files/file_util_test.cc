/*
 * Runs the file helpers against the real file system, mostly inside a temporary directory that the
 * fixture creates before each test and deletes afterwards. Tests build files, directories and
 * links there, call a helper, then check both its return value and what is left on disk. The last
 * test needs no directory and follows pipe descriptors through ScopedFD. Some tests change
 * process-wide state, the umask or the working directory, and put it back before going on.
 */
#include "base/files/file_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/scoped_fd.h"

namespace base {
namespace {

// Gives each test its own directory, so names such as "f" or "file" cannot clash between tests.
// Cleanup relies on DeletePathRecursively, which is thereby exercised after each of these tests
// too.
class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/base_file_util_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Set after mkdtemp has succeeded. Otherwise it stays empty, and the recursive delete in
    // TearDown refuses an empty path.
    dir_ = FilePath(tmpl);
  }
  void TearDown() override {
    // Give back write permission in case a test took it away.
    chmod(dir_.value().c_str(), 0700);
    EXPECT_TRUE(DeletePathRecursively(dir_));
    EXPECT_FALSE(PathExists(dir_));
  }
  FilePath dir_;
};

TEST_F(FileUtilTest, WriteThenReadRoundTrip) {
  const FilePath file = dir_.Append("f.bin");
  // The explicit length keeps the bytes after the embedded NUL; without it the string would end
  // after "a" and the test would miss binary data.
  const std::string data("a\0b\xff", 4);
  ASSERT_TRUE(WriteFile(file, data));
  std::string read;
  ASSERT_TRUE(ReadFileToString(file, &read));
  EXPECT_EQ(read, data);
  int64_t size = 0;
  ASSERT_TRUE(GetFileSize(file, &size));
  EXPECT_EQ(size, 4);
  ASSERT_TRUE(WriteFile(file, "x"));  // Truncates.
  ASSERT_TRUE(ReadFileToString(file, &read));
  EXPECT_EQ(read, "x");
  EXPECT_TRUE(ReadFileToString(file, nullptr));

  EXPECT_FALSE(ReadFileToString(dir_.Append("missing"), &read));
  // |read| held "x" before the failed call, so this shows that the output is cleared even when the
  // file cannot be opened.
  EXPECT_EQ(read, "");
  // Opening a directory for reading succeeds; it is the read that fails.
  EXPECT_FALSE(ReadFileToString(dir_, &read));  // A directory.
  EXPECT_FALSE(WriteFile(dir_.Append("no/such/dir/f"), "x"));
  EXPECT_FALSE(GetFileSize(dir_.Append("missing"), &size));
}

TEST_F(FileUtilTest, ReadFileToStringCap) {
  const FilePath file = dir_.Append("capped");
  ASSERT_TRUE(WriteFile(file, "0123456789"));
  struct Case {
    // The reader asks for one byte more than the cap. With cap 10 it wants 11, gets 10 and
    // succeeds; with cap 9 it gets 10, cuts to 9 and returns false.
    size_t max_size;
    bool ok;
    const char* contents;
  } cases[] = {
      {100, true, "0123456789"}, {10, true, "0123456789"}, {9, false, "012345678"},
      {1, false, "0"},           {0, false, ""},
  };
  for (const Case& c : cases) {
    // Old contents must be replaced, not appended to, even for cap 0.
    std::string read = "junk";
    EXPECT_EQ(ReadFileToStringWithMaxSize(file, &read, c.max_size), c.ok) << c.max_size;
    EXPECT_EQ(read, c.contents) << c.max_size;
  }
  // An empty file fits any cap.
  const FilePath empty = dir_.Append("empty");
  ASSERT_TRUE(WriteFile(empty, ""));
  std::string read;
  EXPECT_TRUE(ReadFileToStringWithMaxSize(empty, &read, 0));
}

// Files that report size 0 (procfs) are still read to their end, and the cap still
// holds for them.
TEST_F(FileUtilTest, ReadsFilesWithoutReportedSize) {
  std::string status;
  ASSERT_TRUE(ReadFileToString(FilePath("/proc/self/status"), &status));
  EXPECT_NE(status.find("Name:"), std::string::npos);
  std::string capped;
  EXPECT_FALSE(ReadFileToStringWithMaxSize(FilePath("/proc/self/status"), &capped, 5));
  // The file is generated anew for each read, but its opening label "Name:" is the same five bytes
  // both times.
  EXPECT_EQ(capped, status.substr(0, 5));
}

TEST_F(FileUtilTest, CreateDirectoryMakesParentsWithMode) {
  const FilePath deep = dir_.Append("a/b/c");
  // A fixed umask makes the expected mode independent of the environment: 0022 clears no bit that
  // 0750 sets. It is restored right after the call because it applies to the whole process.
  const mode_t old_umask = umask(0022);
  ASSERT_TRUE(CreateDirectory(deep, 0750));
  umask(old_umask);
  EXPECT_TRUE(DirectoryExists(deep));
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat(dir_.Append(sub).value().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions. Parents must get the requested
    // mode as well as the last directory.
    EXPECT_EQ(st.st_mode & 0777, 0750u) << sub;
  }
  EXPECT_TRUE(CreateDirectory(deep, 0700));  // Already there.

  ASSERT_TRUE(WriteFile(dir_.Append("file"), "x"));
  EXPECT_FALSE(CreateDirectory(dir_.Append("file"), 0700));
  // The walk stops at "file", which exists but is no directory, before it reaches "sub".
  EXPECT_FALSE(CreateDirectory(dir_.Append("file/sub"), 0700));
  EXPECT_FALSE(DirectoryExists(dir_.Append("file")));
  EXPECT_TRUE(PathExists(dir_.Append("file")));
  EXPECT_FALSE(CreateDirectory(FilePath(), 0700));

  // Relative paths resolve against the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir_.value().c_str()), 0);
  EXPECT_TRUE(CreateDirectory(FilePath("rel/x"), 0700));
  // Go back before the check below, so that later tests do not run from a directory that TearDown
  // deletes. |dir_| is absolute and resolves from anywhere.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(DirectoryExists(dir_.Append("rel/x")));
}

TEST_F(FileUtilTest, PathIsWritable) {
  EXPECT_TRUE(PathIsWritable(dir_));
  EXPECT_FALSE(PathIsWritable(dir_.Append("missing")));
  if (geteuid() != 0) {  // root may write anywhere.
    // 0500 keeps read and search permission and takes away write.
    ASSERT_EQ(chmod(dir_.value().c_str(), 0500), 0);
    EXPECT_FALSE(PathIsWritable(dir_));
  }
}

TEST_F(FileUtilTest, DeleteFileAndRecursiveDelete) {
  const FilePath file = dir_.Append("f");
  ASSERT_TRUE(WriteFile(file, "x"));
  EXPECT_TRUE(DeleteFile(file));
  EXPECT_FALSE(PathExists(file));
  EXPECT_TRUE(DeleteFile(file));  // Already gone.
  // Missing parents count as deleted too, not just a missing last component.
  EXPECT_TRUE(DeleteFile(dir_.Append("no/such/thing")));

  const FilePath tree = dir_.Append("tree");
  ASSERT_TRUE(CreateDirectory(tree.Append("x/y"), 0700));
  ASSERT_TRUE(WriteFile(tree.Append("x/y/z"), "z"));
  ASSERT_TRUE(WriteFile(tree.Append("top"), "t"));
  EXPECT_FALSE(DeleteFile(tree));  // Not empty.
  EXPECT_TRUE(DirectoryExists(tree));

  // A link inside the tree is removed, never followed.
  const FilePath outside = dir_.Append("outside");
  ASSERT_TRUE(CreateDirectory(outside, 0700));
  ASSERT_TRUE(WriteFile(outside.Append("keep"), "k"));
  ASSERT_EQ(symlink(outside.value().c_str(), tree.Append("link").value().c_str()), 0);

  EXPECT_TRUE(DeletePathRecursively(tree));
  EXPECT_FALSE(PathExists(tree));
  EXPECT_TRUE(PathExists(outside.Append("keep")));
  EXPECT_TRUE(DeletePathRecursively(tree));  // Already gone.

  // A link given directly is removed itself, its target stays.
  const FilePath link = dir_.Append("link2");
  ASSERT_EQ(symlink(outside.value().c_str(), link.value().c_str()), 0);
  // The path is examined with lstat, so a link to a directory is not taken for a directory and
  // goes to the plain delete.
  EXPECT_TRUE(DeletePathRecursively(link));
  EXPECT_TRUE(PathExists(outside.Append("keep")));
  EXPECT_FALSE(DeletePathRecursively(FilePath()));
  // A plain file.
  EXPECT_TRUE(DeletePathRecursively(outside.Append("keep")));
  EXPECT_FALSE(PathExists(outside.Append("keep")));
}

TEST_F(FileUtilTest, MoveEnumerateAndLock) {
  ASSERT_TRUE(WriteFile(dir_.Append("log"), "a"));
  ASSERT_TRUE(WriteFile(dir_.Append("log.1"), "b"));
  ASSERT_TRUE(WriteFile(dir_.Append("log.x"), "c"));
  ASSERT_TRUE(WriteFile(dir_.Append("other.1"), "d"));
  ASSERT_TRUE(CreateDirectory(dir_.Append("log.5")));
  // Each entry tests one rule: "log" lacks the dot, "other.1" has the wrong prefix, "log.5" is a
  // directory, and "log.9" is a link, listed for what it is itself.
  ASSERT_EQ(symlink("log", dir_.Append("log.9").value().c_str()), 0);

  std::vector<FilePath> found = EnumerateFiles(dir_, "log.*");
  std::vector<std::string> names;
  for (const FilePath& f : found) names.push_back(f.BaseName().value());
  // Directory order is unspecified, so sort before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"log.1", "log.9", "log.x"}));
  EXPECT_TRUE(EnumerateFiles(dir_.Append("missing"), "*").empty());

  EXPECT_TRUE(Move(dir_.Append("log.1"), dir_.Append("log.2")));
  EXPECT_FALSE(PathExists(dir_.Append("log.1")));
  std::string moved;
  ASSERT_TRUE(ReadFileToString(dir_.Append("log.2"), &moved));
  EXPECT_EQ(moved, "b");
  EXPECT_FALSE(Move(dir_.Append("log.1"), dir_.Append("log.3")));

  // A write lock needs a descriptor open for writing; a read-only one would be refused.
  ScopedFD fd(open(dir_.Append("lock").value().c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(fd.is_valid());
  EXPECT_TRUE(LockFileExclusive(fd.get()));
  EXPECT_TRUE(LockFileExclusive(fd.get()));  // The owner may lock again.
  EXPECT_TRUE(UnlockFile(fd.get()));
  EXPECT_FALSE(LockFileExclusive(-1));
  EXPECT_FALSE(UnlockFile(-1));
}

TEST(ScopedFDTest, ClosesOnResetAndDestruction) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    ScopedFD read_end(fds[0]);
    ScopedFD write_end(fds[1]);
    EXPECT_TRUE(read_end.is_valid());
    ScopedFD moved(std::move(write_end));
    EXPECT_FALSE(write_end.is_valid());
    EXPECT_EQ(moved.get(), fds[1]);
    moved.reset();
    // F_GETFD serves as a probe: it fails on a closed descriptor and changes nothing on an open
    // one. Nothing is opened in between, so the number cannot have been reused.
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);  // Closed.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
  }
  // |read_end| was still open inside the block; its destructor closed it at the end.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);

  ASSERT_EQ(pipe(fds), 0);
  ScopedFD a(fds[0]);
  const int raw = a.release();
  EXPECT_FALSE(a.is_valid());
  EXPECT_NE(fcntl(raw, F_GETFD), -1);  // Released, not closed.
  // After release() the test owns the descriptor and must close it. |a| now holds -1, so its
  // destructor closes nothing.
  close(raw);
  close(fds[1]);
}

}  // namespace
}  // namespace base
