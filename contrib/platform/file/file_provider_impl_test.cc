/*
 * Runs the file provider against real files and checks the bytes, modes, log lines and leftovers
 * on disk. Tests on the fixture get a fresh temporary directory with the provider's root one level
 * below it, so that things outside the root can be checked after a wipe; the other tests build
 * what they need themselves. Several tests touch state of the whole process: the environment, the
 * umask, captured stderr and the turn of the general-error clip. They put it back or work from
 * wherever it stands. The wipe with an irremovable entry runs in a forked child, which can give up
 * its user id without affecting later tests.
 */
#include "contrib/platform/file/file_provider_impl.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "contrib/core/file_utils.h"
#include "contrib/platform/file/builtin_clips.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

namespace fs = std::filesystem;

// The root is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string ConfigWithRoot(const std::string& root) {
  return "{\"platform_config\":{\"root_path\":\"" + root + "\"}}";
}

// The explicit size keeps zero bytes, which binary audio contains; |index| must be below
// kBuiltinClipCount.
std::string ClipBytes(int index) {
  return std::string(reinterpret_cast<const char*>(kBuiltinClips[index].data),
                     kBuiltinClips[index].size);
}

// Which built-in clip |bytes| is; -1 for none.
int ClipIndexOf(const std::string& bytes) {
  // The lowest matching index wins, so tests that compare indices also rely on the clips differing
  // from each other.
  for (int i = 0; i < kBuiltinClipCount; ++i) {
    if (bytes == ClipBytes(i)) return i;
  }
  return -1;
}

class FileProviderImplTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path() / "file_provider_XXXXXX";
    // mkdtemp() overwrites the X characters in place, hence the mutable string; the finished name
    // is copied only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_dir_ = tmpl;
    // The root is only named here, not created: the first write has to make it along with any
    // parent directories.
    root_ = base_dir_ + "/store/";
    provider_ = std::make_unique<FileProviderImpl>(ConfigWithRoot(root_));
  }
  void TearDown() override {
    provider_.reset();
    fs::remove_all(base_dir_);
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so a stray special bit would also fail a comparison.
    return st.st_mode & 07777;
  }

  std::string base_dir_;  // Holds the root and anything "outside" it.
  std::string root_;
  std::unique_ptr<FileProviderImpl> provider_;
};

