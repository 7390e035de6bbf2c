// The loader with no override: the test's environment puts a directory holding
// "libvocari_file.so" and "libvocari_platform.so" on LD_LIBRARY_PATH.
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "internal/vocari/config/config_string.h"
#include "internal/vocari/controller/platform_module_loader.h"
#include "internal/vocari/controller/testing/platform_module_counters.h"

namespace vocari_client {
namespace {

// The two literals join into one JSON text. Under "platform" it has an entry for the file provider
// alone.
constexpr char kConfig[] =
    R"({"device": {"model_id": "test-model"}, "internal": {"disable_log_files": true},)"
    R"( "platform": {"file": {"root_path": "/file/root"}}})";

// The file provider has a library of its own name and the other five fall back to the shared one,
// so both steps of the default search are exercised.
TEST(PlatformModuleLoaderDefaultSearchTest, OwnNameFirstThenThePlatformModule) {
  // Must come before the loader is built, since its constructor reads the variable.
  unsetenv("VOCARI_OVERRIDE_LD_PATH");
  PlatformModuleCounters counters = {};
  base::test::ScopedLogCapture capture(/*also_print=*/false);
  PlatformModuleLoader loader(&counters);
  // With an empty path the libraries are requested by bare name, which is why the expected lines
  // below show no directory.
  EXPECT_EQ(loader.ld_path(), "");
  std::unique_ptr<vocari::PlatformApi> platform = CreatePlatformFromModules(UserConfig(kConfig), &loader);
  ASSERT_TRUE(platform);
  std::vector<std::string> loaded;
  // Other INFO lines may be captured too; rfind at position 0 is a prefix test that keeps the load
  // lines.
  for (const std::string& message : capture.MessagesAt(base::LOG_INFO)) {
    if (message.rfind("Loaded ", 0) == 0) loaded.push_back(message);
  }
  EXPECT_EQ(loaded, (std::vector<std::string>{
                        "Loaded FileProvider from 'libvocari_file.so'",
                        "Loaded AuthProvider from 'libvocari_platform.so'",
                        "Loaded AudioInputProvider from 'libvocari_platform.so'",
                        "Loaded AudioOutputProvider from 'libvocari_platform.so'",
                        "Loaded NetworkProvider from 'libvocari_platform.so'",
                        "Loaded SystemProvider from 'libvocari_platform.so'"}));
  // Failures of the default search are quiet.
  EXPECT_TRUE(capture.MessagesAt(base::LOG_ERROR).empty());
  // The modules count into counters through the loader's context, so it has to outlive the
  // platform.
  platform.reset();
  EXPECT_EQ(counters.providers_destroyed, 6);
}

}  // namespace
}  // namespace vocari_client
