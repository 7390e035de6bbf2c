// The entry point's manager factory with real collaborators: the configuration
// reader, the process-wide logging manager, the manager facade on its thread and
// platform modules built by this tree.
#include "internal/vocari/controller/libvocari_entrypoint_impl.h"

#include <stdlib.h>

#include <memory>
#include <string>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "contrib/internal/kiln/platform_entrypoint.h"
#include "gtest/gtest.h"
#include "internal/logging/logging_manager.h"
#include "internal/vocari/controller/testing/manager_test_support.h"
#include "internal/vocari/controller/testing/platform_module_counters.h"
#include "internal/vocari/controller/testing/platform_module_test_support.h"
#include "internal/vocari/controller/platform_module_loader.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/controller/vocari_manager_entrypoint.h"
#include "internal/vocari/controller/vocari_manager_internal.h"

namespace vocari_client {
namespace {

using test::ModuleDirectory;

// Accepted by the configuration reader, so the tests using it get past parsing and succeed or fail
// at a later step of CreateVocariManager.
constexpr char kConfig[] =
    R"({"device": {"model_id": "test-model"}, "internal": {"disable_log_files": true}})";
// Compared with the logged line by equality, so it must match the text in CreateVocariManager
// character for character.
constexpr char kInvalid[] =
    "Check failed: parsed_config_str.is_valid(). The config string is not valid";

// A caller's platform that notes its end.
class OwnedByTestPlatform : public test::TestManagerPlatform {
 public:
  // The flag is written in the destructor, so |destroyed| must outlive this object.
  explicit OwnedByTestPlatform(bool* destroyed) : destroyed_(destroyed) {}
  ~OwnedByTestPlatform() override { *destroyed_ = true; }

 private:
  bool* const destroyed_;
};

class LibvocariEntrypointTest : public ::testing::Test {
 protected:
  // The environment belongs to the process: a path left set by one test would steer module loading
  // in the next. Doing it here also covers a test that an ASSERT ended early.
  void TearDown() override { unsetenv("VOCARI_OVERRIDE_LD_PATH"); }

