/*
 * Runs the settings against a real file in a temporary directory, with a mock task runner and a
 * test runtime that counts apply calls. A restart is played by creating a second settings object
 * over the same file. The cases cover an absent file, hand-built and malformed messages, a full
 * round trip, a write that fails and a save asked for on another thread. Two further groups check
 * the voice names and the build information, which need no fixture.
 */
#include "internal/vocari/config/vocari_server_settings.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/file_provider.h"
#include "internal/vocari/config/build_info.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "shared/proto/testing/schema_test_util.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

using vocari::schema_testing::DecodeRaw;
using vocari::schema_testing::DecodeRawResult;
using vocari::schema_testing::HexToBytes;
using vocari::schema_testing::LengthDelimitedField;
using vocari::schema_testing::SerializeDeterministic;
using vocari::schema_testing::VarintField;

constexpr char kNoSettingsLine[] = "No persisted settings found.  Using defaults.";

// Creating settings reads the file at once, so a test writes its bytes before calling Create().
// Saving through the fixture stands in for a save on the manager thread.
class VocariServerSettingsTest : public testing::Test {
 protected:
  VocariServerSettingsTest()
      : platform_(dir_.path() + "/"), runner_(base::MakeRefCounted<base::TestMockTimeTaskRunner>()) {
    // The provider has to be in place before Create(), whose constructor already reads through it.
    runtime_.SetFileProvider(&platform_);
  }

  std::unique_ptr<VocariServerSettings> Create() {
    return std::make_unique<VocariServerSettings>(&runtime_, runner_);
  }
  std::string FilePath() const { return dir_.path() + "/vocari/settings"; }
  std::string ReadFile() { return platform_.GetFileProvider()->ReadFile("vocari/settings"); }
  bool WriteFile(const std::string& bytes) {
    return platform_.GetFileProvider()->WriteFile("vocari/settings", bytes);
  }
  // Saves on the settings' runner.
  void Save(VocariServerSettings* settings) {
    // The context makes the runner count as the current sequence, so the save runs inline instead
    // of posting itself. RunUntilIdle() then drains whatever else was queued.
    base::TestMockTimeTaskRunner::ScopedContext context(runner_);
    settings->SaveAndApplyChanges();
    runner_->RunUntilIdle();
  }

  // Declared first because platform_ is initialised from its path; in reverse, the directory also
  // outlives the objects that use it.
  speech::audio::test::ScopedTestDir dir_;
  vocari::test::TestPlatformApi platform_;
  test::TestLibvocariRuntime runtime_;
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_;
};

TEST_F(VocariServerSettingsTest, NoFileMeansDefaults) {
  // The capture starts before Create() because the line is logged from the constructor.
  base::test::ScopedLogCapture log(false);
  std::unique_ptr<VocariServerSettings> settings = Create();
  EXPECT_EQ(log.CountContaining(kNoSettingsLine), 1);
  EXPECT_FALSE(settings->locale().has_value());
  EXPECT_EQ(settings->locale().value(), "");
  EXPECT_FALSE(settings->hotword_beep_enabled().has_value());
  EXPECT_FALSE(settings->voice_gender().has_value());
  EXPECT_EQ(settings->setting_7().value(), 0);
  EXPECT_EQ(settings->BuildDeviceConfig().SerializeAsString(), "");

  // Nothing present: the empty message removes the file, so the next load finds none.
  Save(settings.get());
  // The runtime is told to apply even though there was nothing to store.
  EXPECT_EQ(runtime_.settings_updates, 1);
  struct stat info;
  // ReadFile() gives an empty string for a missing file as well, so stat() is what shows that no
  // file was left behind.
  EXPECT_NE(stat(FilePath().c_str(), &info), 0);
}

TEST_F(VocariServerSettingsTest, VoiceOnlyFile) {
  // Field 2 as a varint with value 1 is the two bytes 10 01, a complete message with one field
  // present.
  ASSERT_TRUE(WriteFile(VarintField(2, 1)));
  std::unique_ptr<VocariServerSettings> settings = Create();
  EXPECT_EQ(GetVoiceName(settings->voice_gender().value()), "FEMALE");
  EXPECT_TRUE(settings->voice_gender().has_value());
  EXPECT_FALSE(settings->locale().has_value());
  EXPECT_FALSE(settings->hospitality_mode().has_value());

  // A voice outside the schema's enum stays out of the settings.
  ASSERT_TRUE(WriteFile(VarintField(2, 11)));
  // The enum ends at 10. Parsing 11 still succeeds, but the field reports as not present, so the
  // voice keeps its default.
  EXPECT_FALSE(Create()->voice_gender().has_value());
}

