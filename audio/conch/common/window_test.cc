/*
 * Checks a four-point window, whose cosines are 1, 0, -1 and 0, and the fatal checks on a zero
 * size and an empty vector.
 */
#include "audio/conch/common/window.h"

#include "gtest/gtest.h"

namespace lumo_audio_conch {
namespace {

TEST(WindowTest, PeriodicHann) {
  std::vector<float> w = MakePeriodicHannWindow(4);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_FLOAT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[1], 0.5f);
  EXPECT_FLOAT_EQ(w[2], 1.0f);
  EXPECT_FLOAT_EQ(w[3], 0.5f);
  EXPECT_DEATH(MakePeriodicHannWindow(0), "size > 0");
  std::vector<float> empty;
  EXPECT_DEATH(FillPeriodicHannWindow(&empty), "!window->empty\\(\\)");
}

}  // namespace
}  // namespace lumo_audio_conch
