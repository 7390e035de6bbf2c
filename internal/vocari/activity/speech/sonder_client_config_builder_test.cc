// The speech-client configuration builder over a fake user-info manager, the
// interaction-name helpers, and the session factory with its ducking component.
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/net/base/address_tracker.h"
#include "internal/net/socket/udp_socket_wrapper.h"
#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/sonderclient/proto/impersonation_id.pb.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/sonderclient/testing/scripted_transport.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/conversation_context.h"
#include "internal/vocari/activity/speech/multi_device_ducking.h"
#include "internal/vocari/activity/speech/sonder_session_factory.h"
#include "internal/vocari/activity/speech/testing/quiet_network_stand_ins.h"
#include "internal/vocari/activity/speech/testing/speech_turn_test_support.h"
#include "internal/vocari/activity/speech/vocari_input_builder.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/controller/local_message_channel.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/device_properties.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;
using vocari::SonderClientConfig;

// A configuration with recognizable values for the fields that Build passes through. The sample
// format is fixed at 16-bit and 16000 Hz, so the channel count alone decides the packet size and
// whether FLAC is used.
InternalConfig ManagerConfig(int channels) {
  InternalConfig config;
  config.audio_input.input_format = BufferFormat(SampleFormat::InterleavedInt16, channels, 16000);
  config.server_uri = "https://speech.test";
  config.sonder_grpc_server_uri = "speech.test:443";
  config.user_agent = "agent";
  config.locale = "en-US";
  config.factory_locale = "en-GB";
  config.device_id = "device-ident";
  config.application_id = "app";
  config.trigger_application_id = "trigger-app";
  config.device_info.device_model_id = "model";
  return config;
}

// A request that Build treats as a real trigger, with data for two channels. Tests change single
// values in the returned copy to reach the edge cases.
SpeechActivityRequest RealTrigger(AsrTriggerSource source) {
  SpeechActivityRequest request;
  request.service_name = "voice";
  request.has_trigger = true;
  PipelineStateChange& change = request.pipeline_state_change;
  // This flag, not has_trigger, is what makes Build copy the detection and the signal figures.
  change.gains_valid = true;
  change.source = source;
  change.fixed_gain = 2.0f;
  change.main_utterance_dynamic_gain = 1.5f;
  change.dynamic_gain_target_level = 0.1f;
  change.hotword_start_time_ms = 1234;
  change.hotword_latency_ms = 5;
  change.hotword_processing_lag_ms = 6;
  change.hotword_duration_ms = 700;
  change.eraser_stats.matching = true;
  change.eraser_stats.aligned = true;
  // One unhealthy channel is enough to raise the overall flag. With a one-channel configuration
  // the second power is not sent, yet the second health entry still counts.
  change.mic_status.healthy = {true, false};
  change.mic_status.power_db = {-30.0f, -40.0f};
  HotwordDetectionInfo& detection = change.hotword_detection_info;
  // Both powers are non-zero, which Build requires before it fills the device selection input.
  detection.hotword_power = 60.0f;
  detection.background_power = 20.0f;
  detection.detected_channels = {true, false};
  detection.hotword_score = 0.9f;
  detection.speaker_score = 0.4f;
  detection.low_confidence = true;
  detection.model_text = "hey there";
  detection.top_speaker = "user-0";
  // user-1 has no score on purpose, so tests can see the 0 that Build fills in.
  detection.speaker_scores = {{"user-0", 0.25f}};
  detection.should_adapt = true;
  return request;
}

// Runs the builder over a fake user manager with two signed-in users. Tests change the public
// fields of |users_|, and Build picks up the change on its next call; only speaker-id support
// needs a new builder.
class ConfigBuilderTest : public ::testing::Test {
 protected:
  ConfigBuilderTest() {
    users_.tokens = {{"user-0", "token-0"}, {"user-1", "token-1"}};
    MakeBuilder();
  }
  // Call this again after changing speaker_id_supported, which the builder reads only in its
  // constructor. The new builder also starts without a remembered face, hotword signal or
  // experiment ids.
  void MakeBuilder() {
    // Destroys the old builder, and with it the monitoring variable, before the new one creates a
    // variable of the same name. Assignment alone would have both alive for a moment.
    builder_.reset();
    builder_ = std::make_unique<SonderClientConfigBuilder>(&metrics_, &users_, &context_);
    builder_->SetManagerConfig(ManagerConfig(1));
  }
  // Passes no input builder, so results from this helper carry no conversation payload.
  SonderClientConfig Build(const SpeechActivityRequest& request, const std::string& app = "",
                           const std::string& trigger_app = "") {
    SonderClientConfig config;
    builder_->Build(&config, app, trigger_app, request, nullptr);
    return config;
  }
  std::string Variables() {
    std::string json;
    metrics_.GetVariableValuesJson(&json);
    return json;
  }