  // First, so that the logging manager leaves the capture's handler in place.
  base::test::ScopedLogCapture capture_{/*also_print=*/false};
  // Declared before |entrypoint_|, which keeps its address as the context; members are destroyed
  // in reverse order, so the counters outlive the entry point.
  PlatformModuleCounters counters_ = {};
  LibvocariEntrypointImpl entrypoint_{&counters_};
};

TEST_F(LibvocariEntrypointTest, InvalidConfigurationsCreateNothing) {
  const struct {
    const char* text;
    // Null where the test does not pin the reader's wording.
    const char* reader_error;  // One of the reader's own lines.
  } cases[] = {
      {"", "Config JSON string is empty"},
      {"{not json", nullptr},
      {R"({"logging": {"max_size_kb": 1}})", nullptr},
  };
  test::TestManagerPlatform platform;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case must see its own lines only, or an error from the previous case could satisfy the
    // checks below.
    capture_.Clear();
    EXPECT_EQ(entrypoint_.CreateVocariManager(c.text, &platform), nullptr);
    const std::vector<std::string> errors = capture_.MessagesAt(base::LOG_ERROR);
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // logged.
    ASSERT_FALSE(errors.empty());
    // The reader logs its problems while parsing and the entry point adds its own line afterwards,
    // which is why the last error is the one compared.
    EXPECT_EQ(errors.back(), kInvalid);
    if (c.reader_error) {
      EXPECT_TRUE(capture_.Contains(c.reader_error));
    }
    // Parsing comes before the logging manager is made, so a rejected text must not occupy the
    // process-wide slot.
    EXPECT_EQ(LoggingManager::Get(), nullptr);
  }
}

TEST_F(LibvocariEntrypointTest, SecondManagerIsRefusedWhileTheFirstLives) {
  test::TestManagerPlatform platform;
  std::unique_ptr<VocariManager> first = entrypoint_.CreateVocariManager(kConfig, &platform);
  ASSERT_TRUE(first);
  const LoggingManager* const first_logging = LoggingManager::Get();
  ASSERT_NE(first_logging, nullptr);

  capture_.Clear();
  // A separate entry point shows that the limit holds for the process and not per entry point. The
  // refusal comes before any module loader is made, so the null context is never handed on.
  LibvocariEntrypointImpl other_entrypoint(nullptr);
  EXPECT_EQ(other_entrypoint.CreateVocariManager(kConfig, &platform), nullptr);
  // Comparing the whole list proves that the refusal logs exactly one error.
  EXPECT_EQ(capture_.MessagesAt(base::LOG_ERROR),
            std::vector<std::string>{"Multiple LoggingManagers may not exist in the same process"});
  // The first manager and its logging manager are untouched, and the process went on.
  EXPECT_EQ(LoggingManager::Get(), first_logging);
  // Only shows that the first manager still answers, and consistently; the id's value is not
  // pinned.
  EXPECT_EQ(first->GetDeviceId(), first->GetDeviceId());

  // The manager owns its logging manager, so destroying it frees the slot and the next creation
  // succeeds.
  first.reset();
  EXPECT_EQ(LoggingManager::Get(), nullptr);
  std::unique_ptr<VocariManager> again = entrypoint_.CreateVocariManager(kConfig, &platform);
  EXPECT_TRUE(again);
}

TEST_F(LibvocariEntrypointTest, CallersPlatformOutlivesItsManager) {
  // Declared outside the block so that it can still be read once the platform is gone.
  bool destroyed = false;
  {
    OwnedByTestPlatform platform(&destroyed);
    std::unique_ptr<VocariManager> manager = entrypoint_.CreateVocariManager(kConfig, &platform);
    ASSERT_TRUE(manager);
    manager.reset();
    EXPECT_FALSE(destroyed);
    EXPECT_NE(platform.GetFileProvider(), nullptr);
  }
  EXPECT_TRUE(destroyed);
}

TEST_F(LibvocariEntrypointTest, ModulePlatformIsBuiltWithTheContextAndEndsWithItsManager) {
  const ModuleDirectory dir;
  ASSERT_TRUE(dir.AddModule(PLATFORM_MODULE_FULL, "libvocari_platform.so"));
  setenv("VOCARI_OVERRIDE_LD_PATH", dir.path().c_str(), 1);

  // The null platform selects the branch that loads modules, from the directory set above.
  std::unique_ptr<VocariManager> manager = entrypoint_.CreateVocariManager(kConfig, nullptr);
  ASSERT_TRUE(manager);
  // The modules were reached with the entry point's context.
  EXPECT_EQ(counters_.providers_created, 6);
  // The loader is already gone when CreateVocariManager returns, so this also shows that providers
  // do not depend on it.
  EXPECT_EQ(counters_.providers_destroyed, 0);
  EXPECT_TRUE(capture_.Contains("Loaded SystemProvider from '" + dir.path() +
                                "/libvocari_platform.so'"));
  manager.reset();
  EXPECT_EQ(counters_.providers_destroyed, 6);
  EXPECT_EQ(counters_.entries_destroyed, counters_.entries_created);
}

TEST_F(LibvocariEntrypointTest, MissingProviderCreatesNoManagerAndLeavesNothingBehind) {
  const ModuleDirectory dir;
  ASSERT_TRUE(dir.AddModule(PLATFORM_MODULE_FILE_AUTH, "libvocari_platform.so"));
  setenv("VOCARI_OVERRIDE_LD_PATH", dir.path().c_str(), 1);

  EXPECT_EQ(entrypoint_.CreateVocariManager(kConfig, nullptr), nullptr);
  EXPECT_TRUE(capture_.Contains("Check failed: platform->audio_input_provider_"));
  // Two providers existed when the missing one ended the attempt; both must go with the abandoned
  // platform.
  EXPECT_EQ(counters_.providers_created, 2);
  EXPECT_EQ(counters_.providers_destroyed, 2);
  // The logging manager is made before the platform, so this failure has to release it again, or
  // every later attempt in the process would be refused.
  EXPECT_EQ(LoggingManager::Get(), nullptr);
}

TEST_F(LibvocariEntrypointTest, InternalInterfaceOfTheFacade) {
  EXPECT_EQ(entrypoint_.GetVocariManagerInternal(nullptr), nullptr);
  test::TestManagerPlatform platform;
  std::unique_ptr<VocariManager> manager = entrypoint_.CreateVocariManager(kConfig, &platform);
  ASSERT_TRUE(manager);
  VocariManagerInternal* internal = entrypoint_.GetVocariManagerInternal(manager.get());
  // Casts down to the facade first, as the implementation does: the two interfaces may sit at
  // different addresses within one object.
  EXPECT_EQ(internal, static_cast<VocariManagerInternal*>(
                          static_cast<VocariManagerEntrypoint*>(manager.get())));
}

TEST_F(LibvocariEntrypointTest, LoaderCarriesTheContext) {
  const ModuleDirectory dir;
  ASSERT_TRUE(dir.AddModule(PLATFORM_MODULE_FULL, "libvocari_platform.so"));
  setenv("VOCARI_OVERRIDE_LD_PATH", dir.path().c_str(), 1);
  std::unique_ptr<vocari::PlatformEntrypoint> loader = entrypoint_.CreatePlatformModuleLoader();
  ASSERT_TRUE(loader);
  EXPECT_TRUE(loader->CreateNetworkProvider("", nullptr));  // Made and deleted at once.
  // The count reaches |counters_| only through the context, and it is 1, not the 6 of a whole
  // platform, because the loader makes just the provider asked for.
  EXPECT_EQ(counters_.providers_created, 1);
  EXPECT_EQ(counters_.providers_destroyed, 1);
}

}  // namespace
}  // namespace vocari_client
