/*
 * Checks the store against real files in a fresh temporary directory, with a platform that offers
 * nothing but the file provider. The tests give a FixedModule its contexts, save and restore
 * through the store, and also read or write the secure files directly, which pins down the stored
 * bytes and the keys. Log and stdout captures tell a refused record or write from a good one.
 */
#include "internal/vocari/action/module_persist_store.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "contrib/platform/platform_api.h"
#include "gtest/gtest.h"
#include "internal/vocari/action/action.h"
#include "shared/proto/scheduler_params.pb.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace {

using vocari::api::params::SchedulerParams;

// Its three characters are repeated over the payload, which is why SaveAndRestore indexes it with
// i % 3.
constexpr char kKey[] = "k3y";

// Enough for the store, which asks a platform for its file provider alone. |files| is borrowed.
class FilesOnlyPlatform : public vocari::PlatformApi {
 public:
  explicit FilesOnlyPlatform(vocari::FileProvider* files) : files_(files) {}
  vocari::AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  vocari::AuthProvider* GetAuthProvider() override { return nullptr; }
  vocari::FileProvider* GetFileProvider() override { return files_; }
  vocari::NetworkProvider* GetNetworkProvider() override { return nullptr; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  vocari::FileProvider* const files_;
};

// |contexts| is public so that a test can change what the next Save sees.
class FixedModule : public ActionModule {
 public:
  explicit FixedModule(std::string name) : name_(std::move(name)) {}
  std::vector<ModuleContext> GetModuleContexts() override { return contexts; }
  std::string GetName() override { return name_; }
  std::vector<ActionDescriptor> GetSupportedActions() override { return {}; }
  std::vector<ModuleContext> contexts;

 private:
  const std::string name_;
};

// Holds one delayed action, so that a restored message can be told from an empty one by its size
// and, through |id|, from another record.
SchedulerParams Params(const std::string& id) {
  SchedulerParams params;
  params.add_delayed_actions()->set_id(id);
  params.add_supported_types("alarm");
  return params;
}

class ModulePersistStoreTest : public testing::Test {
 protected:
  ModulePersistStoreTest() {
    // The key is process-wide and the fixture is built anew for each test, so it is set only when
    // no earlier test has done so.
    if (!vocari::ScrambledBlobKey::IsSet())
      vocari::ScrambledBlobKey::Set(kKey);
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir_template[] = "/tmp/module_persist_store_test.XXXXXX";
    EXPECT_TRUE(mkdtemp(dir_template));
    dir_ = dir_template;
    files_ = std::make_unique<vocari::FileProviderImpl>(Config(dir_));
    platform_ = std::make_unique<FilesOnlyPlatform>(files_.get());
    store_ = ModulePersistStore::Create(platform_.get());
  }
  ~ModulePersistStoreTest() override { std::filesystem::remove_all(dir_); }

  static std::string Config(const std::string& root) {
    return "{\"platform_config\":{\"root_path\":\"" + root + "\"}}";
  }
  void Give(FixedModule* module, const SchedulerParams& params) {
    module->contexts = {{"scheduler", params.GetTypeName(), params.SerializeAsString()}};
  }