  base::test::TaskEnvironment env_;
  base::test::ScopedLogCapture log_{false};
  monitoring::MetricsManager metrics_;
  test::FakeUserInfoManager users_;
  ConversationContext context_;
  // Declared last so that it is destroyed first: the builder borrows the metrics, the users and
  // the context above.
  std::unique_ptr<SonderClientConfigBuilder> builder_;
};

// Covers the derived packet size for one and two channels, and that Build copies the derived
// values into the result.
TEST_F(ConfigBuilderTest, BytesPerPacketAndFlac) {
  // 16000 samples of 2 bytes make 32000 bytes a second, and a tenth of that is 3200.
  EXPECT_EQ(builder_->bytes_per_packet(), 3200);
  EXPECT_FALSE(builder_->flac_encoding());
  builder_->SetManagerConfig(ManagerConfig(2));
  // Two channels make 64000 bytes a second; two thirds of that is 42666, and a tenth of it,
  // rounded down, is 4266.
  EXPECT_EQ(builder_->bytes_per_packet(), 4266);
  EXPECT_TRUE(builder_->flac_encoding());
  const SonderClientConfig config = Build(SpeechActivityRequest());
  EXPECT_EQ(config.max_packet_bytes, 4266);
  EXPECT_TRUE(config.flac_encoding_enabled);
  EXPECT_EQ(config.num_channels, 2);
  EXPECT_EQ(config.sample_rate_hz, 16000);
  EXPECT_EQ(config.packet_duration_ms, 100);
}