TEST_F(VocariServerSettingsTest, EverySettingSurvivesASaveAndLoad) {
  std::unique_ptr<VocariServerSettings> settings = Create();
  settings->hotword_beep_enabled().Set(true);
  // A given false differs from an untouched option, and the reload below checks that the flag
  // survives along with the value.
  settings->endpoint_beep_enabled().Set(false);
  settings->setting_7().Set(120000);
  settings->setting_8().Set(-5);
  settings->do_not_disturb_1().Set(true);
  settings->do_not_disturb_2().Set(true);
  settings->persistent_display_enabled().Set(true);
  settings->locale().Set("en-GB");
  settings->time_zone().Set("Europe/London");
  // 7 lies within the stored range but has no name of its own, so it reads back as "VOICE7".
  settings->voice_gender().Set(7);
  settings->hotword_preference().Set(true);
  settings->hospitality_mode().Set(true);
  VocariServerSettings::UserSettings users;
  users["user-1"].mutable_output_restrictions();
  // Indexing alone creates the entry, so this user has an empty value. The size check after the
  // reload proves that such an entry is kept.
  users["user-2"];
  settings->user_settings().Set(users);
  Save(settings.get());
  EXPECT_EQ(runtime_.settings_updates, 1);

  // Nested messages carry only their switch; field 20 is not written.
  const std::string bytes = ReadFile();
  // Decoding without the schema shows the field numbers actually on the wire, so a field that
  // should not be there cannot hide behind an accessor.
  DecodeRawResult raw = DecodeRaw(bytes);
  ASSERT_TRUE(raw.ok) << raw.error;
  EXPECT_NE(raw.text.find("11 {\n  1: 1\n}"), std::string::npos) << raw.text;
  EXPECT_NE(raw.text.find("18 {\n  1: 1\n}"), std::string::npos) << raw.text;
  EXPECT_EQ(raw.text.find("20:"), std::string::npos) << raw.text;

  std::unique_ptr<VocariServerSettings> reloaded = Create();
  EXPECT_TRUE(reloaded->hotword_beep_enabled().value());
  EXPECT_TRUE(reloaded->endpoint_beep_enabled().has_value());
  EXPECT_FALSE(reloaded->endpoint_beep_enabled().value());
  EXPECT_EQ(reloaded->setting_7().value(), 120000);
  EXPECT_EQ(reloaded->setting_8().value(), -5);
  EXPECT_TRUE(reloaded->do_not_disturb_1().value());
  EXPECT_TRUE(reloaded->do_not_disturb_2().value());
  // It was set to true before the save, yet the new object reports it as not given.
  EXPECT_FALSE(reloaded->persistent_display_enabled().has_value());
  EXPECT_EQ(reloaded->locale().value(), "en-GB");
  EXPECT_EQ(reloaded->time_zone().value(), "Europe/London");
  EXPECT_EQ(GetVoiceName(reloaded->voice_gender().value()), "VOICE7");
  EXPECT_TRUE(reloaded->hotword_preference().value());
  EXPECT_TRUE(reloaded->hospitality_mode().value());
  EXPECT_EQ(reloaded->user_settings().value().size(), 2u);
  VocariServerSettings::DeviceConfig saved;
  ASSERT_TRUE(saved.ParseFromString(bytes));
  // Map entries have no fixed order when serialized, so both sides use the deterministic form
  // before being compared.
  EXPECT_EQ(SerializeDeterministic(reloaded->BuildDeviceConfig()),
            SerializeDeterministic(saved));
}

TEST_F(VocariServerSettingsTest, StoredPersistentDisplayIsIgnoredAndMapKeptByteForByte) {
  // One map entry with key "u" and a value that holds an empty field 2: 72 07 0A 01 75 12 02 12
  // 00. With a single entry, map order cannot disturb the exact comparison at the end.
  const std::string entry =
      LengthDelimitedField(14, LengthDelimitedField(1, "u") +
                                   LengthDelimitedField(2, LengthDelimitedField(2, "")));
  // The appended field 20 is A0 01 01. It parses without error, is skipped by the load and is
  // missing from the file after the save.
  ASSERT_TRUE(WriteFile(entry + VarintField(20, 1)));
  std::unique_ptr<VocariServerSettings> settings = Create();
  EXPECT_FALSE(settings->persistent_display_enabled().has_value());
  Save(settings.get());
  EXPECT_EQ(ReadFile(), entry);
}

TEST_F(VocariServerSettingsTest, FailedWriteStillApplies) {
  std::unique_ptr<VocariServerSettings> settings = Create();
  // A given locale makes the save produce bytes to write; with nothing given the message would be
  // empty, which removes the file instead of writing one.
  settings->locale().Set("de-DE");
  // The settings directory's place is taken by a regular file.
  ASSERT_TRUE(platform_.GetFileProvider()->WriteFile("vocari", "not a directory"));
  base::test::ScopedLogCapture log(false);
  Save(settings.get());
  EXPECT_EQ(log.CountContaining("Could not write settings to file."), 1);
  EXPECT_EQ(runtime_.settings_updates, 1);
}