TEST(FileProviderRootTest, RootFromConfiguration) {
  const std::string config_dir = core::GetConfigDirectory();
  // A "root_path" of the wrong type, such as the number 7, counts as absent and gives the default,
  // just like an empty text or a missing member.
  struct Case {
    std::string config;
    std::string expected_root;
  } cases[] = {
      {ConfigWithRoot("/data/vocari/"), "/data/vocari/"},
      {ConfigWithRoot("/data/vocari"), "/data/vocari/"},  // The final "/" is added.
      {"", config_dir + "/"},
      {"{\"platform_config\":{}}", config_dir + "/"},
      {"{\"platform_config\":{\"root_path\":7}}", config_dir + "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileProviderImpl(c.config).root_path(), c.expected_root) << c.config;
  }
}

// Without a root path, HOME or XDG_CONFIG_HOME, state lands in the /tmp fallback,
// which many systems wipe at boot: the start says where.
TEST(FileProviderRootTest, FallbackRootIsNamedInAWarning) {
  const char* names[] = {"HOME", "XDG_CONFIG_HOME"};
  std::string saved[2];
  // Tells a variable that was unset from one that was set but empty, so that restoring does not
  // create a variable that was not there.
  bool had[2];
  for (int i = 0; i < 2; ++i) {
    const char* value = getenv(names[i]);
    had[i] = value != nullptr;
    if (value) saved[i] = value;
  }
  const struct {
    const char* name;
    bool unset_both;
    std::string config;
    bool warned;
  } cases[] = {
      {"fallback", true, "", true},
      {"own root", true, ConfigWithRoot("/data/vocari/"), false},
      {"home", false, "", false},
  };
  for (const auto& c : cases) {
    if (c.unset_both) {
      unsetenv("HOME");
      unsetenv("XDG_CONFIG_HOME");
    }
    // Asked for after the variables are cleared and before they come back, so it is the same
    // directory the provider's constructor sees.
    const std::string fallback = core::GetConfigDirectory();
    testing::internal::CaptureStderr();
    { FileProviderImpl provider(c.config); }
    const std::string err = testing::internal::GetCapturedStderr();
    // The variables are restored before any check, because GTEST_SKIP() returns from the test at
    // once, and because the "home" case needs the original environment.
    for (int i = 0; i < 2; ++i) {
      if (had[i]) setenv(names[i], saved[i].c_str(), 1);
    }
    if (c.unset_both && fallback.empty()) {
      GTEST_SKIP() << "the /tmp fallback here is not a private directory of this user";
    }
    // One comparison serves both outcomes: the text must be present when |warned| is true and
    // absent when it is false.
    EXPECT_EQ(err.find("] No root path, HOME or XDG_CONFIG_HOME: stored state (the device id, "
                       "alarms, timers) lives under \"" + fallback + "/\"") != std::string::npos,
              c.warned)
        << c.name << ": " << err;
  }
}

TEST_F(FileProviderImplTest, RelativePathJoinsTheRoot) {
  ASSERT_TRUE(provider_->WriteFile("vocari/volume/system", "0.5"));
  EXPECT_EQ(core::ReadFileToString(root_ + "vocari/volume/system", false), "0.5");
  EXPECT_EQ(provider_->ReadFile("vocari/volume/system"), "0.5");
  EXPECT_EQ(provider_->ReadFile("vocari/missing"), "");
  // Reading does not trim.
  ASSERT_TRUE(provider_->WriteFile("padded", " x\n"));
  EXPECT_EQ(provider_->ReadFile("padded"), " x\n");
}

TEST_F(FileProviderImplTest, SecureFileRoundTripAndFormat) {
  // One byte longer than the 63-character key, so the last byte shows the wrap: index 63 % 63 = 0
  // uses the first key character again.
  const std::string content(64, 'A');
  ASSERT_TRUE(provider_->WriteSecureFile("vocari/auth_provider_impl/keys", content));
  EXPECT_EQ(provider_->ReadSecureFile("vocari/auth_provider_impl/keys"), content);

  const std::string raw = provider_->ReadFile("vocari/auth_provider_impl/keys");
  ASSERT_EQ(raw.size(), 64u);
  const std::string key = FileProviderImpl::kDefaultSecureFileKey;
  for (size_t i = 0; i < 63; ++i) {
    EXPECT_EQ(raw[i], static_cast<char>('A' ^ key[i])) << i;
  }
  EXPECT_EQ(raw[63], static_cast<char>('A' ^ key[0]));  // The key starts over.

  // A provider with another key reads other bytes, and its own back.
  const std::string other_key(63, '*');
  FileProviderImpl other(ConfigWithRoot(root_), other_key);
  EXPECT_NE(other.ReadSecureFile("vocari/auth_provider_impl/keys"), content);
  // The length is given because the text holds a zero byte: 7 characters, the zero, then 6 more
  // make 14. Without it the string would end after "secret ".
  const std::string with_nul("secret \0 bytes", 14);
  ASSERT_TRUE(other.WriteSecureFile("other", with_nul));
  EXPECT_EQ(other.ReadSecureFile("other"), with_nul);
}

TEST_F(FileProviderImplTest, FilesArePrivateUnderPermissiveUmask) {
  // With this mask, a file created with the common mode 0666 would come out as 0644, readable by
  // everyone. The 0600 and 0700 below therefore have to come from the provider and not from the
  // umask.
  const mode_t old_umask = umask(022);
  ASSERT_TRUE(provider_->WriteFile("vocari/settings", "s"));
  ASSERT_TRUE(provider_->WriteSecureFile("vocari/keys", "k"));
  EXPECT_EQ(ModeOf(root_ + "vocari/settings"), 0600u);
  EXPECT_EQ(ModeOf(root_ + "vocari/keys"), 0600u);
  EXPECT_EQ(ModeOf(root_ + "vocari"), 0700u);

  // Replacing a world-readable file leaves a private one.
  const std::string old_file = root_ + "vocari/old";
  std::ofstream(old_file) << "old";
  chmod(old_file.c_str(), 0644);
  ASSERT_TRUE(provider_->WriteFile("vocari/old", "new"));
  EXPECT_EQ(ModeOf(old_file), 0600u);
  umask(old_umask);
}

TEST_F(FileProviderImplTest, UnknownResourceLeavesOutputUntouched) {
  for (int id : {999, 2001, 0, -1}) {
    std::string out = "unchanged";
    EXPECT_FALSE(provider_->GetResource(id, &out)) << id;
    EXPECT_EQ(out, "unchanged") << id;
  }
}

TEST_F(FileProviderImplTest, EachResourceHasItsClip) {
  // The general error is left out because its clip changes with every request; the cycle test
  // covers it.
  struct Case {
    int id;
    int clip;
  } cases[] = {
      {FileProvider::kWifiNeedsSetupError, kClipWifiNeedsSetup},
      {FileProvider::kWifiNotConnectedError, kClipWifiNotConnected},
      {FileProvider::kWifiCannotConnectError, kClipWifiCannotConnect},
      {FileProvider::kNetworkCannotReachServerError, kClipNetworkCannotReachServer},
      {FileProvider::kNetworkConnectingError, kClipNetworkConnecting},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(provider_->GetResource(c.id, &out)) << c.id;
    EXPECT_EQ(ClipIndexOf(out), c.clip) << c.id;
  }
}

TEST_F(FileProviderImplTest, GeneralErrorCyclesThroughItsThreeClips) {
  // The turn is process-wide, so another test may have moved it: check the cycle
  // from wherever it stands.
  std::vector<int> got;
  // Four requests show a full cycle and the step back to its beginning. If the first clip has
  // offset 1, the offsets are 1, 2, 0, 1, and the second provider's request below gets (1 + 4) % 3
  // = 2.
  for (int i = 0; i < 4; ++i) {
    std::string out;
    ASSERT_TRUE(provider_->GetResource(FileProvider::kGeneralError, &out));
    got.push_back(ClipIndexOf(out));
  }
  const int start = got[0] - kClipGeneralError1;
  ASSERT_GE(start, 0);
  ASSERT_LT(start, 3);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i], kClipGeneralError1 + (start + i) % 3) << i;
  }
  // A second provider shares the turn.
  FileProviderImpl other(ConfigWithRoot(root_));
  std::string out;
  ASSERT_TRUE(other.GetResource(FileProvider::kGeneralError, &out));
  EXPECT_EQ(ClipIndexOf(out), kClipGeneralError1 + (start + 4) % 3);
}