// Checks the fields copied from the manager configuration, then the overrides and the
// authentication switch. A plain request is used, so nothing that belongs to a trigger may appear.
TEST_F(ConfigBuilderTest, RequestIdentityAndManagerFields) {
  users_.auth_error = 5;
  const SonderClientConfig config = Build(SpeechActivityRequest(), "", "");
  // regex_match has to cover the whole string, so extra characters around the id, or upper-case
  // hex digits, would fail.
  EXPECT_TRUE(std::regex_match(config.request_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << config.request_id;
  // The same kind of request built a second time has to get an id of its own.
  EXPECT_NE(Build(SpeechActivityRequest()).request_id, config.request_id);
  EXPECT_TRUE(config.is_valid);
  EXPECT_EQ(config.server_uri, "https://speech.test");
  EXPECT_EQ(config.sonder_grpc_server_uri, "speech.test:443");
  EXPECT_EQ(config.user_agent, "agent");
  EXPECT_EQ(config.locale, "en-US");
  EXPECT_EQ(config.factory_locale, "en-GB");
  EXPECT_EQ(config.identifier_string, "device-ident");
  EXPECT_EQ(config.surface_name, "LIBVOCARI");
  EXPECT_EQ(config.device_info.device_model_id, "model");
  EXPECT_EQ(config.application_id, "app");
  EXPECT_EQ(config.trigger_application_id, "trigger-app");
  // Without a face in the request the tokens stay in the order of the user list.
  EXPECT_EQ(config.access_tokens, (std::vector<std::string>{"token-0", "token-1"}));
  EXPECT_EQ(config.auth_error, 5);
  EXPECT_TRUE(config.requires_auth);
  // The default request has no valid gains, so both trigger-only parts stay out.
  EXPECT_FALSE(config.has_audio_signal_info);
  EXPECT_FALSE(config.has_device_selection_input);

  // Both overrides win over "app" and "trigger-app", and each one is logged under its own name.
  const SonderClientConfig overridden = Build(SpeechActivityRequest(), "other-app", "other-trigger");
  EXPECT_EQ(overridden.application_id, "other-app");
  EXPECT_EQ(overridden.trigger_application_id, "other-trigger");
  EXPECT_TRUE(log_.Contains("Overriding application_id with: other-app"));
  EXPECT_TRUE(log_.Contains("Overriding trigger_application_id with: other-trigger"));

  InternalConfig no_auth = ManagerConfig(1);
  // Mode 3 is the one value for which Build does not ask for authentication.
  no_auth.authentication_mode = 3;
  builder_->SetManagerConfig(no_auth);
  EXPECT_FALSE(Build(SpeechActivityRequest()).requires_auth);
}

// Covers the class chosen for each surface, the two ways in which the input is left out, and the
// magic-mic form that replaces it.
TEST_F(ConfigBuilderTest, DeviceSelectionInput) {
  // The last two rows reach the default: a surface missing from the table, and a listed one in
  // lower case, which shows that case matters.
  const struct {
    const char* surface;
    int device_class;
  } cases[] = {{"TALORA_BRIX_PRISMA", 10}, {"TALORA_BRIX_OBELIN", 10}, {"GLIMMERBOX_HARBORVALE", 10},
               {"PELMO_ZEPHROS", 5},       {"ORVANE_HEARTH", 2},       {"LIBVOCARI", 9},
               {"pelmo_zephros", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.surface);
    InternalConfig config = ManagerConfig(1);
    config.surface_type_string = c.surface;
    builder_->SetManagerConfig(config);
    // The builder is reused across the rows, so each result also shows that SetManagerConfig
    // replaces the surface of the row before.
    const SonderClientConfig built = Build(RealTrigger(AsrTriggerSource::HOTWORD));
    ASSERT_TRUE(built.has_device_selection_input);
    EXPECT_EQ(built.device_selection_input.device_class(), c.device_class);
    EXPECT_EQ(built.device_selection_input.hotword_power(), 60.0f);
    EXPECT_EQ(built.device_selection_input.background_power(), 20.0f);
  }
  // A silent background or a switched-off selection: no input.
  SpeechActivityRequest quiet = RealTrigger(AsrTriggerSource::HOTWORD);
  // The hotword power stays at 60, so this shows that a single zero is enough to suppress the
  // input.
  quiet.pipeline_state_change.hotword_detection_info.background_power = 0.0f;
  EXPECT_FALSE(Build(quiet).has_device_selection_input);
  InternalConfig off = ManagerConfig(1);
  // Both powers are present here, so only the switch can be the reason for the missing input.
  off.disable_multi_device_selection = true;
  builder_->SetManagerConfig(off);
  EXPECT_FALSE(Build(RealTrigger(AsrTriggerSource::HOTWORD)).has_device_selection_input);

  // A magic-mic trigger: exactly {4: 2, 6: true}, whatever the powers.
  builder_->SetManagerConfig(ManagerConfig(1));
  // The request still carries the powers 60 and 20, so their absence shows that Build cleared what
  // it had set before.
  const SonderClientConfig magic = Build(RealTrigger(AsrTriggerSource::MAGIC_MIC));
  ASSERT_TRUE(magic.has_device_selection_input);
  // Comparing the serialized bytes proves that no other field is set, which checks on single
  // getters would miss.
  EXPECT_EQ(magic.device_selection_input.SerializeAsString(), std::string("\x20\x02\x30\x01", 4));
  EXPECT_TRUE(magic.magic_mic_triggered);
}

// Uses two channels so that both entries of the detection and the microphone status reach the
// channel statistics.
TEST_F(ConfigBuilderTest, HotwordFiguresAndAudioSignalInfo) {
  builder_->SetManagerConfig(ManagerConfig(2));
  const SonderClientConfig config = Build(RealTrigger(AsrTriggerSource::HOTWORD));
  EXPECT_EQ(config.hotword_score, 0.9f);
  EXPECT_EQ(config.hotword_speaker_score, 0.4f);
  EXPECT_TRUE(config.hotword_low_confidence);
  EXPECT_EQ(config.hotword_phrase, "hey there");
  EXPECT_EQ(config.hotword_start_time_ms, 1234);
  EXPECT_EQ(config.hotword_latency_ms, 5);
  EXPECT_EQ(config.hotword_processing_lag_ms, 6);
  EXPECT_EQ(config.hotword_duration_ms, 700);
  ASSERT_TRUE(config.has_audio_signal_info);
  const speech::sonder::AudioSignalInfo& signal = config.audio_signal_info;
  EXPECT_EQ(signal.hotword_power(), 60.0f);
  EXPECT_EQ(signal.background_power(), 20.0f);
  EXPECT_EQ(signal.fixed_gain_multiplier(), 2.0f);
  EXPECT_EQ(signal.asr_dynamic_gain(), 1.5f);
  EXPECT_EQ(signal.signal_value_5(), 0.1f);
  EXPECT_TRUE(signal.hotword_triggered());
  EXPECT_TRUE(signal.eraser_flag());
  // Comes from the second entry of the health list, which is false.
  EXPECT_TRUE(signal.has_unhealthy_channel());
  ASSERT_EQ(signal.channel_statistics_size(), 2);
  EXPECT_EQ(signal.channel_statistics(1).channel_index(), 1);
  // The second channel did not hear the hotword in this detection, and on a hotword turn its own
  // value is kept.
  EXPECT_FALSE(signal.channel_statistics(1).hotword_detected());
  EXPECT_EQ(signal.channel_statistics(1).power(), -40.0f);
  // The eraser alignment is one value for the whole turn, repeated on each channel.
  EXPECT_TRUE(signal.channel_statistics(1).is_eraser_aligned());
  EXPECT_FALSE(config.magic_mic_triggered);
}

// Shows the merge when the channel count grows between turns. One stored channel against two
// current ones leaves one shared channel, so only channel 0 is overwritten.
TEST_F(ConfigBuilderTest, ALaterTriggerTakesTheLastHotwordsChannels) {
  // The hotword turn ran with one channel that heard the hotword.
  Build(RealTrigger(AsrTriggerSource::HOTWORD));
  // Now two channels, and a magic-mic trigger whose detection names channel 1 only.
  builder_->SetManagerConfig(ManagerConfig(2));
  SpeechActivityRequest magic = RealTrigger(AsrTriggerSource::MAGIC_MIC);
  // The flags are the reverse of what the hotword turn heard, so the expectations below can tell a
  // borrowed value from the turn's own.
  magic.pipeline_state_change.hotword_detection_info.detected_channels = {false, true};
  const speech::sonder::AudioSignalInfo signal = Build(magic).audio_signal_info;
  // True although the source is the magic mic, because a hotword turn with channels is remembered.
  EXPECT_TRUE(signal.hotword_triggered());
  ASSERT_EQ(signal.channel_statistics_size(), 2);
  EXPECT_TRUE(signal.channel_statistics(0).hotword_detected());  // From the last hotword.
  EXPECT_TRUE(signal.channel_statistics(1).hotword_detected());  // Its own.
}

// Follows one face through a turn, a reopened microphone, an ordinary turn and an unknown person.
// The order matters, as each step starts from the face the builder remembered before it.
TEST_F(ConfigBuilderTest, FaceIdSurvivesAMicReopen) {
  SpeechActivityRequest face;
  face.face_id_user_id = "user-1";
  face.face_id_score = 0.8f;
  SonderClientConfig config = Build(face);
  EXPECT_TRUE(config.has_face_id_info);
  EXPECT_EQ(config.face_id_score, 0.8f);
  // The face index points at the token that was moved to the front, while the speaker index below
  // is still the position in the user list.
  EXPECT_EQ(config.face_id_auth_index, 0);
  EXPECT_EQ(config.speaker_user_index, 1);
  EXPECT_FALSE(config.speaker_id_enabled);
  EXPECT_EQ(config.access_tokens, (std::vector<std::string>{"token-1", "token-0"}));

  SpeechActivityRequest reopen;
  // The request names no face, so the one found can only come from the previous turn.
  reopen.is_mic_reopen = true;
  config = Build(reopen);
  EXPECT_TRUE(config.has_face_id_info);
  // The tokens are fetched anew for each turn, so the swap has to happen again for token-1 to come
  // first.
  EXPECT_EQ(config.access_tokens[0], "token-1");
  EXPECT_EQ(config.face_id_auth_index, 0);

  // Neither a face nor a reopen, which makes the builder forget user-1.
  config = Build(SpeechActivityRequest());
  EXPECT_FALSE(config.has_face_id_info);
  EXPECT_EQ(builder_->face_id_user(), "Unknown");

  // A face for someone not signed in gives no face info.
  face.face_id_user_id = "stranger";
  EXPECT_FALSE(Build(face).has_face_id_info);
}

// Covers a user list and a token list that disagree: user-1 has index 1, but only one token is
// left. The turn has to go out without a face instead of reaching past the end of the list.
TEST_F(ConfigBuilderTest, TokenListShorterThanTheFaceIndex) {
  users_.access_tokens_override = std::vector<std::string>{"token-0"};
  SpeechActivityRequest face;
  face.face_id_user_id = "user-1";
  const SonderClientConfig config = Build(face);
  EXPECT_FALSE(config.has_face_id_info);
  // The index was 1 before the token check, so -1 shows that it was taken back.
  EXPECT_EQ(config.face_id_auth_index, -1);
  EXPECT_EQ(config.access_tokens, std::vector<std::string>{"token-0"});
  EXPECT_TRUE(log_.Contains("Face-identified user has no access token"));
}

// Covers where the scores and the speaker come from: first a hotword detection, then a plain
// request with and without guest mode, and last a stored result.
TEST_F(ConfigBuilderTest, SpeakerScores) {
  // Has to be set before MakeBuilder, because the constructor reads it only once.
  users_.speaker_id_supported = true;
  users_.speaker_id_model_count = 1;
  // Two enrollments, the second one empty, to show that an entry without data still takes its
  // place in the users list.
  users_.enrollment = {{{{"utt-1", 3}}, "marker-0"}, {{}, ""}};
  MakeBuilder();
  const SonderClientConfig config = Build(RealTrigger(AsrTriggerSource::HOTWORD));
  // user-1 is missing from the detection and gets 0 at its own position.
  EXPECT_EQ(config.speaker_scores, (std::vector<float>{0.25f, 0.0f}));
  EXPECT_TRUE(config.speaker_id_flag);
  // One stored model is the smallest count that enables speaker id.
  EXPECT_TRUE(config.speaker_id_enabled);
  EXPECT_EQ(config.confidence_user_index, 0);
  // Neither the request nor a stored result names a speaker, so the lookup finds nobody, even
  // though the detection has a top speaker.
  EXPECT_EQ(config.speaker_user_index, -1);  // Nobody identified.
  EXPECT_EQ(config.hotword_detection.model_text, "hey there");
  ASSERT_EQ(config.users.size(), 2u);
  EXPECT_EQ(config.users[0].model_versions, (std::map<std::string, int32_t>{{"utt-1", 3}}));
  EXPECT_EQ(config.users[0].user_id, "marker-0");
  // The variable text ends each line with a newline, which the JSON dump shows as a backslash and
  // an n.
  EXPECT_THAT(Variables(), ::testing::HasSubstr("0: 0.25\\n1: 0\\n"));

  // Without a real trigger: one 0 per token; the explicit user wins, a guest has none.
  SpeechActivityRequest plain;
  plain.user_id = "user-1";
  SonderClientConfig built = Build(plain);
  // The zeros are counted by access tokens, of which there are two.
  EXPECT_EQ(built.speaker_scores, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(built.speaker_user_index, 1);
  // user_id is still "user-1", so this shows that guest mode outranks an explicit user.
  plain.force_guest_mode = true;
  EXPECT_EQ(Build(plain).speaker_user_index, -1);

  // A stored result that identified someone names the speaker.
  HotwordDetectionInfo stored;
  // With this flag the stored result counts as identifying its top speaker, and the request below
  // names nobody who could outrank it.
  stored.speaker_detected = true;
  stored.top_speaker = "user-1";
  users_.speaker_id_result = stored;
  EXPECT_EQ(Build(SpeechActivityRequest()).speaker_user_index, 1);
}

// A follow-up trigger arrives while the stored result has scores but no identified speaker, the
// one case in which Build prefers stored figures over those of the trigger.
TEST_F(ConfigBuilderTest, ContinuedConversationTakesTheStoredScores) {
  users_.speaker_id_supported = true;
  MakeBuilder();
  HotwordDetectionInfo stored;
  // Without an identified speaker the replacement applies. The trigger's own detection favours
  // user-0 and the stored one user-1, so the two sources cannot be confused.
  stored.speaker_detected = false;
  stored.top_speaker = "user-1";
  stored.speaker_scores = {{"user-0", 0.2f}, {"user-1", 0.9f}};
  stored.confidence_intervals.resize(3);
  users_.speaker_id_result = stored;
  const SonderClientConfig config = Build(RealTrigger(AsrTriggerSource::CONTINUED_CONVERSATION));
  EXPECT_EQ(config.confidence_user_index, 1);
  EXPECT_EQ(config.speaker_scores, (std::vector<float>{0.2f, 0.9f}));
  // The trigger's detection brings no intervals of its own, so three can only come from the stored
  // result.
  EXPECT_EQ(config.hotword_detection.confidence_intervals.size(), 3u);
  EXPECT_FALSE(config.speaker_id_enabled);  // No model stored.
  // A hotword trigger keeps its own scores.
  EXPECT_EQ(Build(RealTrigger(AsrTriggerSource::HOTWORD)).speaker_scores,
            (std::vector<float>{0.25f, 0.0f}));
}

// Covers the order of the ids, the repeats, and the rule that the configured extra id is kept from
// production.
TEST_F(ConfigBuilderTest, ExperimentIds) {
  InternalConfig config = ManagerConfig(1);
  config.extra_experiment_id = "extra";
  config.backend_type = ReleaseType::ENG;
  builder_->SetManagerConfig(config);
  builder_->AddExtraExperimentIds({"a", "b", "a"});
  builder_->AddExtraExperimentIds({"c"});
  // Added ids come first, repeats included. The empty string is the server's experiment id, which
  // is sent even when empty, and the configured extra id closes the list.
  EXPECT_EQ(Build(SpeechActivityRequest()).experiment_ids,
            (std::vector<std::string>{"a", "b", "a", "c", "", "extra"}));
  // Both copies of "a" go at once, and the id that was never added is ignored.
  builder_->RemoveExtraExperimentIds({"a", "missing"});
  config.backend_type = ReleaseType::PRODUCTION;
  builder_->SetManagerConfig(config);
  // "b" and "c" survive the new manager configuration, since added ids are kept apart from it. The
  // configured extra id is gone because the backend is now production.
  EXPECT_EQ(Build(SpeechActivityRequest()).experiment_ids, (std::vector<std::string>{"b", "c", ""}));
}

// The first three rows vary the type of the event, the last two switch off one of the settings
// that Build needs before it reports any event.
TEST_F(ConfigBuilderTest, AlarmAndTimerFlags) {
  const struct {
    TimeEventType type;
    bool disable_selection;
    bool send_state;
    bool alarm;
    bool timer;
  } cases[] = {{TimeEventType::ALARM, false, true, true, false},
               {TimeEventType::TIMER, false, true, false, true},
               {TimeEventType::HOLD, false, true, false, false},
               {TimeEventType::TIMER, true, true, false, false},
               {TimeEventType::TIMER, false, false, false, false}};
  for (const auto& c : cases) {
    InternalConfig config = ManagerConfig(1);
    config.disable_multi_device_selection = c.disable_selection;
    config.send_device_state = c.send_state;
    builder_->SetManagerConfig(config);
    auto event = std::make_unique<TimeEvent>();
    event->type = c.type;
    // The builder owns the event from here on, and each row replaces that of the row before.
    builder_->SetActiveTimeEvent(std::move(event));
    const SonderClientConfig built = Build(SpeechActivityRequest());
    EXPECT_EQ(built.alarm_on, c.alarm);
    EXPECT_EQ(built.timer_on, c.timer);
  }
  builder_->SetManagerConfig(ManagerConfig(1));
  builder_->SetActiveTimeEvent(nullptr);
  EXPECT_FALSE(Build(SpeechActivityRequest()).timer_on);
}

// Accepts only bytes that parse and name a signed-in user. In the other rows the turn has to keep
// speaker id as if no impersonation had been asked for.
TEST_F(ConfigBuilderTest, Impersonation) {
  speech::sonder::ImpersonationIdInfo good;
  good.set_user_id("user-1");
  // A deliberately useless index, so that the 1 expected below must come from the lookup of
  // user-1.
  good.set_auth_index(-1);
  speech::sonder::ImpersonationIdInfo unknown;
  unknown.set_user_id("stranger");
  const std::string good_bytes = good.SerializeAsString();
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {{"signed-in user", good_bytes, true},
               {"unknown user", unknown.SerializeAsString(), false},
               {"truncated", good_bytes.substr(0, good_bytes.size() - 2), false},
               {"garbage", std::string("\xff\xff\xff\x0f\x12", 5), false},
               {"empty", "", false}};
  // Speaker id is on with stored models, so speaker_id_enabled starts out true and only an
  // accepted impersonation can turn it off.
  users_.speaker_id_supported = true;
  users_.speaker_id_model_count = 2;
  MakeBuilder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechActivityRequest request;
    request.impersonation_id_info = c.bytes;
    const SonderClientConfig config = Build(request);
    EXPECT_EQ(config.has_impersonation_id_info, c.accepted);
    // The two are opposites: accepting the impersonation disables speaker id, and every rejected
    // row leaves it enabled.
    EXPECT_EQ(config.speaker_id_enabled, !c.accepted);
    if (c.accepted) {
      EXPECT_EQ(config.impersonation_id_info.auth_index(), 1);
      EXPECT_EQ(config.impersonation_id_info.user_id(), "user-1");
    }
  }
}

// All three conditions have to hold. Each row after the first breaks exactly one of them: the
// switch, the surface or the application.
TEST_F(ConfigBuilderTest, ScreenSearchContext) {
  const struct {
    bool enabled;
    const char* surface;
    const char* app;
    bool expected;
  } cases[] = {{true, "PELMO_ZEPHROS", "screen-search", true},
               {false, "PELMO_ZEPHROS", "screen-search", false},
               {true, "LIBVOCARI", "screen-search", false},
               {true, "PELMO_ZEPHROS", "other", false}};
  for (const auto& c : cases) {
    InternalConfig config = ManagerConfig(1);
    config.enable_screen_search = c.enabled;
    config.surface_type_string = c.surface;
    builder_->SetManagerConfig(config);
    // The application goes in as the override, which is the value that Build compares.
    EXPECT_EQ(Build(SpeechActivityRequest(), c.app).send_client_user_context, c.expected);
  }
}

// Runs a real input builder through Build to show that the payload is filled and that the users'
// auth error is passed on in time.
TEST_F(ConfigBuilderTest, TheInputBuilderFillsThePayload) {
  test::FakeAudioOutputProvider provider;
  test::FakePlatformApi platform(&provider);
  AudioOutputManager manager(&platform);
  test::TestLibvocariRuntime runtime;
  runtime.SetMetricsManager(&metrics_);
  std::unique_ptr<ActionProcessor> processor = ActionProcessor::Create(&metrics_);
  users_.auth_error = 6;
  InternalConfig manager_config = ManagerConfig(1);
  manager_config.event_logging_mode = 2;
  // The input builder is not given |users_|, so the error can reach it only through the call that
  // Build makes.
  VocariInputBuilder input_builder(manager_config, processor.get(), &context_, &manager, nullptr,
                                   &runtime);
  SonderClientConfig config;
  // Calls the builder directly, because the fixture's helper passes a null input builder.
  builder_->Build(&config, "", "", SpeechActivityRequest(), &input_builder);
  EXPECT_TRUE(config.has_vocari_input);
  vocari::api::params::DeviceProperties properties;
  ASSERT_TRUE(vocari::GetProtobufMapValue(config.vocari_input.conversation_delta().conversation_params(),
                                          "vcri.device.properties", &properties));
  EXPECT_EQ(properties.properties_status(), 4);  // The auth error reached the input builder.
}

// Runs each kind of interaction through all three helpers. The two columns for speaking differ
// only for the two trigger names, the ones that depend on the configuration.
TEST(InteractionNameTest, NamesAndPermissions) {
  // Setting even an empty name creates the client input, so the empty case below tests an input
  // without a name, not a missing one.
  auto input = [](const std::string& name) {
    vocari::api::Interaction interaction;
    interaction.mutable_client_interaction()->mutable_client_input()->set_input_name(name);
    return interaction;
  };
  vocari::api::Interaction none;
  vocari::api::Interaction service_side;
  // The mutable accessor alone marks the field as present. This interaction has content but no
  // client part, so it is named like an empty one.
  service_side.mutable_vocari_interaction();
  vocari::api::Interaction result;
  result.mutable_client_interaction()->mutable_client_op_result();
  vocari::api::Interaction feedback = result;
  // The response code is present but empty, and its presence is the only difference from |result|.
  feedback.mutable_client_interaction()->mutable_client_op_result()->mutable_response_code();
  vocari::api::Interaction speech;
  // A client interaction that is neither an operation result nor a client input, which leads to
  // the last fallback name.
  speech.mutable_client_interaction()->mutable_speech_input();
  const struct {
    vocari::api::Interaction interaction;
    const char* name;
    bool tts_with_dnd;
    bool tts_without_dnd;
    bool ring;
  } cases[] = {
      {none, "UnknownWithoutClientInteraction", false, false, false},
      {service_side, "UnknownWithoutClientInteraction", false, false, false},
      {result, "UnknownClientOp", false, false, false},
      {feedback, "ActionFeedbackResult", true, true, false},
      {input(""), "UnknownClientInput", false, false, false},
      {input("glint.READY"), "glint.READY", true, true, false},
      {input("communication.RING_INFO"), "communication.RING_INFO", true, true, true},
      {input("notification.TRIGGER"), "notification.TRIGGER", true, false, false},
      {input("scheduler.TRIGGER"), "scheduler.TRIGGER", true, false, false},
      {input("media.PLAY"), "media.PLAY", false, false, false},
      {speech, "UnknownInteraction", false, false, false},
  };
  // Relies on dnd_option_1 being true by default; only its counterpart below sets the value.
  InternalConfig dnd_on;
  InternalConfig dnd_off;
  dnd_off.dnd_option_1 = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetInteractionName(c.interaction), c.name);
    EXPECT_EQ(IsTtsAllowedForInteraction(c.interaction, dnd_on), c.tts_with_dnd);
    EXPECT_EQ(IsTtsAllowedForInteraction(c.interaction, dnd_off), c.tts_without_dnd);
    EXPECT_EQ(IsRingInfoInteraction(c.interaction), c.ring);
  }
}

