/*
 * Checks the configuration record in two ways: a default-constructed one is compared field by
 * field with literal values, and a filled one is copied and then altered. The literals are spelled
 * out here, so changing a default in the header fails the first test until both places agree. The
 * second test covers copy construction and assignment together, since the record declares both
 * explicitly.
 */
#include "internal/sonderclient/sonder_client_config.h"

#include <limits>

#include <gtest/gtest.h>

namespace vocari {
namespace {

TEST(SonderClientConfigTest, Defaults) {
  const SonderClientConfig config;
  EXPECT_EQ(config.sample_rate_hz, 16000);
  EXPECT_EQ(config.num_channels, 1);
  EXPECT_FALSE(config.flac_encoding_enabled);
  EXPECT_EQ(config.audio_encoding_type, "FLAC");
  EXPECT_EQ(config.encoding_bitrate_kbps, 24);
  EXPECT_EQ(config.packet_duration_ms, 100);
  EXPECT_EQ(config.max_packet_bytes, -1);
  EXPECT_EQ(config.trigger_source, vocari_client::AsrTriggerSource::HOTWORD);
  EXPECT_EQ(config.trigger_kind, 2);
  EXPECT_TRUE(config.decode_and_drop_preamble_audio);
  EXPECT_EQ(config.preamble_time, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(config.preamble_time_extra, 0);
  EXPECT_EQ(config.recognizer_domain, 1);
  EXPECT_EQ(config.backend_type, 4);
  EXPECT_EQ(config.speaker_user_index, -1);
  EXPECT_EQ(config.confidence_user_index, -1);
  EXPECT_EQ(config.hotword_start_time_ms, std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(config.is_valid);
  EXPECT_EQ(config.request_trigger, 4);
  EXPECT_FLOAT_EQ(config.face_id_score, -1.0f);
  EXPECT_EQ(config.face_id_auth_index, -1);
  EXPECT_TRUE(config.requires_auth);
  EXPECT_FALSE(config.enrollment_fetch.enabled);
  EXPECT_EQ(config.enrollment_fetch.kind, 1);
  EXPECT_FALSE(config.hotword_detection.detected);
  EXPECT_TRUE(config.access_tokens.empty());
  EXPECT_FALSE(config.has_vocari_input);
  // A protobuf message with no field set has a size of zero bytes, so this one check covers the
  // whole payload.
  EXPECT_EQ(config.vocari_input.ByteSizeLong(), 0u);
}

TEST(SonderClientConfigTest, CopiesAreMemberWiseAndDeep) {
  SonderClientConfig original;
  original.is_valid = true;
  original.access_tokens = {"first", "second"};
  // The braces nest as record, map, then key and version, so they depend on model_versions being
  // declared before user_id.
  original.users.push_back({{{"model-a", 3}}, "user-1"});
  original.has_vocari_input = true;
  original.vocari_input.set_mic_reopen_requested(true);
  original.hotword_detection.model_text = "hey there";
  original.enrollment_fetch.first_names = {"Ada"};

  SonderClientConfig copy(original);
  SonderClientConfig assigned;
  assigned = original;
  // The original changes only after both copies exist. Storage shared with a copy would show up
  // below as "changed", version 9, a false flag or an empty text.
  original.access_tokens[0] = "changed";
  original.users[0].model_versions["model-a"] = 9;
  original.vocari_input.set_mic_reopen_requested(false);
  original.hotword_detection.model_text.clear();

  for (const SonderClientConfig* c : {&copy, &assigned}) {
    EXPECT_TRUE(c->is_valid);
    EXPECT_EQ(c->access_tokens, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(c->users[0].model_versions.at("model-a"), 3);
    EXPECT_EQ(c->users[0].user_id, "user-1");
    EXPECT_TRUE(c->vocari_input.mic_reopen_requested());
    EXPECT_EQ(c->hotword_detection.model_text, "hey there");
    EXPECT_EQ(c->enrollment_fetch.first_names, std::vector<std::string>{"Ada"});
  }
}

}  // namespace
}  // namespace vocari