// Each successful compare-and-swap moves the turn by exactly one, so 3 * 300 = 900 requests make
// 300 full cycles. Each clip is then handed out 300 times wherever the turn started and however
// the threads interleave; a lost or doubled step would upset the counts.
TEST_F(FileProviderImplTest, ConcurrentGeneralErrorRequestsShareTheTurnFairly) {
  constexpr int kThreads = 3;
  constexpr int kRequestsEach = 300;
  // Sized before the threads start, and each thread touches only its own map, so no lock is
  // needed; the maps are added up after the joins.
  std::vector<std::map<int, int>> counts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsEach; ++i) {
        std::string out;
        provider_->GetResource(FileProvider::kGeneralError, &out);
        ++counts[t][ClipIndexOf(out)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::map<int, int> total;
  for (const auto& per_thread : counts) {
    for (const auto& [clip, n] : per_thread) total[clip] += n;
  }
  // Comparing the whole map also catches an unrecognised clip, which would appear under the key
  // -1.
  EXPECT_EQ(total, (std::map<int, int>{{kClipGeneralError1, 300},
                                       {kClipGeneralError2, 300},
                                       {kClipGeneralError3, 300}}));
}

TEST(BuiltinClipsTest, EveryClipIsMonoOpusInOggAndDecodes) {
  std::string tmpl = fs::temp_directory_path() / "clips_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  for (int i = 0; i < kBuiltinClipCount; ++i) {
    SCOPED_TRACE(i);
    const std::string clip = ClipBytes(i);
    // First Ogg page: "OggS", version 0, beginning of stream; its first packet is
    // the Opus identification header.
    ASSERT_GE(clip.size(), 27u);
    EXPECT_EQ(clip.substr(0, 4), "OggS");
    EXPECT_EQ(clip[4], 0);
    EXPECT_EQ(clip[5] & 0x02, 0x02);
    // Byte 26 of an Ogg page header counts the entries of the segment table that follows the 27
    // fixed bytes. With one entry, the packet starts at byte 28.
    const size_t segments = static_cast<unsigned char>(clip[26]);
    const size_t packet = 27 + segments;
    ASSERT_GE(clip.size(), packet + 19);
    EXPECT_EQ(clip.substr(packet, 8), "OpusHead");
    // The channel count follows the 8-byte signature and one version byte.
    EXPECT_EQ(clip[packet + 9], 1) << "channel count";

    const std::string in = tmpl + "/clip.opus";
    const std::string out = tmpl + "/clip.wav";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the decoder opens it.
    std::ofstream(in, std::ios::binary) << clip;
    const std::string command = "opusdec --quiet '" + in + "' '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // A plain WAV header takes 44 bytes, so a larger file means that samples were decoded.
    EXPECT_GT(fs::file_size(out), 44u);
    // Without this, a leftover file could satisfy the size check of the next clip.
    fs::remove(out);
  }
  fs::remove_all(tmpl);
}

