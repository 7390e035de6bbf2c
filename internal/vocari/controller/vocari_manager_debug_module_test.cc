// Runs with "libvocari_debug.so" on the loader's path (the working test module).
#include <dlfcn.h>

#include <memory>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "internal/vocari/controller/testing/manager_test_support.h"
#include "internal/vocari/controller/vocari_manager_entrypoint.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace {

using test::CountingBoolRecord;
using test::CountingRecord;
using test::RecordCounts;

std::unique_ptr<VocariManagerEntrypoint> BuildManager(vocari::PlatformApi* platform) {
  const UserConfig config = test::TestUserConfig();
  return std::make_unique<VocariManagerEntrypoint>(platform, test::TestLoggingManager(config),
                                                   nullptr, config);
}

TEST(VocariManagerDebugModuleTest, PresentModuleTurnsOnDebugFeatures) {
  base::test::ScopedLogCapture capture(/*also_print=*/false);
  test::TestManagerPlatform platform;
  std::unique_ptr<VocariManagerEntrypoint> manager = BuildManager(&platform);
  EXPECT_TRUE(capture.Contains("libvocari_debug found, enabling debug features"));
  EXPECT_TRUE(capture.Contains("Enabling PII logging"));
  EXPECT_FALSE(capture.Contains("libvocari_debug not found"));
  EXPECT_TRUE(vocari::IsPiiLoggingEnabled());
  EXPECT_EQ(manager->GetDebugHooks(), static_cast<VocariManagerDebugHooks*>(manager.get()));

  // The module answers two requests at once and keeps the handler.
  RecordCounts counts;
  manager->GetDebugHooks()->RegisterUriPath("/debug", CountingRecord<UriRequest*>(&counts), {7});
  RecordCounts fence;
  manager->PlayTts(1, CountingBoolRecord(&fence));
  fence.released.Wait();
  EXPECT_EQ(counts.runs, 2);
  EXPECT_EQ(counts.frees, 0);
  manager.reset();  // The facility goes with the manager, and the handler with it.
  EXPECT_EQ(counts.runs, 2);
  EXPECT_EQ(counts.frees, 1);
}

// An already loaded module is found again by its bare name, so these load the broken
// one first.
TEST(VocariManagerDebugModuleTest, BrokenModulesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TestManagerPlatform platform;
  EXPECT_DEATH(
      {
        dlopen(DEBUG_MODULE_NO_ENTRY_PATH, RTLD_NOW | RTLD_GLOBAL);
        BuildManager(&platform);
      },
      "Check failed: load_debug_library_func");
  EXPECT_DEATH(
      {
        dlopen(DEBUG_MODULE_NULL_FACILITY_PATH, RTLD_NOW | RTLD_GLOBAL);
        BuildManager(&platform);
      },
      "Check failed: debug_facility_");
}

}  // namespace
}  // namespace vocari_client
