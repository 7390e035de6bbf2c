/*
 * Checks header building mainly through the filled request: a test sets a few config fields, runs
 * the builder and reads the resulting extensions back. ValidConfig supplies the common baseline
 * and Build the usual route onto an empty request, while tests about a caller's own payload run
 * the builder on a request that already holds something. One test pins the complete header of a
 * default config byte for byte, and the others change single fields and look at what moves.
 * Presence matters as much as value, because an unset field and one set to its default differ on
 * the wire. Tests that look at log lines open the capture before building.
 */
#include "internal/sonderclient/header_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/client_user_context.pb.h"
#include "internal/sonderclient/proto/device_info.pb.h"
#include "internal/sonderclient/proto/face_id.pb.h"
#include "internal/sonderclient/proto/heartbeat.pb.h"
#include "internal/sonderclient/proto/logging_info.pb.h"
#include "internal/sonderclient/proto/recognizer.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/speaker_id.pb.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/proto/vocari_api.pb.h"
#include "internal/sonderclient/proto/vocari_device_info.pb.h"
#include "internal/sonderclient/proto/wicket.pb.h"
#include "shared/utils/log_helpers.h"

namespace vocari {
namespace {

namespace sonder = speech::sonder;
using sonder::SonderRequest;

// LongformSonderClient aborts on a config whose is_valid is false, so the baseline sets it. The
// other fields keep the defaults of SonderClientConfig, which lets a test show the effect of just
// the fields it changes.
SonderClientConfig ValidConfig() {
  SonderClientConfig config;
  config.is_valid = true;
  return config;
}

// Starts from an empty request, so whatever a test finds in the result was put there by the
// builder. Access tokens stay enabled through the constructor's default argument. The request is
// returned by value, so a caller that reads an extension straight from the temporary has to copy
// it.
SonderRequest Build(const SonderClientConfig& config, bool has_preamble = false) {
  SonderRequest request;
  HeaderBuilder(config, has_preamble).Build(&request);
  return request;
}

// Rebuilds by hand the header expected from a default config and compares the serialized bytes. A
// field added to the builder's unconditional output makes this test fail until it is added here
// too.
TEST(HeaderBuilderTest, EmptyConfigurationGivesTheBaseHeader) {
  const SonderClientConfig config = ValidConfig();
  const SonderRequest header = Build(config);
  ASSERT_TRUE(header.HasExtension(sonder::sonder_session_info));
  // The id differs from run to run, so it is read from the result and copied into the expected
  // message below; only its length is checked, 36 characters being the text form of a UUID with
  // its hyphens.
  const std::string session_id = header.GetExtension(sonder::sonder_session_info).session_id();
  EXPECT_EQ(session_id.size(), 36u);

  SonderRequest expected;
  // Setting a field to an empty string, zero or false is not a no-op here: it marks the field
  // present, and the byte comparison at the end would fail without it.
  expected.set_service("");
  expected.set_request_debugging(false);
  sonder::SonderRecognizerInfo* recognizer =
      expected.MutableExtension(sonder::sonder_recognizer_info);
  recognizer->set_value_3(5);
  recognizer->set_flag_5(true);
  recognizer->set_flag_14(true);
  recognizer->set_flag_20(true);
  recognizer->set_text_10("home");
  sonder::HotwordMetadata* hotword = recognizer->mutable_hotword_metadata();
  hotword->set_hotword_model_id("");
  hotword->set_hotword_score(0);
  hotword->set_speaker_id_score(0);
  // Even without a hotword the list carries one element, an empty string, rather than being empty.
  hotword->add_fired_model("");
  hotword->set_low_confidence(false);
  hotword->set_detected_during_recognition(false);
  hotword->mutable_cleaner_stats()->set_cleaner_flag_1(false);
  hotword->mutable_cleaner_stats()->set_cleaner_flag_2(false);
  expected.MutableExtension(sonder::sonder_session_info)->set_session_id(session_id);
  expected.MutableExtension(sonder::tts_service_request)
      ->set_audio_encoding(sonder::TTS_AUDIO_OPUS_IN_OGG);
  sonder::SonderClientInfo* client = expected.MutableExtension(sonder::sonder_client_info);
  client->set_client_id("kwv-talora");
  client->set_application_id("voice-search");
  client->set_user_agent("");
  client->set_device_model("");
  client->set_platform_id("libvocari/standalone/");
  client->set_platform_version("");
  // The version is the branch name, a dot and the build number. With both parts empty only the dot
  // remains; ApplicationIdsAndDevice shows the filled form, "main.77".
  client->set_app_version(".");
  // Without a preamble time the two audio payloads have the same content, so one loop fills both.
  // PreambleTimeOnlyWhenSet shows where they part.
  for (auto* info : {expected.MutableExtension(sonder::sonder_audio_info_full),
                     expected.MutableExtension(sonder::sonder_audio_info)}) {
    info->set_encoding(sonder::AUDIO_ENCODING_RAW);
    info->set_sample_rate_hz(16000.0f);
    info->set_channel_count(1);
  }
  // Asking for the mutable extension is enough to make it present. The user payload is expected
  // even though there is neither a locale nor a token to put in it.
  expected.MutableExtension(sonder::sonder_user_info);
  sonder::DeviceInfo* device = expected.MutableExtension(sonder::device_info);
  device->set_alarm_on(false);
  device->set_timer_on(false);
  device->set_identifier_string("");
  device->add_microphones()->set_version("");
  sonder::VocariDeviceInfo* vocari_device = expected.MutableExtension(sonder::vocari_device_info);
  vocari_device->set_manufacturer("");
  vocari_device->set_product_name("");
  vocari_device->set_device_model("");
  vocari_device->set_board_name("");
  vocari_device->set_board_revision("");
  vocari_device->set_factory_locale("");
  vocari_device->set_build_type("");
  vocari_device->set_embedder_build_info("");
  vocari_device->set_build_number("");
  vocari_device->set_backend(sonder::BACKEND_PRODUCTION);
  expected.MutableExtension(sonder::sonder_heartbeat_request)->set_interval_ms(1000);

  // Comparing bytes also catches a field or extension that the builder sets but this test does not
  // know. The checks after it repeat the important absences, so that a failure there names the
  // culprit.
  EXPECT_EQ(header.SerializeAsString(), expected.SerializeAsString());
  EXPECT_FALSE(header.GetExtension(sonder::sonder_user_info).has_locale());
  EXPECT_EQ(header.GetExtension(sonder::sonder_user_info).auth_tokens_size(), 0);
  EXPECT_FALSE(header.HasExtension(sonder::speaker_id_selection_info));
}

// Both headers come from the same config, so a difference can only stem from the id being made
// anew in Build.
TEST(HeaderBuilderTest, EveryHeaderHasItsOwnSessionId) {
  const SonderClientConfig config = ValidConfig();
  const SonderRequest first = Build(config);
  const SonderRequest second = Build(config);
  EXPECT_NE(first.GetExtension(sonder::sonder_session_info).session_id(),
            second.GetExtension(sonder::sonder_session_info).session_id());
}

// The rows are ordered by precedence, and the upper ones also switch on the conditions of the rows
// below. Enrollment gives 16 although the magic mic flag is set as well, and the magic mic gives 8
// although the beep is on. Without a preamble no kind is written, whatever the other flags say.
TEST(HeaderBuilderTest, PreambleKind) {
  struct Case {
    bool enrollment;
    bool magic_mic;
    bool has_preamble;
    bool beep;
    bool decode_and_drop;
    int expected_kind;  // -1: field 25 unset.
    const char* expected_log;  // Null: field 34 unset.
  } cases[] = {
      {true, true, true, true, true, 16, nullptr},
      {false, true, true, true, true, 8, nullptr},
      {false, false, true, true, true, 6, "Enabling decode_and_drop_preamble_audio"},
      {false, false, true, false, false, 4, "Disabling decode_and_drop_preamble_audio"},
      {false, false, false, true, true, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_kind);
    SonderClientConfig config = ValidConfig();
    config.speaker_id_enrollment_mode = c.enrollment;
    config.magic_mic_triggered = c.magic_mic;
    config.hotword_beep_enabled = c.beep;
    config.decode_and_drop_preamble_audio = c.decode_and_drop;
    // The capture has to exist before Build runs, because the line it looks for is logged while
    // the header is being made.
    base::test::ScopedLogCapture log(/*also_print=*/false);
    const SonderRequest header = Build(config, c.has_preamble);
    const auto& recognizer = header.GetExtension(sonder::sonder_recognizer_info);
    if (c.expected_kind < 0) {
      EXPECT_FALSE(recognizer.has_preamble_metadata());
    } else {
      EXPECT_EQ(static_cast<int>(recognizer.preamble_metadata().preamble_type()), c.expected_kind);
    }
    // The drop flag goes out only with kinds 6 and 4. In the rows for 16 and 8 the config asks for
    // dropping too, yet the field must stay unset.
    EXPECT_EQ(recognizer.has_decode_and_drop_preamble_audio(), c.expected_log != nullptr);
    if (c.expected_log) {
      EXPECT_EQ(recognizer.decode_and_drop_preamble_audio(), c.decode_and_drop);
      EXPECT_TRUE(log.Contains(c.expected_log));
    }
    // Both messages share this substring, so one check proves that neither was logged in the rows
    // that expect none.
    EXPECT_FALSE(log.Contains("decode_and_drop_preamble_audio") && !c.expected_log);
  }
}

// The start time acts as the gate for the whole timing group: latency, lag and duration are filled
// in the config, but stay out of the header until a start time is there. The cleaner statistics do
// not depend on it.
TEST(HeaderBuilderTest, HotwordTimingOnlyWithAStartTime) {
  SonderClientConfig config = ValidConfig();
  config.hotword_latency_ms = 11;
  config.hotword_processing_lag_ms = 12;
  config.hotword_duration_ms = 13;
  config.hotword_detection.cleaner_active = true;
  // Plain auto copies the message out of the temporary request. A reference would dangle once this
  // statement ends.
  auto hotword = Build(config).GetExtension(sonder::sonder_recognizer_info).hotword_metadata();
  EXPECT_FALSE(hotword.has_hotword_start_offset_ms());
  EXPECT_FALSE(hotword.has_detection_latency_ms());
  EXPECT_FALSE(hotword.has_processing_lag_ms());
  EXPECT_FALSE(hotword.has_hotword_duration_ms());
  EXPECT_TRUE(hotword.cleaner_stats().cleaner_flag_1());
  EXPECT_FALSE(hotword.cleaner_stats().cleaner_flag_2());

  // Only the low 32 bits of a start time above 2^32 go out.
  config.hotword_start_time_ms = (int64_t{5} << 32) + 1234;
  // The configured start is 5 * 4294967296 + 1234 = 21474837714; cutting it to 32 bits removes the
  // first term and leaves 1234. The other three values now pass through unchanged.
  hotword = Build(config).GetExtension(sonder::sonder_recognizer_info).hotword_metadata();
  EXPECT_EQ(hotword.hotword_start_offset_ms(), 1234);
  EXPECT_EQ(hotword.detection_latency_ms(), 11);
  EXPECT_EQ(hotword.processing_lag_ms(), 12);
  EXPECT_EQ(hotword.hotword_duration_ms(), 13);
}

// Shows that the extra value alone is not enough: 77 is configured from the start, but appears
// only once the preamble time is set too. Both then go into the full audio payload and not into
// the plain one.
TEST(HeaderBuilderTest, PreambleTimeOnlyWhenSet) {
  SonderClientConfig config = ValidConfig();
  config.flac_encoding_enabled = true;
  config.num_channels = 2;
  config.sample_rate_hz = 48000;
  config.preamble_time_extra = 77;
  SonderRequest header = Build(config);
  // A reference into the local header, valid only until that header is assigned again below. The
  // checks on it must therefore stay above the second Build.
  const auto& unset = header.GetExtension(sonder::sonder_audio_info_full);
  EXPECT_FALSE(unset.has_config_value_a());
  EXPECT_FALSE(unset.has_config_value_b());
  EXPECT_EQ(unset.encoding(), sonder::AUDIO_ENCODING_FLAC);
  EXPECT_EQ(unset.channel_count(), 2);
  EXPECT_EQ(unset.sample_rate_hz(), 48000.0f);

  config.preamble_time = 1'700'000'000'123'456;
  header = Build(config);
  const auto& set = header.GetExtension(sonder::sonder_audio_info_full);
  // The value is far above 2^32, so this also shows that the field carries it without cutting it,
  // unlike the hotword start time.
  EXPECT_EQ(set.config_value_a(), 1'700'000'000'123'456u);
  EXPECT_EQ(set.config_value_b(), 77);
  const auto& audio = header.GetExtension(sonder::sonder_audio_info);
  EXPECT_FALSE(audio.has_config_value_a());
  EXPECT_FALSE(audio.has_config_value_b());
  EXPECT_EQ(audio.encoding(), sonder::AUDIO_ENCODING_FLAC);
}

// Runs the same two tokens with speaker identification off and on. Off, the first token is marked
// as the selected user; on, neither is, and the speaker selection payload appears in the header
// instead.
TEST(HeaderBuilderTest, AuthTokensAndTheSelectedUserFlag) {
  for (bool speaker_id_enabled : {false, true}) {
    SonderClientConfig config = ValidConfig();
    config.access_tokens = {"token-a", "token-b"};
    config.speaker_id_enabled = speaker_id_enabled;
    config.oauth_scope_host = "https://accounts.test";
    const SonderRequest header = Build(config);
    const auto& user = header.GetExtension(sonder::sonder_user_info);
    ASSERT_EQ(user.auth_tokens_size(), 2);
    // The scope is the configured host followed by a fixed path, so the host must come without a
    // trailing slash.
    EXPECT_EQ(user.auth_tokens(0).oauth_scope(), "https://accounts.test/auth/taloraathome");
    EXPECT_EQ(user.auth_tokens(0).access_token(), "token-a");
    EXPECT_EQ(user.auth_tokens(1).access_token(), "token-b");
    EXPECT_EQ(user.auth_tokens(0).is_selected_user(), !speaker_id_enabled);
    // For the later token the flag is written explicitly as false, not left unset, hence the
    // separate check for presence.
    EXPECT_TRUE(user.auth_tokens(1).has_is_selected_user());
    EXPECT_FALSE(user.auth_tokens(1).is_selected_user());
    EXPECT_EQ(header.HasExtension(sonder::speaker_id_selection_info), speaker_id_enabled);
    EXPECT_TRUE(header.GetExtension(sonder::sonder_logging_info).logging_enabled());
  }
}

// Outside enrollment only the primary locale is sent. In enrollment mode the secondary locale is
// filled as well, with the same content, which the comparison of the serialized forms proves for
// the complete submessage.
TEST(HeaderBuilderTest, LocaleAndEnrollmentLocale) {
  SonderClientConfig config = ValidConfig();
  config.locale = "de-DE";
  auto user = Build(config).GetExtension(sonder::sonder_user_info);
  EXPECT_EQ(user.locale().language_code(), "de-DE");
  EXPECT_EQ(user.locale().locale_type(), 1);
  EXPECT_FALSE(user.has_secondary_locale());
  config.speaker_id_enrollment_mode = true;
  user = Build(config).GetExtension(sonder::sonder_user_info);
  EXPECT_EQ(user.secondary_locale().SerializeAsString(), user.locale().SerializeAsString());
}

// One configured user of a SpeakerSelection row, holding the user id and the score that the test
// spreads over two separate config lists.
struct SpeakerUser {
  std::string user_id;
  float score;  // NaN: no score entry.
};

// Each row describes users and their scores, who was identified and on whom the confidence
// interval fired, then lists which users must appear in the payload. An entry with an empty id and
// score 0 is dropped in several rows, while an id or a negative score keeps an entry. The row
// "identified speaker without id" keeps both users although neither has an id.
TEST(HeaderBuilderTest, SpeakerSelection) {
  struct Case {
    const char* name;
    std::vector<SpeakerUser> users;
    int speaker;
    int confidence_user;
    bool flag;
    bool expect_no_match;
    std::vector<int> expected_indexes;
    std::vector<int> expected_fired_on;  // Indexes whose entry carries the fired label.
    bool expect_verifier_flag;
  };
  const float kNoScore = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"no speaker, zero scores, no user ids", {{"", 0}, {"", 0}}, -1, -1, true, true, {}, {},
       false},
      {"no speaker, zero scores, user ids", {{"u0", 0}, {"", 0}}, -1, 0, false, true, {0}, {0},
       false},
      {"identified speaker without id", {{"", 0}, {"", 0.7f}}, 0, 1, true, false, {0, 1}, {1},
       true},
      {"empty id with score 0 skipped", {{"u0", 0.4f}, {"", 0}, {"u2", 0}}, 2, 0, false, false,
       {0, 2}, {0}, true},
      {"negative score kept, no speaker", {{"", -0.5f}, {"u1", 0}}, -1, -1, false, true, {0, 1},
       {}, false},
      {"fewer scores than users", {{"u0", 0.9f}, {"u1", kNoScore}}, 0, 1, true, false, {0, 1},
       {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SonderClientConfig config = ValidConfig();
    config.access_tokens = {"token"};
    config.speaker_id_enabled = true;
    config.speaker_user_index = c.speaker;
    config.confidence_user_index = c.confidence_user;
    config.speaker_id_flag = c.flag;
    for (const SpeakerUser& u : c.users) {
      UserSpeakerIdInfo info;
      info.user_id = u.user_id;
      // The versions are given with "model-b" first. The header must list the keys sorted, with
      // the version numbers moved along in a parallel list: "model-a", "model-b" and 1, 2.
      info.model_versions = {{"model-b", 2}, {"model-a", 1}};
      config.users.push_back(info);
      // Scores are matched to users by position, so a missing one simply shortens the list. NaN
      // can therefore stand only for users at the end of a row; in the middle it would shift the
      // later scores onto the wrong users.
      if (!std::isnan(u.score)) config.speaker_scores.push_back(u.score);
    }
    // Label 2 fired, label 1 did not.
    config.hotword_detection.confidence_intervals = {{1, 0, 0.1f, 0.4f}, {2, 1, 0.4f, 0.9f}};

    const auto selection = Build(config).GetExtension(sonder::speaker_id_selection_info);
    // Both intervals go out with their boundaries, including the one that did not fire. Firing
    // only decides which label is attached to a user further down.
    ASSERT_EQ(selection.confidence_intervals_size(), 2);
    EXPECT_EQ(selection.confidence_intervals(1).label(), sonder::CONFIDENCE_LABEL_2);
    EXPECT_EQ(selection.confidence_intervals(1).left_boundary_inclusive(), 0.4f);
    EXPECT_EQ(selection.confidence_intervals(1).right_boundary_exclusive(), 0.9f);
    // In these rows the two fields exclude each other: speaker index -1 gives the no-match field,
    // and an index from 0 up gives the verifier flag instead.
    EXPECT_EQ(selection.has_no_speaker_match(), c.expect_no_match);
    EXPECT_EQ(selection.has_verifier_flag(), c.expect_verifier_flag);
    if (c.expect_verifier_flag) {
      EXPECT_EQ(selection.verifier_flag(), c.flag);
    }
    // Must be an ASSERT, since the loop below uses the position in the payload as an index into
    // the expected list.
    ASSERT_EQ(selection.speaker_id_infos_size(), static_cast<int>(c.expected_indexes.size()));
    for (int k = 0; k < selection.speaker_id_infos_size(); ++k) {
      const auto& info = selection.speaker_id_infos(k);
      // The reported index is the user's place in the config, not in the payload. With user 1
      // dropped from three, the second entry (k = 1) still has to say 2.
      const int i = c.expected_indexes[k];
      EXPECT_EQ(info.user_index(), i);
      EXPECT_EQ(info.identified(), i == c.speaker);
      // A user without a score entry is reported with score 0 instead of being left out.
      const float score = std::isnan(c.users[i].score) ? 0.0f : c.users[i].score;
      EXPECT_EQ(info.score(), score);
      EXPECT_EQ(info.enrollment_marker(), c.users[i].user_id);
      EXPECT_EQ(std::vector<std::string>(info.model_keys().begin(), info.model_keys().end()),
                (std::vector<std::string>{"model-a", "model-b"}));
      EXPECT_EQ(std::vector<int>(info.model_versions().begin(), info.model_versions().end()),
                (std::vector<int>{1, 2}));
      // The label hangs on the confidence user, who need not be the identified speaker: in the row
      // with fewer scores user 0 is identified, but the label belongs to user 1.
      const bool fired = std::find(c.expected_fired_on.begin(), c.expected_fired_on.end(), i) !=
                         c.expected_fired_on.end();
      ASSERT_EQ(info.fired_labels_size(), fired ? 1 : 0);
      if (fired) {
        EXPECT_EQ(info.fired_labels(0), sonder::CONFIDENCE_LABEL_2);
      }
    }
  }
}

// The selected flag depends only on the sign of the index: -1 gives false, 0 and 3 give true. The
// index 3 also shows that it is passed on without being compared with the single token configured.
TEST(HeaderBuilderTest, FaceInfo) {
  struct Case {
    int auth_index;
    bool selected;
  } cases[] = {{-1, false}, {0, true}, {3, true}};
  for (const Case& c : cases) {
    SonderClientConfig config = ValidConfig();
    config.access_tokens = {"token"};
    config.has_face_id_info = true;
    config.face_id_score = 0.75f;
    config.face_id_auth_index = c.auth_index;
    const auto face = Build(config).GetExtension(sonder::face_id_info);
    EXPECT_EQ(face.score(), 0.75f);
    EXPECT_EQ(face.selected(), c.selected);
    EXPECT_EQ(face.auth_index(), c.auth_index);
  }
  // Without tokens, no user-specific payload goes out.
  SonderClientConfig config = ValidConfig();
  // Same face data as above but no access token, which is enough to keep the payload out.
  config.has_face_id_info = true;
  EXPECT_FALSE(Build(config).HasExtension(sonder::face_id_info));
}

// The config's numbers are not the wire's numbers. The pairs cover the four mapped values, of
// which 4 wraps round to 1, and show that numbers outside 1 to 4 on either side become 0.
TEST(HeaderBuilderTest, BackendMapping) {
  const std::pair<int, int> cases[] = {{1, 2}, {2, 3}, {3, 4}, {4, 1}, {5, 0}, {0, 0}, {-1, 0}};
  for (const auto& c : cases) {
    SonderClientConfig config = ValidConfig();
    config.backend_type = c.first;
    EXPECT_EQ(static_cast<int>(Build(config).GetExtension(sonder::vocari_device_info).backend()),
              c.second)
        << c.first;
  }
}

// The surface name must match completely to give kind 10: the same name with "_2" appended falls
// back to 0, just like an empty one. The remaining context fields are sent in either case.
TEST(HeaderBuilderTest, ClientUserContext) {
  struct Case {
    const char* surface;
    int kind;
  } cases[] = {{"PELMO_ZEPHROS", 10}, {"PELMO_ZEPHROS_2", 0}, {"", 0}};
  for (const Case& c : cases) {
    SonderClientConfig config = ValidConfig();
    config.send_client_user_context = true;
    config.surface_name = c.surface;
    const SonderRequest header = Build(config);
    const auto& screen = header.GetExtension(assist::client_user_context).screen_assist_client();
    EXPECT_EQ(static_cast<int>(screen.client_kind()), c.kind) << c.surface;
    EXPECT_TRUE(screen.screen_search());
    EXPECT_TRUE(screen.has_random_id());
    EXPECT_TRUE(header.GetExtension(vocari::api::vocari_request)
                    .card_api_request_context()
                    .has_client_discourse_context());
  }

  // A caller's own request payload is kept as it is.
  SonderClientConfig config = ValidConfig();
  config.send_client_user_context = true;
  SonderRequest request;
  // Creates the payload without putting anything into it. Its presence alone makes the builder
  // leave it untouched, so the context it would otherwise add must be missing afterwards.
  request.MutableExtension(vocari::api::vocari_request);
  HeaderBuilder(config, false).Build(&request);
  EXPECT_FALSE(request.GetExtension(vocari::api::vocari_request).has_card_api_request_context());
}

// An enrollment fetch drops both audio payloads, though the user payload is still sent.
TEST(HeaderBuilderTest, EnrollmentFetchSendsNoAudioInfo) {
  SonderClientConfig config = ValidConfig();
  config.enrollment_fetch.enabled = true;
  const SonderRequest header = Build(config);
  EXPECT_FALSE(header.HasExtension(sonder::sonder_audio_info));
  EXPECT_FALSE(header.HasExtension(sonder::sonder_audio_info_full));
  EXPECT_TRUE(header.HasExtension(sonder::sonder_user_info));
}

// For repeated fields, keeping the caller's data means appending. The caller's HTTP header stays
// at index 0 and the request id follows at index 1, while the CGI parameters and the end-of-data
// mark come through unchanged.
TEST(HeaderBuilderTest, CallerPayloadsAreAddedTo) {
  SonderClientConfig config = ValidConfig();
  config.request_id = "req-1";
  config.experiment_ids = {"e1", "e2"};
  SonderRequest request;
  auto* wicket = request.MutableExtension(sonder::wicket_params);
  wicket->add_cgi_params()->set_name("q");
  wicket->add_headers()->set_name("X-Caller");
  request.set_end_of_data(true);
  HeaderBuilder(config, false).Build(&request);
  const auto& params = request.GetExtension(sonder::wicket_params);
  ASSERT_EQ(params.headers_size(), 2);
  EXPECT_EQ(params.headers(0).name(), "X-Caller");
  EXPECT_EQ(params.headers(1).name(), "X-Speech-RequestId");
  EXPECT_EQ(params.headers(1).value(), "req-1");
  EXPECT_EQ(params.cgi_params_size(), 1);
  EXPECT_TRUE(request.end_of_data());
  const auto& client = request.GetExtension(sonder::sonder_client_info);
  EXPECT_EQ(std::vector<std::string>(client.experiment_ids().begin(), client.experiment_ids().end()),
            (std::vector<std::string>{"e1", "e2"}));
}

// Follows individual values from the config to the payload that carries them, with distinct
// strings so that two swapped fields would show up.
TEST(HeaderBuilderTest, ApplicationIdsAndDevice) {
  SonderClientConfig config = ValidConfig();
  config.application_id = "app";
  config.trigger_application_id = "trigger";
  config.alarm_on = true;
  config.identifier_string = "device-42";
  config.microphone_version = "mic-3";
  config.device_info.manufacturer = "Maker";
  config.device_info.libvocari_build_number = "77";
  config.device_info.libvocari_branch_name = "main";
  const SonderRequest header = Build(config);
  const auto& client = header.GetExtension(sonder::sonder_client_info);
  EXPECT_EQ(client.application_id(), "app");
  EXPECT_EQ(client.trigger_application_id(), "trigger");
  EXPECT_EQ(client.app_version(), "main.77");
  const auto& device = header.GetExtension(sonder::device_info);
  EXPECT_TRUE(device.alarm_on());
  EXPECT_EQ(device.identifier_string(), "device-42");
  EXPECT_EQ(device.microphones(0).version(), "mic-3");
  EXPECT_EQ(header.GetExtension(sonder::vocari_device_info).manufacturer(), "Maker");
  EXPECT_EQ(header.GetExtension(sonder::vocari_device_info).build_number(), "77");
}

// Runs the same build with the switch off and on. The session id and the face line may appear only
// when it is on, and the token in neither run. The token is also needed for the face line, since
// face data is not sent without one.
TEST(HeaderBuilderTest, SessionIdLoggedOnlyUnderTheSwitchAndTokensNever) {
  for (bool pii : {false, true}) {
    SetPiiLoggingEnabled(pii);
    SonderClientConfig config = ValidConfig();
    config.access_tokens = {"very-secret-token"};
    config.has_face_id_info = true;
    base::test::ScopedLogCapture log(/*also_print=*/false);
    const SonderRequest header = Build(config);
    const std::string id = header.GetExtension(sonder::sonder_session_info).session_id();
    EXPECT_EQ(log.Contains("Setting Sonder session id: " + id), pii);
    // The index was not configured, so -1 here is the config's default.
    EXPECT_EQ(log.Contains("Sending face id info: auth_index=-1"), pii);
    EXPECT_FALSE(log.Contains("very-secret-token"));
  }
  // The loop ends with the switch on, and the setting is not tied to any object in this test, so
  // it is turned off again for the tests that run afterwards.
  SetPiiLoggingEnabled(false);
}

}  // namespace
}  // namespace vocari