TEST_F(FileProviderImplTest, DeleteAllDataRemovesTreeButNotLinkTargets) {
  ASSERT_TRUE(provider_->WriteFile("vocari/volume/system", "0.5"));
  ASSERT_TRUE(provider_->WriteFile("vocari/resources/pack/data", "d"));
  ASSERT_TRUE(provider_->WriteFile("top", "t"));
  // Made directly, since the provider creates directories only on the way to a file; the wipe must
  // remove empty ones too.
  fs::create_directories(root_ + "empty/dir");

  // Outside the root: a file and a directory that links inside point to.
  const std::string outside_file = base_dir_ + "/outside_file";
  const std::string outside_dir = base_dir_ + "/outside_dir";
  std::ofstream(outside_file) << "keep";
  fs::create_directories(outside_dir);
  std::ofstream(outside_dir + "/inner") << "keep too";
  fs::create_symlink(outside_file, root_ + "vocari/link_to_file");
  fs::create_directory_symlink(outside_dir, root_ + "vocari/link_to_dir");

  testing::internal::CaptureStderr();
  provider_->DeleteAllData();
  // DeleteAllData() returns nothing, so a silent stderr is the sign that no entry was left.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
  EXPECT_EQ(core::ReadFileToString(outside_file, false), "keep");
  EXPECT_EQ(core::ReadFileToString(outside_dir + "/inner", false), "keep too");

  // Writing again recreates the directories.
  ASSERT_TRUE(provider_->WriteFile("vocari/volume/system", "0.7"));
  EXPECT_EQ(provider_->ReadFile("vocari/volume/system"), "0.7");
}

TEST_F(FileProviderImplTest, DeleteAllDataReportsAMissingRoot) {
  // The guard lets this root through because stat() fails on it and so cannot match "/". The walk
  // then fails at its start, and the 2 in the expected line is ENOENT.
  FileProviderImpl missing(ConfigWithRoot(base_dir_ + "/never_made/"));
  testing::internal::CaptureStderr();
  missing.DeleteAllData();
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::MatchesRegex(
                  "\\[ERROR:file_provider_impl\\.cc\\([0-9]+\\)\\] Unable to clean "
                  "Vocari data! 2\n"));
}

