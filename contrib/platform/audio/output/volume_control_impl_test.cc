/*
 * Checks how VolumeControlImpl loads, stores and ducks volumes, using real files in a temporary
 * directory. The expectations rest on the defaults of 0.6 for system and 0.7 for alarm. Stream
 * volumes are compared apart from the stored ones, because MEDIA and ALARM follow a setter only
 * after a change of focus.
 */
#include "contrib/platform/audio/output/volume_control_impl.h"

#include <string>

#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/file_provider.h"
#include "gtest/gtest.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari {
namespace {

using Type = OutputStreamType;

class VolumeControlImplTest : public ::testing::Test {
 protected:
  VolumeControlImplTest() : platform_(dir_.path() + "/") {}

  FileProvider* files() { return platform_.GetFileProvider(); }

  void ExpectStreamVolumes(VolumeControlImpl* control, float media, float alarm, float tts) {
    EXPECT_FLOAT_EQ(control->GetStreamTypeVolume(Type::MEDIA), media);
    EXPECT_FLOAT_EQ(control->GetStreamTypeVolume(Type::ALARM), alarm);
    EXPECT_FLOAT_EQ(control->GetStreamTypeVolume(Type::TTS), tts);
  }

  speech::audio::test::ScopedTestDir dir_;
  test::TestPlatformApi platform_;
};

TEST_F(VolumeControlImplTest, StoredVolumesAndTheirDefaults) {
  struct Case {
    const char* content;  // Null: no file.
    float system;
  } const cases[] = {
      {nullptr, 0.6f}, {"", 0.6f},       {"1.5", 0.6f},     {"-0.1", 0.6f},
      {"0.25\n", 0.25f}, {"nan", 0.6f},  {"-nan", 0.6f},    {"inf", 0.6f},
      {"volume", 0.6f},  {"  0.5x", 0.5f}, {"1", 1.0f},     {"0", 0.0f},
      {"0.300000", 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    // A fresh directory for each case keeps an earlier case's files from hiding the "no file"
    // default.
    speech::audio::test::ScopedTestDir dir;
    test::TestPlatformApi platform(dir.path() + "/");
    if (c.content) {
      ASSERT_TRUE(platform.GetFileProvider()->WriteFile("vocari/volume/system", c.content));
      ASSERT_TRUE(platform.GetFileProvider()->WriteFile("vocari/volume/alarm", c.content));
    }
    VolumeControlImpl control(&platform);
    // A system value of 0.6 marks the cases that fall back to defaults, where alarm must be 0.7. A
    // case that stores a real 0.6 would therefore get the wrong alarm expectation.
    const float alarm = c.system == 0.6f ? 0.7f : c.system;
    EXPECT_FLOAT_EQ(control.GetSystemVolume(), c.system);
    EXPECT_FLOAT_EQ(control.GetAlarmVolume(), alarm);
    ExpectStreamVolumes(&control, c.system, alarm, c.system);
  }
}

TEST_F(VolumeControlImplTest, TtsFocusDucksMediaAndAlarmOnce) {
  VolumeControlImpl control(&platform_);
  control.SetAudioFocus(Type::TTS);
  // A tenth of 0.6 and of 0.7; TTS itself keeps the full system volume.
  ExpectStreamVolumes(&control, 0.06f, 0.07f, 0.6f);
  // The same focus again recomputes nothing, even after a volume change.
  control.SetSystemVolume(0.3f, 1);
  control.SetAudioFocus(Type::TTS);
  // MEDIA still holds a tenth of the old 0.6, while TTS already reads the new 0.3.
  ExpectStreamVolumes(&control, 0.06f, 0.07f, 0.3f);
  control.SetAudioFocus(Type::MEDIA);
  ExpectStreamVolumes(&control, 0.3f, 0.7f, 0.3f);
}

TEST_F(VolumeControlImplTest, AlarmFocusDucksOnlyMedia) {
  VolumeControlImpl control(&platform_);
  control.SetAudioFocus(Type::ALARM);
  ExpectStreamVolumes(&control, 0.06f, 0.7f, 0.6f);
  // A type outside the list restores both.
  control.SetAudioFocus(static_cast<Type>(7));
  ExpectStreamVolumes(&control, 0.6f, 0.7f, 0.6f);
  EXPECT_EQ(control.GetStreamTypeVolume(static_cast<Type>(7)), 0.0f);
}

TEST_F(VolumeControlImplTest, SetVolumeWritesItsFileAndStreamsFollowAtTheNextFocus) {
  VolumeControlImpl control(&platform_);
  control.SetSystemVolume(0.3f, 0);
  EXPECT_FLOAT_EQ(control.GetSystemVolume(), 0.3f);
  // The focus has not changed since construction, so MEDIA stays at 0.6 although the system volume
  // is 0.3.
  ExpectStreamVolumes(&control, 0.6f, 0.7f, 0.3f);
  EXPECT_EQ(files()->ReadFile("vocari/volume/system"), "0.300000");
  control.SetAlarmVolume(0.45f, 1);
  EXPECT_FLOAT_EQ(control.GetAlarmVolume(), 0.45f);
  EXPECT_FLOAT_EQ(control.GetStreamTypeVolume(Type::ALARM), 0.7f);
  EXPECT_EQ(files()->ReadFile("vocari/volume/alarm"), "0.450000");
  control.SetAudioFocus(Type::TTS);
  // The focus change picks up both new values: 0.3 and 0.45 become 0.03 and 0.045.
  ExpectStreamVolumes(&control, 0.03f, 0.045f, 0.3f);

  // A new control reads back what the last one stored.
  VolumeControlImpl reread(&platform_);
  // Both values survive the round trip through six-decimal text.
  EXPECT_FLOAT_EQ(reread.GetSystemVolume(), 0.3f);
  EXPECT_FLOAT_EQ(reread.GetAlarmVolume(), 0.45f);
}

TEST_F(VolumeControlImplTest, HasNoMute) {
  VolumeControlImpl control(&platform_);
  EXPECT_FALSE(control.IsSystemMuted());
  control.SetSystemMuted(true);
  EXPECT_FALSE(control.IsSystemMuted());
}

}  // namespace
}  // namespace vocari
