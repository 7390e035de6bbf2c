// The loader against real shared objects: test modules built by this tree (written in
// C against the C header alone), copied by each case into its own directories.
#include "internal/vocari/controller/platform_module_loader.h"

#include <stdlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "internal/vocari/config/config_string.h"
#include "internal/vocari/controller/testing/platform_module_counters.h"
#include "internal/vocari/controller/testing/platform_module_test_support.h"

namespace vocari_client {
namespace {

// One JSON text in two pieces. The root_path value is looked for later in the configuration that
// the file provider received.
constexpr char kConfig[] =
    R"({"device": {"model_id": "test-model"}, "internal": {"disable_log_files": true},)"
    R"( "platform": {"file": {"root_path": "/file/root"}}})";

using test::ModuleDirectory;

constexpr char kPlatform[] = "libvocari_platform.so";
constexpr char kAudioInput[] = "libvocari_audio_input.so";

// The paths are macros defined outside the source text. An unknown kind gives an empty path;
// "truncated", "short" and "random" are handled by the caller before it gets here.
std::string ModulePath(const std::string& kind) {
  if (kind == "full") return PLATFORM_MODULE_FULL;
  if (kind == "audio_input") return PLATFORM_MODULE_AUDIO_INPUT;
  if (kind == "file_auth") return PLATFORM_MODULE_FILE_AUTH;
  if (kind == "no_entry") return PLATFORM_MODULE_NO_ENTRY;
  if (kind == "null_entry") return PLATFORM_MODULE_NULL_ENTRY;
  return "";
}

// Replaces "{0}" and "{1}" with the directories.
std::string Fill(std::string text, const ModuleDirectory dirs[2]) {
  for (int i = 0; i < 2; ++i) {
    const std::string key = "{" + std::to_string(i) + "}";
    // Searches from the start after each replacement, so a directory path must not itself contain
    // the key or the loop would not end. With directories /x and /y, "{0}:{1}" becomes "/x:/y".
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
      text.replace(at, key.size(), dirs[i].path());
  }
  return text;
}

// The six "Loaded" lines of one module file.
std::vector<std::string> AllFrom(const std::string& path) {
  std::vector<std::string> lines;
  // Same order as the creation calls in CreatePlatformFromModules. The tests rely on it when they
  // replace element 2, the audio input line.
  for (const char* kind : {"FileProvider", "AuthProvider", "AudioInputProvider",
                           "AudioOutputProvider", "NetworkProvider", "SystemProvider"}) {
    lines.push_back(std::string("Loaded ") + kind + " from '" + path + "'");
  }
  return lines;
}

// A bad shared module is tried anew for each of the six providers, so its error line is expected
// six times.
std::vector<std::string> Times(int count, const std::string& line) {
  return std::vector<std::string>(static_cast<size_t>(count), line);
}

// |directory| is an index into the two directories made for a layout, so it must be 0 or 1; |name|
// is the file name the copy gets there.
struct PlacedFile {
  int directory;
  std::string name;
  std::string module;  // A module kind, or "truncated" / "random" bytes.
};

// One row of the table test, filled by position, so the field order must match the rows. The
// expected lines may hold the same placeholders as the override path.
struct Layout {
  const char* description;
  std::vector<PlacedFile> files;
  std::string override_path;  // With "{0}", "{1}" for the directories.
  bool builds_platform;
  std::vector<std::string> loaded;      // Every "Loaded …" line, in order.
  std::vector<std::string> errors;      // Every ERROR line, in order.
  int providers;                        // Providers the modules created.
};

class PlatformModuleLoaderTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT leaves the test early, so the variable does not leak into the
  // next test.
  void TearDown() override { unsetenv("VOCARI_OVERRIDE_LD_PATH"); }
};

// Each row gets two fresh directories, fills them, points the variable at them and builds a
// platform. The log lines, the providers and the counters are then compared with the row. Rows
// that expect no module, or errors alone from the first directory, also depend on the default
// search finding no module that changes the result.
TEST_F(PlatformModuleLoaderTest, LayoutsAndTheModulesTheyServe) {
  const std::string full_platform = "{1}/" + std::string(kPlatform);
  const std::vector<std::string> from_full = AllFrom(full_platform);
  const std::string refused =
      "Check failed: lib_path.IsAbsolute(). Dynamic loading paths must be absolute: "
      "'relative/dir/";
  std::vector<std::string> relative_errors;
  // Each provider tries its own name and then the shared one in the relative directory, which
  // gives 6 * 2 = 12 refusals in this order.
  for (const char* name : {"file", "auth", "audio_input", "audio_output", "network", "system"}) {
    relative_errors.push_back(refused + "libvocari_" + name + ".so'");
    relative_errors.push_back(refused + "libvocari_platform.so'");
  }
  std::vector<std::string> with_own_audio_input = AllFrom("{0}/" + std::string(kPlatform));
  with_own_audio_input[2] = "Loaded AudioInputProvider from '{0}/" + std::string(kAudioInput) + "'";
  std::vector<std::string> split_over_two = from_full;
  // The audio input module sits in the first directory and the shared one in the second, so one
  // line names {0} and the other five {1}.
  split_over_two[2] = "Loaded AudioInputProvider from '{0}/" + std::string(kAudioInput) + "'";

  // In the "file_auth" row the first module serves file and auth but gives no audio input
  // provider. Creation stops there although {1} holds a full module: two load lines, one error,
  // two providers. With no module at all, the very first create call fails, so there is a single
  // error for the file provider and the other kinds are not tried.
  const Layout layouts[] = {
      {"the platform module alone serves all six",
       {{0, kPlatform, "full"}}, "{0}", true, AllFrom("{0}/" + std::string(kPlatform)), {}, 6},
      {"a provider's own module wins in its directory",
       {{0, kPlatform, "full"}, {0, kAudioInput, "audio_input"}}, "{0}", true,
       with_own_audio_input, {}, 6},
      {"blanks and empty pieces dropped, directories in order",
       {{0, kAudioInput, "audio_input"}, {1, kPlatform, "full"}}, " {0} : : {1} ", true,
       split_over_two, {}, 6},
      {"a relative directory is refused for every file, the search goes on",
       {{1, kPlatform, "full"}}, "relative/dir:{1}", true, from_full, relative_errors, 6},
      {"a module without the entry function is skipped",
       {{0, kPlatform, "no_entry"}, {1, kPlatform, "full"}}, "{0}:{1}", true, from_full,
       Times(6, "NewLibvocariPlatformEntrypoint is not provided by '{0}/libvocari_platform.so'"),
       6},
      {"a module whose entry returns null is skipped",
       {{0, kPlatform, "null_entry"}, {1, kPlatform, "full"}}, "{0}:{1}", true, from_full,
       Times(6, "NewLibvocariPlatformEntrypoint returned null in '{0}/libvocari_platform.so'"),
       6},
      {"a module cut after its headers is refused before it is mapped",
       {{0, kPlatform, "truncated"}, {1, kPlatform, "full"}}, "{0}:{1}", true, from_full,
       Times(6, "Check failed: lib_handle. Error loading 'libvocari_platform.so': "), 6},
      {"a module cut inside its headers is rejected by the dynamic loader",
       {{0, kPlatform, "short"}, {1, kPlatform, "full"}}, "{0}:{1}", true, from_full,
       Times(6, "Check failed: lib_handle. Error loading 'libvocari_platform.so': "), 6},
      {"random bytes are no shared object",
       {{0, kPlatform, "random"}, {1, kPlatform, "full"}}, "{0}:{1}", true, from_full,
       Times(6, "Check failed: lib_handle. Error loading 'libvocari_platform.so': "), 6},
      {"the first module found is the only one asked",
       {{0, kPlatform, "file_auth"}, {1, kPlatform, "full"}}, "{0}:{1}", false,
       {"Loaded FileProvider from '{0}/libvocari_platform.so'",
        "Loaded AuthProvider from '{0}/libvocari_platform.so'"},
       {"Check failed: platform->audio_input_provider_"}, 2},
      {"no module anywhere", {}, "{0}", false, {}, {"Check failed: platform->file_provider_"},
       0},
  };

  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.description);
    // Made anew for each row, so files placed for one layout can't be found by the next.
    const ModuleDirectory dirs[2];
    for (const PlacedFile& file : layout.files) {
      const ModuleDirectory& dir = dirs[file.directory];
      if (file.module == "truncated") {
        // The first 4096 bytes are meant to keep the program headers but lose segment data, the
        // case that SegmentsWithinFile refuses.
        ASSERT_TRUE(dir.AddFile(file.name, ModuleDirectory::Head(ModulePath("full"), 4096)));
      } else if (file.module == "short") {
        // 40 bytes is less than an ELF header (52 or 64 bytes), so the segment check can't read it
        // and leaves the refusal to the dynamic loader.
        ASSERT_TRUE(dir.AddFile(file.name, ModuleDirectory::Head(ModulePath("full"), 40)));
      } else if (file.module == "random") {
        // The fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937 random(7);
        std::string bytes(4096, '\0');
        for (char& byte : bytes) byte = static_cast<char>(random());
        ASSERT_TRUE(dir.AddFile(file.name, bytes));
      } else {
        ASSERT_TRUE(dir.AddModule(ModulePath(file.module), file.name));
      }
    }
    const std::string override_path = Fill(layout.override_path, dirs);
    // Set before the loader is built, because later changes to the variable have no effect on it.
    setenv("VOCARI_OVERRIDE_LD_PATH", override_path.c_str(), 1);