// The walk itself is never run on "/": the guard is tested on its own.
TEST(DeletableDataRootTest, RefusesEmptyAndFileSystemRoot) {
  std::string tmpl = fs::temp_directory_path() / "guard_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  fs::create_directory_symlink("/", dir + "/link_to_root");
  // Roots made only of slashes are refused by their text, relative ones by their first character.
  // Spellings such as "/tmp/../" or the link are refused because stat() finds the same device and
  // inode as for "/".
  struct Case {
    std::string root;
    bool deletable;
  } cases[] = {
      {"", false},
      {"/", false},
      {"//", false},
      {"///", false},
      {"/./", false},
      {"/.", false},
      {"/tmp/../", false},
      {dir + "/link_to_root/", false},
      {dir + "/link_to_root/tmp/../", false},
      {"/data/", true},
      {"/tmp/orvane-vocari-library/", true},
      {"/tmp/", true},
      {dir + "/", true},
      {"relative/", false},
      {"./", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDeletableDataRoot(c.root), c.deletable) << '"' << c.root << '"';
  }
  // The link goes first: fs::remove() deletes the link and not its target, and removes a directory
  // only when it is empty.
  fs::remove(dir + "/link_to_root");
  fs::remove(dir);
}

// One entry that cannot go (a directory whose files an unprivileged user may not
// unlink) does not keep the rest: the walk goes on and reports what was left.
TEST_F(FileProviderImplTest, WipeGoesOnPastWhatItCannotRemove) {
  ASSERT_TRUE(provider_->WriteFile("a/first", "1"));
  ASSERT_TRUE(provider_->WriteFile("locked/kept", "k"));
  ASSERT_TRUE(provider_->WriteFile("z/last", "2"));
  // Unlinking needs write permission on the containing directory, so taking it from "locked" is
  // what keeps "kept" in place.
  ASSERT_EQ(chmod((root_ + "locked").c_str(), 0555), 0);
  // mkdtemp() makes the directory with mode 0700. When the test runs as root, the child's other
  // user could not even reach the tree without this, nor empty the remaining directories without
  // the wider modes below.
  ASSERT_EQ(chmod(base_dir_.c_str(), 0755), 0);
  for (const char* dir : {"a", "z"}) chmod((root_ + dir).c_str(), 0777);
  for (const char* file : {"a/first", "z/last"}) chmod((root_ + file).c_str(), 0666);
  chmod(root_.c_str(), 0777);

  // The user id is given up only in the child, and the result comes back as its exit code. _exit()
  // skips the fixture's cleanup there, which would otherwise delete the tree the parent still has
  // to inspect.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An unprivileged user, whom the read-only directory stops (root would not be).
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(3);
    testing::internal::CaptureStderr();
    const bool wiped = DeleteDataTree(root_);
    const std::string log = testing::internal::GetCapturedStderr();
    // The file in the read-only directory, that directory, and the root.
    _exit(wiped ? 1 : log.find("Unable to clean Vocari data! 13 (3 entries left)") !=
                              std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported success, 2: no ERROR line, 3: setresuid";
  EXPECT_FALSE(fs::exists(root_ + "a"));
  EXPECT_FALSE(fs::exists(root_ + "z"));
  EXPECT_EQ(core::ReadFileToString(root_ + "locked/kept", false), "k");
  // Gives the owner write permission again so that TearDown() can remove the tree.
  chmod((root_ + "locked").c_str(), 0700);
}

TEST(FileProviderGuardTest, RefusedRootLogsAndRemovesNothing) {
  // An empty configured root is the one refused root a test can build safely; the
  // guard keeps the walk away from the working directory it would otherwise mean.
  FileProviderImpl provider(ConfigWithRoot(""));
  // This has to stop the test before the wipe: if the empty value gave the default root instead,
  // the next call would delete the user's real configuration directory.
  ASSERT_EQ(provider.root_path(), "");
  testing::internal::CaptureStderr();
  provider.DeleteAllData();
  // "Refusing" tells the guard's message from that of a walk that started and failed.
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("] Unable to clean Vocari data! Refusing"));
}

}  // namespace
}  // namespace vocari
