// The push storage and the push store over the platform's file provider in a
// temporary directory.
#include "internal/tidewire/relayon_file_storage.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "internal/relayon/relayon_store.h"
#include "internal/relayon/relayon_store.pb.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace tidewire {
namespace {

namespace fs = std::filesystem;

constexpr char kKey[] = "vocari/relayon_store";
// A stored file opens with these 12 bytes, followed by 8 bytes of version and then the payload.
// The expected sizes and offsets in the tests below come from that layout.
constexpr char kMagic[] = "JKLMNOPQRSTU";

class RelayonFileStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The key belongs to the whole process, so it is set only if no other suite in the same binary
    // has set it already.
    if (!vocari::ScrambledBlobKey::IsSet())
      vocari::ScrambledBlobKey::Set("push storage test key");
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "relayon_storage_XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string and
    // is copied to base_dir_ only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_dir_ = pattern;
    root_ = base_dir_ + "/root/";
    provider_ = std::make_unique<vocari::FileProviderImpl>(
        "{\"platform_config\":{\"root_path\":\"" + root_ + "\"}}");
    storage_ = std::make_unique<RelayonFileStorage>(provider_.get());
  }
  void TearDown() override {
    // The switch is process-wide and one test turns it off. Restoring it here also covers a test
    // that stopped early at a failed ASSERT.
    vocari::SetScrambledBlobWritesEnabled(true);
    // The storage was built on a raw pointer to the provider, so it goes first.
    storage_.reset();
    provider_.reset();
    fs::permissions(base_dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(base_dir_);
  }

  std::string FileBytes() {
    std::ifstream in(root_ + kKey, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool FileExists() { return fs::exists(root_ + kKey); }
  void PutFile(const std::string& bytes) {
    // The key contains a slash, and an ofstream does not create missing directories.
    fs::create_directories(fs::path(root_ + kKey).parent_path());
    std::ofstream(root_ + kKey, std::ios::binary) << bytes;
  }

  std::string base_dir_;
  std::string root_;
  std::unique_ptr<vocari::FileProviderImpl> provider_;
  std::unique_ptr<RelayonFileStorage> storage_;
};

TEST_F(RelayonFileStorageTest, WritesTheEnvelopeAndReadsItBack) {
  ASSERT_TRUE(storage_->Write(kKey, "abc"));
  const std::string bytes = FileBytes();
  // 12 bytes of magic + 8 of version + 3 of payload = 23.
  ASSERT_EQ(bytes.size(), 23u);
  EXPECT_EQ(bytes.substr(0, 12), kMagic);
  EXPECT_EQ(bytes.substr(12, 8), std::string(8, '\0'));
  // The payload keeps its length of 3 but must not be the clear text.
  EXPECT_NE(bytes.substr(20), "abc");
  EXPECT_EQ(fs::status(root_ + kKey).permissions() & fs::perms::all, fs::perms::owner_read |
                                                                         fs::perms::owner_write);
  std::string value;
  EXPECT_TRUE(storage_->Read(kKey, &value));
  EXPECT_EQ(value, "abc");

  // With the switch off the value is written as it is, and still read back.
  vocari::SetScrambledBlobWritesEnabled(false);
  ASSERT_TRUE(storage_->Write(kKey, "plain"));
  EXPECT_EQ(FileBytes(), "plain");
  EXPECT_TRUE(storage_->Read(kKey, &value));
  EXPECT_EQ(value, "plain");
}

TEST_F(RelayonFileStorageTest, EmptyValuesAndDeleteLeaveNoFile) {
  // Starts non-empty to show that a failed Read clears the output instead of leaving it alone.
  std::string value = "untouched";
  EXPECT_FALSE(storage_->Read(kKey, &value));  // Never written.
  EXPECT_EQ(value, "");
  ASSERT_TRUE(storage_->Write(kKey, "abc"));
  // Storing an empty value removes the file. It does not leave a bare 20-byte header behind.
  ASSERT_TRUE(storage_->Write(kKey, ""));
  EXPECT_FALSE(FileExists());
  EXPECT_FALSE(storage_->Read(kKey, &value));
  // The file is written again so that Delete has something to remove.
  ASSERT_TRUE(storage_->Write(kKey, "abc"));
  EXPECT_TRUE(storage_->Delete(kKey));
  EXPECT_FALSE(storage_->Read(kKey, &value));
}

// Without the magic the bytes are returned unchanged. With it, a file needs more than 12 + 8 = 20
// bytes to count as found: 19 bytes is a cut header, and exactly 20 is an empty payload, which
// reads as no value.
TEST_F(RelayonFileStorageTest, StoredFileCases) {
  struct Case {
    const char* what;
    std::string bytes;
    bool found;
    std::string value;
  } cases[] = {
      {"headerless and short", "abc", true, "abc"},
      {"headerless, not the magic", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", true,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"magic only", kMagic, false, ""},
      {"magic and part of the version", std::string(kMagic) + "\x01\x00", false, ""},
      {"19 bytes of header", std::string(kMagic) + std::string(7, '\0'), false, ""},
      {"empty payload", std::string(kMagic) + std::string(8, '\0'), false, ""},
  };
  for (const Case& c : cases) {
    PutFile(c.bytes);
    std::string value;
    EXPECT_EQ(storage_->Read(kKey, &value), c.found) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
  }

  // Another version: the line on standard output, the payload as it is.
  PutFile(std::string(kMagic) + std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8) + "xyz");
  // The notice goes to standard output, not to the log, so the capture encloses just this Read.
  // The version bytes are 01 and seven zeros and are expected to print as 1, so the lowest byte
  // comes first.
  testing::internal::CaptureStdout();
  std::string value;
  const bool found = storage_->Read(kKey, &value);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(found);
  EXPECT_EQ(value, "xyz");
  EXPECT_EQ(printed, "Version 1 not supported.\n");
}

TEST_F(RelayonFileStorageTest, StoreSurvivesARestart) {
  {
    // The inner scope destroys the first store before the file is read again.
    relayon::RelayonStore store(kKey, storage_.get());
    EXPECT_EQ(store.GetTaloraId(), 0u);
    // The token needs 40 bits, so cutting it to 32 bits anywhere on the way to disk and back would
    // show.
    ASSERT_TRUE(store.SetCheckinInfo(77, 0xABCDEF0123ULL));
    ASSERT_TRUE(store.AddRegistration("app.one", "sender-1", "token-1"));
    ASSERT_TRUE(store.AddRegistration("app.two", "", "token-2"));
  }
  // The stored secrets are not in the file in the clear.
  EXPECT_EQ(FileBytes().find("token-1"), std::string::npos);
  // A second storage object ensures that the values come from the file and not from anything the
  // first one holds.
  RelayonFileStorage another(provider_.get());
  relayon::RelayonStore store(kKey, &another);
  EXPECT_EQ(store.GetTaloraId(), 77u);
  EXPECT_EQ(store.GetSecurityToken(), 0xABCDEF0123ULL);
  EXPECT_EQ(store.GetToken("app.one"), "token-1");
  EXPECT_EQ(store.GetSenderId("app.one"), "sender-1");
  EXPECT_EQ(store.GetSenderId("app.two"), "");
}

TEST_F(RelayonFileStorageTest, DamagedStoreIsWipedAndTheFileEmptied) {
  relayon_proto::ClientStore content;
  content.mutable_checkin_info()->set_talora_id(5);
  content.mutable_checkin_info()->set_security_token(6);
  content.add_registration()->set_app_id("app");  // No token.
  // The registration lacks its token, so only the partial serializer writes such a message without
  // complaint.
  ASSERT_TRUE(storage_->Write(kKey, content.SerializePartialAsString()));
  // The capture must be in place before the store is built, because the constructor does the
  // loading and logs the failure.
  base::test::ScopedLogCapture log(false);
  {
    relayon::RelayonStore store(kKey, storage_.get());
    EXPECT_TRUE(log.Contains("Unable to parse stored data"));
    EXPECT_TRUE(log.Contains("RelayonStore initially empty"));
    EXPECT_EQ(store.GetTaloraId(), 0u);
    // Checked while the store is still alive, since its destructor writes the file again.
    EXPECT_FALSE(FileExists());
  }
  // The destructor's save writes the empty store: credentials of zero, which the
  // client treats as none.
  relayon::RelayonStore store(kKey, storage_.get());
  EXPECT_EQ(store.GetTaloraId(), 0u);
  EXPECT_EQ(store.GetToken("app"), "");

  // Garbage, truncated and oversized files get the same answer.
  const std::string files[] = {std::string(kMagic) + std::string(8, '\0') + "\xFF\xFF\xFF",
                               "\x0A\xFF\xFF\xFF\xFF\x0F", std::string(1 << 20, '\x0A')};
  // The first file has a whole header and three bytes of junk as payload. The second has no
  // header: tag 0x0A announces a field whose length FF FF FF FF 0F decodes to 4294967295, with
  // nothing after it. The third is 1 MiB of the byte 0x0A.
  for (const std::string& bytes : files) {
    // The store of the previous round saved itself when it was destroyed, so the file has to be
    // replaced before the next store loads.
    PutFile(bytes);
    relayon::RelayonStore damaged(kKey, storage_.get());
    EXPECT_EQ(damaged.GetTaloraId(), 0u);
    EXPECT_FALSE(FileExists());
  }
}

TEST_F(RelayonFileStorageTest, FailedWriteKeepsTheMemory) {
  relayon::RelayonStore store(kKey, storage_.get());
  // This first save succeeds and creates the file and its directory, which the next step then
  // blocks.
  ASSERT_TRUE(store.SetCheckinInfo(1, 2));
  if (geteuid() == 0) {
    // Permissions do not stop root: a directory in the file's place does.
    fs::remove(root_ + kKey);
    // The entry inside keeps the directory non-empty, so it cannot simply be replaced by a file.
    fs::create_directories(root_ + kKey + "/occupied");
  } else {
    // Read and search rights still let existing entries be reached, but no entry can be created,
    // renamed or removed.
    fs::permissions(root_ + "vocari", fs::perms::owner_read | fs::perms::owner_exec);
  }
  base::test::ScopedLogCapture log(false);
  EXPECT_FALSE(store.AddRegistration("app", "s", "t"));
  EXPECT_TRUE(log.Contains(std::string("Unable to write to ") + kKey));
  // The call returned false, yet the registration stays in memory next to the earlier check-in.
  EXPECT_EQ(store.GetToken("app"), "t");
  EXPECT_EQ(store.GetTaloraId(), 1u);
  if (geteuid() == 0)
    fs::remove_all(root_ + kKey);
  else
    fs::permissions(root_ + "vocari", fs::perms::owner_all);
  // Save writes the whole memory state, so the registration that failed to reach the disk gets
  // there without being added again.
  EXPECT_TRUE(store.Save());
  relayon::RelayonStore reread(kKey, storage_.get());
  EXPECT_EQ(reread.GetToken("app"), "t");
}

}  // namespace
}  // namespace tidewire
}  // namespace vocari_client
