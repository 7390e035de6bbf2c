// The exported factory end to end: a host written in C (testing_c_manager_host.c)
// and the C++ import side drive real managers, with the reference platform passed in
// or with platform modules built by this tree.
#include <stdlib.h>

#include <memory>
#include <string>

#include "contrib/internal/kiln/manager_cstructs.h"
#include "contrib/internal/kiln/platform_cstructs.h"
#include "contrib/internal/kiln/testing_c_manager_host.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/platform_api_impl.h"
#include "gtest/gtest.h"
#include "internal/logging/logging_manager.h"
#include "internal/vocari/controller/testing/manager_test_support.h"
#include "internal/vocari/controller/testing/platform_module_counters.h"
#include "internal/vocari/controller/testing/platform_module_test_support.h"
#include "internal/vocari/controller/vocari_manager_internal.h"

namespace vocari {
namespace {

constexpr char kConfig[] =
    R"({"device": {"model_id": "test-model"}, "internal": {"disable_log_files": true}})";

TEST(ManagerCStructsHostTest, CHostStartsAManagerOnTheReferencePlatform) {
  const std::string home = test::UseAlsaTestHome();
  PlatformApiImpl platform((home + "/manager_root").c_str());
  CManagerHostRecord record = {};
  // The platform struct passes to the library, which wraps it for the manager's life.
  EXPECT_EQ(CManagerHostDriveEntrypoint(nullptr, kConfig, MakePlatformApiCStruct(&platform, nullptr),
                                        /*start=*/1, &record),
            0);
  EXPECT_EQ(record.done_runs, 1);
  EXPECT_EQ(record.done_destroys, 1);
  EXPECT_EQ(record.listener_destroys, 2);
  EXPECT_EQ(vocari_client::LoggingManager::Get(), nullptr);
  // The caller's platform is still whole.
  EXPECT_NE(platform.GetFileProvider(), nullptr);
}

TEST(ManagerCStructsHostTest, CHostCreatesAManagerFromPlatformModules) {
  const vocari_client::test::ModuleDirectory dir;
  ASSERT_TRUE(dir.AddModule(PLATFORM_MODULE_FULL, "libvocari_platform.so"));
  setenv("VOCARI_OVERRIDE_LD_PATH", dir.path().c_str(), 1);
  PlatformModuleCounters counters = {};
  CManagerHostRecord record = {};
  EXPECT_EQ(CManagerHostDriveEntrypoint(&counters, kConfig, nullptr, /*start=*/0, &record), 0);
  unsetenv("VOCARI_OVERRIDE_LD_PATH");
  // The modules saw the host's context; the module platform ended with the manager.
  EXPECT_EQ(counters.providers_created, 6);
  EXPECT_EQ(counters.providers_destroyed, 6);
  EXPECT_EQ(record.listener_destroys, 2);
}

TEST(ManagerCStructsHostTest, ImportSideReachesTheManagerAndItsInternalInterface) {
  vocari_client::test::TestManagerPlatform platform;
  EntrypointWrapper entrypoint(NewLibvocariEntrypoint(nullptr));
  EXPECT_EQ(entrypoint.CreateVocariManager("", &platform), nullptr);
  std::unique_ptr<vocari_client::VocariManager> manager =
      entrypoint.CreateVocariManager(kConfig, &platform);
  ASSERT_TRUE(manager);
  EXPECT_NE(entrypoint.GetVocariManagerInternal(manager.get()), nullptr);
  EXPECT_EQ(entrypoint.GetVocariManagerInternal(nullptr), nullptr);
  EXPECT_NE(manager->GetDebugHooks(), nullptr);
  EXPECT_EQ(manager->GetDebugHooks(), manager->GetDebugHooks());
  EXPECT_EQ(manager->GetMediaManager(), nullptr);
  std::unique_ptr<PlatformEntrypoint> loader = entrypoint.CreatePlatformModuleLoader();
  EXPECT_TRUE(loader);
  manager.reset();
  EXPECT_EQ(vocari_client::LoggingManager::Get(), nullptr);
}

}  // namespace
}  // namespace vocari
