/*
 * Checks that default-constructed records start out empty or zero, except the recognition's event
 * value, which starts at 1.0, and that a copied media status keeps its own strings.
 */
#include <string>

#include "contrib/internal/kiln/media_status.h"
#include "contrib/internal/kiln/recognition_result.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

TEST(KilnRecordsTest, DefaultRecognitionResultIsEmptyWithValueOne) {
  RecognitionResult result;
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.stable_text, "");
  EXPECT_EQ(result.unstable_text, "");
  EXPECT_EQ(result.event_text, "");
  EXPECT_EQ(result.event_value, 1.0f);
}

TEST(KilnRecordsTest, DefaultMediaStatusIsZeroed) {
  MediaStatus status;
  EXPECT_EQ(status.state, 0);
  EXPECT_EQ(status.track_type, 0);
  EXPECT_EQ(status.position_ms, 0);
  // The joined string is empty only when all four parts are, so one comparison covers them.
  EXPECT_EQ(status.metadata.album + status.metadata.album_art + status.metadata.artist +
                status.metadata.title,
            "");
  EXPECT_EQ(status.metadata.duration_ms, 0);

  // Copies are independent of their source.
  status.metadata.title = "Song";
  MediaStatus copy = status;
  status.metadata.title.clear();
  EXPECT_EQ(copy.metadata.title, "Song");
}

}  // namespace
}  // namespace vocari
