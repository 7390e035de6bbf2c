/*
 * Checks what a new playback request holds and what a move leaves on both sides. The move test
 * fills every field, constructs a second request from the first and assigns that to a third, so
 * one set of values passes through both kinds of move.
 */
#include "internal/vocari/audio_output/output_stream_types.h"

#include <string>
#include <utility>

#include "base/bind.h"
#include "gtest/gtest.h"

namespace vocari_client {
namespace {

TEST(OutputStreamOptionsTest, DefaultsOfTheTypeAndEncodingConstructor) {
  const OutputStreamOptions options(OutputStreamType::TTS, vocari::STREAM_OPUS_IN_OGG);
  EXPECT_EQ(options.type, OutputStreamType::TTS);
  EXPECT_EQ(options.format.encoding, vocari::STREAM_OPUS_IN_OGG);
  EXPECT_EQ(options.format.sample_rate, 0);
  EXPECT_EQ(options.format.num_channels, 0);
  EXPECT_FALSE(options.synchronous_playback);
  EXPECT_EQ(options.start_time_us, -1);
  // A serialized size of 0 shows that no field of the message is set, without naming each one.
  EXPECT_EQ(options.synchronous_playback_args.ByteSizeLong(), 0u);
  EXPECT_TRUE(options.clock_callback.is_null());
  EXPECT_TRUE(options.sync_result_callback.is_null());
}

TEST(OutputStreamOptionsTest, MoveCarriesTheCallbacksAndTheMessage) {
  OutputStreamOptions options(OutputStreamType::ALARM, vocari::STREAM_MP3);
  options.format = {vocari::STREAM_MP3, 44100, 2};
  options.synchronous_playback = true;
  options.start_time_us = 1234;
  options.synchronous_playback_args.set_playback_id("id-1");
  options.synchronous_playback_args.set_max_late_ms(250);
  options.clock_callback = base::BindRepeating([] { return int64_t{42}; });
  std::string result;
  options.sync_result_callback = base::BindOnce(
      [](std::string* out, const std::string& id, int delay, int status) {
        *out = id + "/" + std::to_string(delay) + "/" + std::to_string(status);
      },
      &result);

  OutputStreamOptions moved(std::move(options));
  EXPECT_EQ(moved.type, OutputStreamType::ALARM);
  EXPECT_EQ(moved.format.sample_rate, 44100);
  EXPECT_TRUE(moved.synchronous_playback);
  EXPECT_EQ(moved.start_time_us, 1234);
  EXPECT_EQ(moved.synchronous_playback_args.playback_id(), "id-1");
  EXPECT_EQ(moved.synchronous_playback_args.max_late_ms(), 250);
  EXPECT_FALSE(options.synchronous_playback_args.has_playback_id());  // Swapped out.
  EXPECT_TRUE(options.clock_callback.is_null());
  EXPECT_TRUE(options.sync_result_callback.is_null());
  EXPECT_EQ(moved.clock_callback.Run(), 42);

  OutputStreamOptions assigned(OutputStreamType::MEDIA, vocari::STREAM_PCM_S16);
  // Gives the target an id of its own, so the assignment has something to discard: "old" must
  // neither survive here nor turn up in |moved|, as it would after a swap without a clear.
  assigned.synchronous_playback_args.set_playback_id("old");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.synchronous_playback_args.playback_id(), "id-1");
  EXPECT_FALSE(moved.synchronous_playback_args.has_playback_id());
  // The callback has been through two moves by now; running it shows that its bound pointer to
  // |result| came along.
  std::move(assigned.sync_result_callback).Run("id-1", 7, 1);
  EXPECT_EQ(result, "id-1/7/1");
}

}  // namespace
}  // namespace vocari_client