// Ducking needs the channel, the address tracker and the output manager together; each row after
// the first leaves out one. The first row then shows that stopping happens on the channel's
// runner, not where the factory is destroyed.
TEST(SonderSessionFactoryTest, DuckingOnlyWithAChannelAndDeletedOnItsRunner) {
  base::test::TaskEnvironment env(base::test::TaskEnvironment::TimeSource::MOCK_TIME);
  base::test::ScopedLogCapture log(false);
  test::TurnEnvironment turn(&env);
  vocari::test::ScriptedTransportFactory transports;
  test::NoAddressTracker tracker;
  // A runner of its own that advances only when told to, so the test can look at the state before
  // and after its pending tasks.
  auto io_runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  LocalMessageChannel channel(io_runner, base::MakeRefCounted<net::IOBufferPool>(256), nullptr);
  const struct {
    LocalMessageChannel* channel;
    net::AddressTracker* tracker;
    AudioOutputManager* manager;
    bool ducking;
  } cases[] = {{&channel, &tracker, turn.audio_output_manager.get(), true},
               {nullptr, &tracker, turn.audio_output_manager.get(), false},
               {&channel, nullptr, turn.audio_output_manager.get(), false},
               {&channel, &tracker, nullptr, false}};
  for (const auto& c : cases) {
    auto factory = std::make_unique<SonderSessionFactory>(
        &turn.runtime, c.channel, c.tracker, turn.resource_manager.get(),
        turn.action_processor.get(), c.manager, &turn.users, turn.conversation_context.get(),
        &transports);
    EXPECT_EQ(factory->multi_device_ducking() != nullptr, c.ducking);
    test::RecordingSessionDelegate delegate(&turn.metrics);
    // A session has to be created in every row, with or without ducking.
    std::unique_ptr<SonderSession> session =
        factory->CreateSession(&delegate, "activity", "Session", nullptr, false);
    ASSERT_TRUE(session);
    session.reset();
    // Without ducking there is nothing to stop, so these rows end here. The log is shared by all
    // rows, and only the first can write the message checked below.
    if (!c.ducking) {
      factory.reset();
      continue;
    }
    io_runner->RunUntilIdle();  // The ducking registers with the channel.
    speech::sonder::DeviceSelectionDecision decision;
    // The decision says that this device was not chosen, and the id "d" is what the log line below
    // is matched by.
    decision.set_device_selected(false);
    decision.set_ducking_id("d");
    decision.add_senders()->set_host_fragment("0.0.0.1");
    factory->multi_device_ducking()->StartDucking(decision);
    // Lets the start run on the channel's runner before the factory goes away.
    io_runner->RunUntilIdle();
    // Destroying the factory only leaves work for the runner. The missing log line right after it,
    // and its appearance once the runner has run, prove where the stop takes place.
    factory.reset();
    EXPECT_FALSE(log.Contains("Stop ducking receiver for d"));  // Still pending there.
    io_runner->RunUntilIdle();
    EXPECT_TRUE(log.Contains("Stop ducking receiver for d"));
  }
}

}  // namespace
}  // namespace vocari_client