    // Reaches the modules as the loader's context. It is declared before the loader and the
    // platform so that it is still there when the providers are destroyed.
    PlatformModuleCounters counters = {};
    base::test::ScopedLogCapture capture(/*also_print=*/false);
    PlatformModuleLoader loader(&counters);
    // ld_path() keeps the raw text, blanks and empty pieces included; trimming happens in the
    // search.
    EXPECT_EQ(loader.ld_path(), override_path);
    std::unique_ptr<vocari::PlatformApi> platform =
        CreatePlatformFromModules(UserConfig(kConfig), &loader);
    EXPECT_EQ(platform != nullptr, layout.builds_platform);

    std::vector<std::string> loaded;
    for (const std::string& message : capture.MessagesAt(base::LOG_INFO)) {
      if (message.rfind("Loaded ", 0) == 0) loaded.push_back(message);
    }
    std::vector<std::string> expected_loaded;
    for (const std::string& line : layout.loaded) expected_loaded.push_back(Fill(line, dirs));
    EXPECT_EQ(loaded, expected_loaded);

    // Loader texts of the dynamic loader are not pinned: only the line's start.
    const std::vector<std::string> errors = capture.MessagesAt(base::LOG_ERROR);
    // Has to be an ASSERT: the loop below indexes the expected errors by the number of captured
    // ones.
    ASSERT_EQ(errors.size(), layout.errors.size()) << (errors.empty() ? "" : errors[0]);
    for (size_t i = 0; i < errors.size(); ++i) {
      const std::string expected = Fill(layout.errors[i], dirs);
      // Cuts the message to the expected length, which makes this a prefix comparison; a shorter
      // message simply compares unequal.
      EXPECT_EQ(errors[i].substr(0, expected.size()), expected) << i;
    }