  // Declared in order of use: platform_ borrows files_ and store_ borrows platform_, and
  // destruction runs the other way round.
  std::string dir_;
  std::unique_ptr<vocari::FileProviderImpl> files_;
  std::unique_ptr<FilesOnlyPlatform> platform_;
  std::unique_ptr<ModulePersistStore> store_;
};

TEST_F(ModulePersistStoreTest, SaveAndRestore) {
  FixedModule module("alarm");
  // No context: an empty value, which restores defaults.
  ASSERT_TRUE(store_->Save(&module));
  // An empty payload gets no envelope, not even the signature.
  EXPECT_EQ(files_->ReadSecureFile("vocari/module/alarm"), "");
  // Starts non-empty, so a size of 0 proves that Restore cleared it.
  SchedulerParams restored = Params("left over");
  EXPECT_TRUE(store_->Restore(&module, &restored));
  EXPECT_EQ(restored.delayed_actions_size(), 0);

  const SchedulerParams params = Params("a1");
  Give(&module, params);
  // Later contexts are not stored.
  module.contexts.push_back({"second", "x", "junk"});
  ASSERT_TRUE(store_->Save(&module));
  const std::string payload = params.SerializeAsString();
  // The explicit length keeps the eight NUL bytes; without it the string would end after the 12
  // letters. The payload follows, XORed with the repeated key: byte 4, for example, with kKey[1],
  // which is '3'.
  std::string expected("JKLMNOPQRSTU\0\0\0\0\0\0\0\0", 20);
  for (size_t i = 0; i < payload.size(); ++i)
    expected += static_cast<char>(payload[i] ^ kKey[i % 3]);
  EXPECT_EQ(files_->ReadSecureFile("vocari/module/alarm"), expected);
  ASSERT_TRUE(store_->Restore(&module, &restored));
  EXPECT_EQ(restored.SerializeAsString(), payload);
}

TEST_F(ModulePersistStoreTest, StoredForms) {
  FixedModule module("timer");
  const std::string payload = Params("t1").SerializeAsString();
  std::string version_one = vocari::WrapScrambledBlob(payload, kKey);
  // Byte 12 is the first one after the 12-letter signature.
  version_one[12] = 1;
  struct Case {
    const char* name;
    std::string stored;
    bool result;
    int delayed_actions;
    std::string stdout_text;
  } cases[] = {
      {"plain message", payload, true, 1, ""},
      {"version 1", version_one, false, 0, "Version 1 not supported.\n"},
      {"signature only", "JKLMNOPQRSTU", true, 0, ""},
      {"19 bytes", std::string("JKLMNOPQRSTU\0\0\0\0\xff\xff\xff", 19), true, 0, ""},
      {"garbage", "\x0a\xff\xff\xff", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written around Save, so the record reaches Restore exactly as listed: the 19-byte one, for
    // instance, is one byte short of the 20 that precede a wrapped payload.
    ASSERT_TRUE(files_->WriteSecureFile("vocari/module/timer", c.stored));
    SchedulerParams restored;
    base::test::ScopedLogCapture log(false);
    testing::internal::CaptureStdout();
    EXPECT_EQ(store_->Restore(&module, &restored), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdout_text);
    EXPECT_EQ(log.Contains("Restore failed: Unable to get proto from state."), !c.result);
    if (c.result) {
      EXPECT_EQ(restored.delayed_actions_size(), c.delayed_actions);
    }
  }
}

TEST_F(ModulePersistStoreTest, SchedulerFallsBackToItsOlderRecord) {
  const std::string old_state = Params("old").SerializeAsString();
  // Stored as a plain message, without the envelope; Restore accepts this form under either key.
  ASSERT_TRUE(files_->WriteSecureFile("vocari/scheduler/scheduler_params", old_state));
  FixedModule scheduler("scheduler");
  SchedulerParams restored;
  ASSERT_TRUE(store_->Restore(&scheduler, &restored));
  ASSERT_EQ(restored.delayed_actions_size(), 1);
  EXPECT_EQ(restored.delayed_actions(0).id(), "old");

  // Other modules never read it.
  FixedModule alarm("alarm");
  restored.Clear();
  ASSERT_TRUE(store_->Restore(&alarm, &restored));
  EXPECT_EQ(restored.delayed_actions_size(), 0);

  // A value under the module's own key wins.
  Give(&scheduler, Params("new"));
  // Both records exist after this, so reading "new" back shows which key is tried first.
  ASSERT_TRUE(store_->Save(&scheduler));
  restored.Clear();
  ASSERT_TRUE(store_->Restore(&scheduler, &restored));
  EXPECT_EQ(restored.delayed_actions(0).id(), "new");
}

TEST_F(ModulePersistStoreTest, RefusedWrite) {
  // The root is a regular file, so nothing can be created below it.
  const std::string file_root = dir_ + "/not_a_directory";
  // The temporary stream closes at the end of the statement, so the file exists before the
  // provider is used.
  std::ofstream(file_root) << "x";
  vocari::FileProviderImpl files(Config(file_root));
  FilesOnlyPlatform platform(&files);
  std::unique_ptr<ModulePersistStore> store = ModulePersistStore::Create(&platform);
  FixedModule module("alarm");
  Give(&module, Params("a"));
  base::test::ScopedLogCapture log(false);
  EXPECT_FALSE(store->Save(&module));
  // Compares the whole list, so a second warning would fail the test too.
  EXPECT_EQ(log.MessagesAt(base::LOG_WARNING), (std::vector<std::string>{"Failed to save state."}));
}

}  // namespace
}  // namespace vocari_client