TEST_F(VocariServerSettingsTest, SaveFromAnotherThreadRunsOnTheSettingsRunner) {
  std::unique_ptr<VocariServerSettings> settings = Create();
  settings->locale().Set("fr-FR");
  // This thread is outside the runner's context, so the call posts itself and returns. Joining
  // first guarantees that the task is queued before the counts are checked.
  std::thread other([&] { settings->SaveAndApplyChanges(); });
  other.join();
  // Neither the write nor the apply call has happened yet, as the mock runner executes nothing
  // until told to.
  EXPECT_EQ(runtime_.settings_updates, 0);
  EXPECT_EQ(ReadFile(), "");
  {
    base::TestMockTimeTaskRunner::ScopedContext context(runner_);
    runner_->RunUntilIdle();
  }
  EXPECT_EQ(runtime_.settings_updates, 1);
  EXPECT_EQ(ReadFile(), LengthDelimitedField(1, "fr-FR"));

  // Dropped once the settings are gone.
  std::thread late([&] { settings->SaveAndApplyChanges(); });
  late.join();
  settings.reset();
  runner_->RunUntilIdle();
  EXPECT_EQ(runtime_.settings_updates, 1);
}

// Each case fails in the protobuf parser at a different point. In the first, 20 opens field 4 as a
// varint and FF promises another byte that never comes; in the second, field 1 claims 9 bytes and
// 2 follow.
TEST_F(VocariServerSettingsTest, MalformedFilesLeaveDefaultsAndTheFile) {
  const struct {
    const char* what;
    std::string bytes;
  } kFiles[] = {
      {"truncated varint", HexToBytes("20 FF")},
      {"length past the end", HexToBytes("0A 09 65 6E")},
      {"field 1 with the wrong wire type", VarintField(1, 3) + HexToBytes("0A")},
      {"random bytes", HexToBytes("FF 13 A7 00 9C 44 2E 81 FE")},
      {"map entry that fails", LengthDelimitedField(14, HexToBytes("0A 07 61"))},
  };
  for (const auto& c : kFiles) {
    ASSERT_TRUE(WriteFile(c.bytes)) << c.what;
    base::test::ScopedLogCapture log(false);
    std::unique_ptr<VocariServerSettings> settings = Create();
    EXPECT_EQ(log.CountContaining(kNoSettingsLine), 1) << c.what;
    EXPECT_FALSE(settings->locale().has_value()) << c.what;
    EXPECT_FALSE(settings->hotword_beep_enabled().has_value()) << c.what;
    // Loading never writes, so the unreadable bytes stay in place until a later save replaces
    // them.
    EXPECT_EQ(ReadFile(), c.bytes) << c.what;
  }
}

TEST(VocariServerSettingsFreeTest, VoiceNames) {
  const struct {
    int32_t voice;
    const char* name;
  } kCases[] = {{0, ""}, {1, "FEMALE"}, {2, "MALE"}, {7, "VOICE7"}, {12, "VOICE12"}};
  for (const auto& c : kCases)
    EXPECT_EQ(GetVoiceName(c.voice), c.name) << c.voice;
}

TEST_F(VocariServerSettingsTest, ExperimentFlagCopiesAreIndependent) {
  std::unique_ptr<VocariServerSettings> settings = Create();
  VocariServerSettings::ExperimentFlags flags;
  flags["a"].set_bool_value(true);
  settings->SetSettings(flags);
  VocariServerSettings::ExperimentFlags copy = settings->GetSettings();
  // The copy changes one flag's type and gains a second flag. The stored map must still hold one
  // entry with its bool, which fails if the getter's result shares storage with it.
  copy["a"].set_int64_value(5);
  copy["b"].set_string_value("x");
  EXPECT_EQ(settings->GetSettings().size(), 1u);
  EXPECT_TRUE(settings->GetSettings().at("a").bool_value());
}

// The expected strings are fixed, so changing the build number, variant or branch means changing
// them here too.
TEST(BuildInfoTest, ConstantsAndBanner) {
  EXPECT_STREQ(GetBuildNumber(), "190283");
  EXPECT_STREQ(GetBuildVariant(), "release");
  EXPECT_STREQ(GetBranchVersion(), "1.37");
  EXPECT_FALSE(IsDeveloperBuild());

  const std::string banner = GetBuildInfoBanner();
  // Searching backwards from position 0 can match nowhere but at the start, which makes this a
  // prefix test.
  EXPECT_EQ(banner.rfind("\n=== LIBVOCARI.SO BUILD INFO ===\n", 0), 0u);
  // The last 35 characters are 34 equals signs and the newline.
  EXPECT_EQ(banner.substr(banner.size() - 35), std::string(34, '=') + "\n");
  size_t at = 0;
  for (const char* line : {"  build time: ", "  bsid: 190283\n", "  build variant: release\n",
                           "  shared rev: ", "  internal rev: ", "  third_party rev: ",
                           "  contrib rev: "}) {
    // Each search starts just past the previous match, so the labels must appear in this order and
    // not merely somewhere in the banner.
    const size_t found = banner.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found + 1;
  }
  const std::string revision = GetSourceRevision();
  ASSERT_EQ(revision.size(), 10u);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(banner.find("  contrib rev: " + revision + "\n"), std::string::npos);
  EXPECT_EQ(std::string(GetBuildTime()).size(), 16u);
}

}  // namespace
}  // namespace vocari_client
