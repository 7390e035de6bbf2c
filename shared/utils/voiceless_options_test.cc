/*
 * Checks what a default-built request record holds, and that a copy keeps the fields and a
 * callback that can be run from both records.
 */
#include "shared/utils/voiceless_options.h"

#include "base/bind.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

TEST(VoicelessOptionsTest, Defaults) {
  const VoicelessOptions options;
  EXPECT_TRUE(options.conversation_token.empty());
  EXPECT_TRUE(options.conversation_state.empty());
  EXPECT_FALSE(options.user_initiated);
  EXPECT_FALSE(options.force_guest_mode);
  EXPECT_TRUE(options.speaker.empty());
  EXPECT_FLOAT_EQ(options.speaker_score, -1.0f);
  EXPECT_EQ(options.mode, 0);
  EXPECT_TRUE(options.on_done.is_null());
  EXPECT_EQ(options.kind, 2);
}

TEST(VoicelessOptionsTest, CopyKeepsCallbackRunnableInBoth) {
  int runs = 0;
  VoicelessOptions original;
  original.user_initiated = true;
  original.conversation_token = "token";
  // The closure holds the bare address of runs, so both Run calls must happen while this local is
  // alive; original and copy then raise the same counter, which gives 2.
  original.on_done = base::BindRepeating([](int* count) { ++*count; }, &runs);

  VoicelessOptions copy = original;
  EXPECT_TRUE(copy.user_initiated);
  EXPECT_EQ(copy.conversation_token, "token");
  ASSERT_FALSE(original.on_done.is_null());
  ASSERT_FALSE(copy.on_done.is_null());
  original.on_done.Run();
  copy.on_done.Run();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vocari