    if (layout.builds_platform) {
      ASSERT_TRUE(platform);
      EXPECT_TRUE(platform->GetFileProvider());
      EXPECT_TRUE(platform->GetAuthProvider());
      EXPECT_TRUE(platform->GetAudioInputProvider());
      EXPECT_TRUE(platform->GetAudioOutputProvider());
      EXPECT_TRUE(platform->GetNetworkProvider());
      EXPECT_TRUE(platform->GetSystemProvider());
      // The auth provider was made with the file provider already in the platform.
      EXPECT_EQ(counters.auth_saw_file_provider, 1);
      // Its entry of the configuration's platform section.
      EXPECT_NE(std::string(counters.file_config).find("/file/root"), std::string::npos)
          << counters.file_config;
      // The entries that made the providers are gone by now, so zero shows that the providers
      // outlive them.
      EXPECT_EQ(counters.providers_destroyed, 0);
    }
    // Does nothing when the build failed: the partly built platform was already deleted inside
    // CreatePlatformFromModules, so the counts below must balance in that case too.
    platform.reset();
    EXPECT_EQ(counters.providers_created, layout.providers);
    EXPECT_EQ(counters.providers_destroyed, counters.providers_created);
    // Each create operation had an entry of its own, destroyed right after it.
    EXPECT_EQ(counters.entries_destroyed, counters.entries_created);
  }
}

// A directory without modules is not an error for the loader itself: the outcome is null and one
// INFO line. The ERROR line comes from CreatePlatformFromModules, which is not used here. The null
// context and platform are acceptable since no module is reached.
TEST_F(PlatformModuleLoaderTest, NothingFoundNamesTheProviderAndThePath) {
  const ModuleDirectory empty;
  setenv("VOCARI_OVERRIDE_LD_PATH", empty.path().c_str(), 1);
  base::test::ScopedLogCapture capture(/*also_print=*/false);
  PlatformModuleLoader loader(nullptr);
  EXPECT_EQ(loader.CreateNetworkProvider("", nullptr), nullptr);
  EXPECT_TRUE(capture.Contains("Unable to load platform entrypoint for 'network' in '" +
                               empty.path() + "' or default search path."));
  EXPECT_TRUE(capture.MessagesAt(base::LOG_ERROR).empty());
}

// The directories need not exist, because building a loader just copies the variable and loads
// nothing. The last check builds a new loader to show that an unset variable gives an empty path.
TEST_F(PlatformModuleLoaderTest, OverridePathIsReadOnceAtConstruction) {
  setenv("VOCARI_OVERRIDE_LD_PATH", "/first", 1);
  PlatformModuleLoader loader(nullptr);
  setenv("VOCARI_OVERRIDE_LD_PATH", "/second", 1);
  EXPECT_EQ(loader.ld_path(), "/first");
  unsetenv("VOCARI_OVERRIDE_LD_PATH");
  EXPECT_EQ(PlatformModuleLoader(nullptr).ld_path(), "");
}

// Uses one full module for all six, so that a single set of counters records the whole sequence.
TEST_F(PlatformModuleLoaderTest, LoadedPlatformDeletesSystemFirstAndAuthLast) {
  const ModuleDirectory dir;
  ASSERT_TRUE(dir.AddModule(ModulePath("full"), kPlatform));
  setenv("VOCARI_OVERRIDE_LD_PATH", dir.path().c_str(), 1);
  PlatformModuleCounters counters = {};
  PlatformModuleLoader loader(&counters);
  std::unique_ptr<vocari::PlatformApi> platform = CreatePlatformFromModules(UserConfig(kConfig), &loader);
  ASSERT_TRUE(platform);
  platform.reset();
  // One letter for each deleted provider: system, network, file, audio output, audio input, auth.
  // This is not creation reversed, which would put file last, after auth; a change to the resets
  // in the destructor shows up here.
  EXPECT_STREQ(counters.destroyed_kinds, "snfoia");
}

}  // namespace
}  // namespace vocari_client
