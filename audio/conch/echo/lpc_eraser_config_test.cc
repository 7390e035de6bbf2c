/*
 * Checks the numbers derived from an EchoCancellerConfig and the rules that accept or reject them.
 * The validity tests compare the captured log with the exact text expected, which pins down both
 * the wording and the order in which the rules are applied.
 */
#include "audio/conch/echo/lpc_eraser_config.h"

#include <cmath>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

TEST(LpcEraserConfigTest, DefaultsAndFrontEndValues) {
  EchoCancellerConfig defaults(1, 1);
  EXPECT_EQ(defaults.channel_mapping, EchoCancellerConfig::IDENTITY);
  EXPECT_EQ(EchoCancellerConfig(2, 1).channel_mapping, EchoCancellerConfig::SUM_DIFFERENCE);
  EXPECT_EQ(defaults.probe_channels_to_align, std::vector<int>{0});

  struct Case {
    int hop_factor;
    float update_rate_sec;
    int update_rate;
    int advance;
  } cases[] = {{2, 5.0f, 78, 1024}, {4, 0.5f, 16, 512}, {4, 1.5f, 47, 512}};
  // With 2048-sample frames at 16000 Hz, a frame lasts 0.128 seconds. Hop factor 4 then gives
  // 0.032 seconds between frames, so 0.5 seconds is 15.625 frames, rounded to 16, and 1.5 seconds
  // is 46.875, rounded to 47. The advance is 2048 divided by the hop factor.
  for (const Case& c : cases) {
    EchoCancellerConfig config(1, 1);
    config.hop_factor = c.hop_factor;
    config.update_rate_sec = c.update_rate_sec;
    LpcEraserConfig lpc = MakeLpcEraserConfig(config);
    EXPECT_EQ(lpc.update_rate, c.update_rate);
    EXPECT_TRUE(lpc.IsValid());
    StftConfig stft = MakeStftConfig(config, 16000, 0, 1, 1, 1.0f);
    EXPECT_EQ(stft.frame_size_samples, 2048);
    EXPECT_EQ(stft.fft_size_samples, 2048);
    EXPECT_EQ(stft.frame_advance_samples, c.advance);
  }
}

TEST(LpcEraserConfigTest, XcorrConfigs) {
  EchoCancellerConfig config(1, 1);
  config.use_moving_average = true;
  config.moving_average_memory_sec = 3;
  XcorrConfig moving = MakeXcorrConfig(config);
  EXPECT_EQ(moving.sliding_step_elements, 16);
  EXPECT_EQ(moving.sliding_window_elements, 48);
  EXPECT_TRUE(moving.IsValid());
  EXPECT_EQ(DescribeXcorrConfig(moving),
            "xcorr with moving-average, advance 16elements, memory 48.");
  // A memory of 0 seconds makes the window 0 elements while the step stays at 16. The second
  // expectation shows that the nested failure also invalidates the whole LPC configuration.
  config.moving_average_memory_sec = 0;
  EXPECT_FALSE(MakeXcorrConfig(config).IsValid());
  EXPECT_FALSE(MakeLpcEraserConfig(config).IsValid());

  XcorrConfig exponential = MakeXcorrConfig(EchoCancellerConfig(1, 1));
  EXPECT_EQ(DescribeXcorrConfig(exponential),
            "xcorr with exponentially weighted average, forgetting factor 0.950000");
}

TEST(LpcEraserConfigTest, ValidityMessagesInOrder) {
  // The messages are logged at verbose level 1, so without this the captures would stay empty. The
  // level is set to 0 at the end to keep later tests quiet.
  base::SetVlogLevel(1);
  // The initializers follow the field order: frame size, FFT size, advance, channels, scale,
  // window type, interleaving. Several cases break more than one rule on purpose. {4, 0, 8, 1,
  // ...} has both a bad advance and a zero FFT size, yet only the advance may be reported.
  struct Case {
    StftConfig config;
    const char* message;  // nullptr: valid.
  } cases[] = {
      {{0, 0, 0, 0, 1, 0, 0}, "frame size 0 is not valid, expecting a positive number."},
      {{4, 0, 0, 0, 1, 0, 0}, "frame advance 0 is not valid, expecting a positive number."},
      {{4, 0, 2, 0, 1, 0, 0}, "number of channels 0 is not valid, expecting a positive number."},
      {{4, 0, 8, 1, 1, 0, 0}, "Expecting frame advance 8 to be smaller than frame size 4"},
      {{4, 0, 2, 1, 1, 0, 0}, " FFT size 0 is not valid, expecting a positive value."},
      {{4, 3, 2, 1, 1, 0, 0}, "Expecting FFT size 3 to be greater or equal to frame size 4"},
      {{4, 4, 4, 1, 1, 0, 0}, nullptr},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the messages of earlier cases out of the comparison.
    base::test::ScopedLogCapture capture(false);
    EXPECT_EQ(c.config.IsValid(), c.message == nullptr);
    if (c.message) {
      EXPECT_EQ(capture.messages(), std::vector<std::string>{c.message});
    } else {
      EXPECT_TRUE(capture.messages().empty());
    }
  }

  // The fields are mode, step, window and forgetting factor. The first case has step and window
  // both 0 and expects the window message, which fixes the order; the second sets the window to 5
  // so that the step is reached.
  struct XcorrCase {
    XcorrConfig config;
    const char* message;
  } xcorr_cases[] = {
      {{true, 0, 0, 0}, "sliding_window_elements of XcorrConfig should be positive but it is 0"},
      {{true, 0, 5, 0}, "sliding_step_elements of XcorrConfig should be positive but it is 0"},
      {{false, 0, 0, 1.0f},
       "forgetting_factor of XcorrConfig should be in the range of (0, 1) but it is 1"},
      {{false, 0, 0, 0.5f}, nullptr},
  };
  for (const XcorrCase& c : xcorr_cases) {
    base::test::ScopedLogCapture capture(false);
    EXPECT_EQ(c.config.IsValid(), c.message == nullptr);
    if (c.message) {
      EXPECT_EQ(capture.messages(), std::vector<std::string>{c.message});
    }
  }
  base::SetVlogLevel(0);
}

// Each variant starts again from the valid configuration, so a rejection can come only from the
// one field changed. The threshold has to be set by hand because MakeLpcEraserConfig always makes
// it 0.
TEST(LpcEraserConfigTest, LpcValidity) {
  LpcEraserConfig config = MakeLpcEraserConfig(EchoCancellerConfig(1, 2));
  EXPECT_TRUE(config.IsValid());
  LpcEraserConfig bad = config;
  bad.order = 0;
  EXPECT_FALSE(bad.IsValid());
  bad = config;
  bad.regularization = -1;
  EXPECT_FALSE(bad.IsValid());
  bad = config;
  bad.reference_power_threshold = -0.5f;
  EXPECT_FALSE(bad.IsValid());
  bad = config;
  bad.update_rate = 0;
  EXPECT_FALSE(bad.IsValid());
}

}  // namespace
}  // namespace lumo_audio_conch
