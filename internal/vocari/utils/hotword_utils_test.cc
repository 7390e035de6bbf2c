/*
 * Checks the hotword utilities on synthetic hotword data and generated audio. A typical test puts
 * PCM from Utterance into an enrollment message, calls UpdateSpeakerModels, then reads the outcome
 * from both messages, the captured log lines and the train count parsed back out of the stored
 * model. Each test builds its own messages, so none relies on another having run; the PII logging
 * switch is the one setting changed outside them, and its test turns it off again. The last test
 * leaves the utilities aside and pins the wire bytes of the user messages.
 */
#include "internal/vocari/utils/hotword_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "shared/utils/log_helpers.h"
#include "speech/micro/data/data_buffer.h"
#include "speech/micro/data/speaker_verification_config.h"
#include "speech/micro/micro_hotword.h"
#include "speech/micro/testing/tone_hotword_data.h"

namespace vocari {
namespace {

using vocari_client::users::AllEnrollmentData;
using vocari_client::users::AllSpeakerIdModels;
using vocari_client::users::AudioSamples;

std::string AsString(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string SpeakerData() {
  speech::micro::test::ToneHotwordOptions o;
  o.speaker_id = true;
  return AsString(speech::micro::test::BuildToneHotwordData(o));
}

// 16-bit little-endian PCM of two seconds, with a 1 kHz tone when |tone|.
std::string Utterance(bool tone, bool odd_byte = false) {
  // 32000 samples at two seconds means 16000 samples a second, so the finished string is 64000
  // bytes long.
  std::vector<int16_t> audio(32000, 0);
  if (tone) speech::micro::test::AddTone(&audio, 1000, 8000, 8000, 9600);
  std::string bytes;
  for (int16_t v : audio) {
    // The low byte goes first whatever the host's byte order: a sample of -2 (0xFFFE) becomes FE,
    // then FF.
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  // Makes the length 64001, leaving half a sample at the end; training has to cope with it and
  // still accept the utterance.
  if (odd_byte) bytes.push_back('\x7F');
  return bytes;
}

// Matches any part of a message, so callers pin only the words they name, not the whole line.
bool Logged(const base::test::ScopedLogCapture& capture, const std::string& text) {
  for (const std::string& m : capture.messages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

int32_t TrainCount(const std::string& model) {
  speech::micro::DeepVerifierSpeakerModel m{};
  speech::micro::MemoryArena none;
  // The arena has no memory behind it, so the model must be readable without allocating from it.
  speech::micro::MemoryArena::InitFixed(&none, nullptr, 0);
  speech::micro::DataBuffer buffer =
      speech::micro::DataBufferForReading(model.data(), static_cast<uint32_t>(model.size()));
  int status = 0;
  // -1 keeps a model that cannot be parsed apart from every real count, so an expected count of 1
  // also proves that the stored bytes load.
  if (!speech::micro::ReadDeepVerifierSpeakerModel(&buffer, &m, &status, &none)) return -1;
  return m.train_count;
}

TEST(HotwordUtilsTest, VersionModelIdAndSpeakerIdSupport) {
  EXPECT_EQ(GetMicroVersion(), 213732097);
  HotwordUtils utils;
  speech::micro::test::ToneHotwordOptions plain;
  const std::string with_id = AsString(speech::micro::test::BuildToneHotwordData(plain));
  // The same options are reused, so this must come after the data with an id has been built.
  plain.with_model_id = false;
  const std::string without_id = AsString(speech::micro::test::BuildToneHotwordData(plain));
  EXPECT_EQ(utils.GetModelId("").size(), 0u);
  EXPECT_FALSE(utils.SupportsSpeakerId(""));
  // A rfind limited to position 0 returns 0 only when the id starts with the prefix. The next
  // check fixes the total length at 13 + 22 = 35 characters.
  EXPECT_EQ(utils.GetModelId(with_id).rfind("tone-hotword:", 0), 0u);
  EXPECT_EQ(utils.GetModelId(with_id).size(), strlen("tone-hotword:") + 22);
  EXPECT_EQ(utils.GetModelId(without_id), "");
  EXPECT_FALSE(utils.SupportsSpeakerId(with_id));
  EXPECT_TRUE(utils.SupportsSpeakerId(SpeakerData()));
}

TEST(HotwordUtilsTest, DataThatDoesNotLoad) {
  HotwordUtils utils;
  const std::string garbage(100, '\x33');
  AllEnrollmentData enrollment;
  (*enrollment.mutable_audio_samples())["u"].add_samples(Utterance(true));
  AllSpeakerIdModels models;
  (*models.mutable_speaker_models())["u"].set_model("old");
  // Each map holds a single entry, so map ordering cannot make the serialized bytes differ between
  // the two snapshots.
  const std::string enrollment_before = enrollment.SerializeAsString();
  const std::string models_before = models.SerializeAsString();
  base::test::ScopedLogCapture capture(false);
  EXPECT_EQ(utils.GetModelId(garbage), "");
  EXPECT_FALSE(utils.SupportsSpeakerId(garbage));
  EXPECT_FALSE(utils.UpdateSpeakerModels(garbage, "u", &enrollment, &models));
  EXPECT_EQ(enrollment.SerializeAsString(), enrollment_before);
  EXPECT_EQ(models.SerializeAsString(), models_before);
  EXPECT_TRUE(Logged(capture, "hotword_info->hotword_data != nullptr"));
  EXPECT_TRUE(Logged(capture, "Failed to initialize hotword data."));
}

TEST(HotwordUtilsTest, ModelsWithoutSpeakerIdEmptyBothMessages) {
  HotwordUtils utils;
  const std::string plain = AsString(speech::micro::test::BuildToneHotwordData({}));
  // Empty data and loadable data without speaker id share one outcome: both messages are emptied.
  // Data that does not load differs, as the test above shows, and leaves them untouched.
  for (const std::string& data : {std::string(), plain}) {
    AllEnrollmentData enrollment;
    (*enrollment.mutable_audio_samples())["u"].add_samples(Utterance(true));
    (*enrollment.mutable_data_versions())["u"] = "v1";
    AllSpeakerIdModels models;
    (*models.mutable_speaker_models())["u"].set_model("old");
    EXPECT_FALSE(utils.UpdateSpeakerModels(data, "u", &enrollment, &models));
    EXPECT_EQ(enrollment.audio_samples_size(), 0);
    EXPECT_EQ(enrollment.data_versions_size(), 0);
    EXPECT_EQ(models.speaker_models_size(), 0);
  }
}

TEST(HotwordUtilsTest, TrainsFromTheUtterancesThatHoldTheHotword) {
  HotwordUtils utils;
  const std::string data = SpeakerData();
  AllEnrollmentData enrollment;
  // The one utterance with a tone sits between two silent ones, so the test shows that a failure
  // neither stops the training nor puts a status under the wrong key.
  auto* utterances = (*enrollment.mutable_audio_samples())["alice"].mutable_utterance_info()->mutable_utterances();
  (*utterances)["a"] = Utterance(false);
  (*utterances)["b"] = Utterance(true, true);
  (*utterances)["c"] = Utterance(false);
  AllSpeakerIdModels models;
  base::test::ScopedLogCapture capture(false);
  EXPECT_TRUE(utils.UpdateSpeakerModels(data, "alice", &enrollment, &models));
  const AudioSamples& samples = enrollment.audio_samples().at("alice");
  EXPECT_TRUE(samples.model_up_to_date());
  EXPECT_EQ(samples.utterance_info().enrollment_state(), vocari_client::users::ENROLLMENT_STATE_ENROLLED);
  const auto& statuses = samples.utterance_info().utterance_statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses.at("a"), 9);
  EXPECT_EQ(statuses.at("b"), 0);
  EXPECT_EQ(statuses.at("c"), 9);
  const auto& info = models.speaker_models().at("alice");
  EXPECT_EQ(info.status(), vocari_client::users::ENROLLMENT_STATE_ENROLLED);
  // Three utterances went in, but only "b" counts towards the model.
  EXPECT_EQ(TrainCount(info.model()), 1);
  // The spelling has to match the logged text letter for letter.
  EXPECT_TRUE(Logged(capture, "sucess: 0"));
  EXPECT_TRUE(Logged(capture, "error: 9"));

  // Up to date and still loading: nothing changes.
  const std::string model = info.model();
  // The model was copied beforehand because info refers into models and would follow a change made
  // by this call, hiding it from the comparison.
  EXPECT_TRUE(utils.UpdateSpeakerModels(data, "alice", &enrollment, &models));
  EXPECT_EQ(models.speaker_models().at("alice").model(), model);

  EXPECT_FALSE(utils.UpdateSpeakerModels(data, "nobody", &enrollment, &models));
}

TEST(HotwordUtilsTest, AllUtterancesWithoutHotwordFail) {
  HotwordUtils utils;
  AllEnrollmentData enrollment;
  auto* utterances = (*enrollment.mutable_audio_samples())["bob"].mutable_utterance_info()->mutable_utterances();
  (*utterances)["x"] = Utterance(false);
  AllSpeakerIdModels models;
  (*models.mutable_speaker_models())["bob"].set_model("stale");
  base::test::ScopedLogCapture capture(false);
  EXPECT_FALSE(utils.UpdateSpeakerModels(SpeakerData(), "bob", &enrollment, &models));
  EXPECT_EQ(models.speaker_models().at("bob").status(), vocari_client::users::ENROLLMENT_STATE_FAILED);
  // The stale model is cleared on failure, so the user is not left with one that the current
  // utterances did not produce.
  EXPECT_TRUE(models.speaker_models().at("bob").model().empty());
  const AudioSamples& samples = enrollment.audio_samples().at("bob");
  EXPECT_EQ(samples.utterance_info().enrollment_state(), vocari_client::users::ENROLLMENT_STATE_FAILED);
  EXPECT_EQ(samples.utterance_info().utterance_statuses().at("x"), 9);
  // Set after a failure too: the flag says that the samples were dealt with, not that a usable
  // model exists.
  EXPECT_TRUE(samples.model_up_to_date());
  EXPECT_TRUE(Logged(capture, "All utterances have failed, see the log for the status of each one above."));
}

TEST(HotwordUtilsTest, FailedUtteranceInfoIsNotRetrained) {
  HotwordUtils utils;
  AllEnrollmentData enrollment;
  auto* info = (*enrollment.mutable_audio_samples())["carol"].mutable_utterance_info();
  (*info->mutable_utterances())["x"] = Utterance(true);
  // The utterance holds a tone and could be trained, so the missing statuses and model below come
  // from this state alone.
  info->set_enrollment_state(vocari_client::users::ENROLLMENT_STATE_FAILED);
  AllSpeakerIdModels models;
  EXPECT_FALSE(utils.UpdateSpeakerModels(SpeakerData(), "carol", &enrollment, &models));
  EXPECT_TRUE(enrollment.audio_samples().at("carol").model_up_to_date());
  EXPECT_EQ(enrollment.audio_samples().at("carol").utterance_info().utterance_statuses_size(), 0);
  EXPECT_EQ(models.speaker_models_size(), 0);
}

TEST(HotwordUtilsTest, OlderSamplesAndNoAudio) {
  HotwordUtils utils;
  AllEnrollmentData enrollment;
  (*enrollment.mutable_audio_samples())["dan"].add_samples(Utterance(true));
  (*enrollment.mutable_audio_samples())["eve"];
  AllSpeakerIdModels models;
  base::test::ScopedLogCapture capture(false);
  // Plain samples carry no utterance ids, so there is nowhere to store statuses; the model is
  // trained all the same.
  EXPECT_TRUE(utils.UpdateSpeakerModels(SpeakerData(), "dan", &enrollment, &models));
  EXPECT_EQ(TrainCount(models.speaker_models().at("dan").model()), 1);
  EXPECT_TRUE(Logged(capture, "SetEnrollmentStatuses: no uttid info!"));
  // An entry without audio returns true although no model is made, so callers must not take true
  // as a promise that one exists.
  EXPECT_TRUE(utils.UpdateSpeakerModels(SpeakerData(), "eve", &enrollment, &models));
  EXPECT_TRUE(enrollment.audio_samples().at("eve").model_up_to_date());
  EXPECT_EQ(models.speaker_models().count("eve"), 0u);
}

TEST(HotwordUtilsTest, EveryUserLeavesTheStoredEntriesAlone) {
  HotwordUtils utils;
  AllEnrollmentData enrollment;
  for (const char* user : {"f", "g"}) {
    (*(*enrollment.mutable_audio_samples())[user].mutable_utterance_info()->mutable_utterances())["1"] =
        Utterance(true);
  }
  const std::string before = enrollment.SerializeAsString();
  AllSpeakerIdModels models;
  // False even though both users get a model: the result speaks only for a named user.
  EXPECT_FALSE(utils.UpdateSpeakerModels(SpeakerData(), "", &enrollment, &models));
  EXPECT_EQ(enrollment.SerializeAsString(), before);
  EXPECT_EQ(TrainCount(models.speaker_models().at("f").model()), 1);
  EXPECT_EQ(TrainCount(models.speaker_models().at("g").model()), 1);
}

TEST(HotwordUtilsTest, UserIdsInLogsOnlyWithPiiLogging) {
  HotwordUtils utils;
  for (bool pii : {false, true}) {
    SCOPED_TRACE(pii);
    SetPiiLoggingEnabled(pii);
    AllEnrollmentData enrollment;
    (*enrollment.mutable_audio_samples())["secret-user"].add_samples(Utterance(true));
    AllSpeakerIdModels models;
    base::test::ScopedLogCapture capture(false);
    EXPECT_TRUE(utils.UpdateSpeakerModels(SpeakerData(), "secret-user", &enrollment, &models));
    // Expected with either setting, so a missing user id in the log cannot be due to the whole
    // line being missing.
    EXPECT_TRUE(Logged(capture, "Updated model for user: "));
    EXPECT_EQ(Logged(capture, "secret-user"), pii);
  }
  // The last pass leaves the logging on, so it is turned off for whatever runs next.
  SetPiiLoggingEnabled(false);
}

TEST(UsersProtoTest, WireTagsAndUnknownEnrollmentState) {
  vocari_client::users::SpeakerIdModelInfo info;
  info.set_model("m");
  info.set_status(vocari_client::users::ENROLLMENT_STATE_FAILED);
  // A tag byte is the field number times 8 plus the wire type: 0x0a is field 1 with a length, 0x10
  // is field 2 as a varint. FAILED is therefore 2 on the wire.
  EXPECT_EQ(info.SerializeAsString(), std::string("\x0a\x01m\x10\x02", 5));

  AudioSamples samples;
  samples.add_samples("s");
  (*samples.mutable_utterance_info()->mutable_utterance_statuses())["k"] = -1;
  samples.set_model_up_to_date(true);
  const std::string wire = samples.SerializeAsString();
  EXPECT_EQ(wire.substr(0, 3), std::string("\x0a\x01s", 3));
  // Field 2, the utterance info, starts right after the three bytes of the sample. The status
  // entry inside it has length 0x0e: 3 bytes of key, 1 tag and 10 of value make 14, or 16 with its
  // own tag and length.
  EXPECT_EQ(static_cast<uint8_t>(wire[3]), 0x12);
  // The status entry: key "k", then -1 as a ten-byte varint.
  EXPECT_NE(wire.find(std::string("\x1a\x0e\x0a\x01k\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 16)),
            std::string::npos);
  EXPECT_EQ(wire.substr(wire.size() - 2), std::string("\x18\x01", 2));

  // A state of 3 is not known: kept among the unknown fields and written back.
  const std::string three("\x0a\x01m\x10\x03", 5);
  vocari_client::users::SpeakerIdModelInfo parsed;
  // An unknown enum value is not a parse error, so only has_status tells that the state was not
  // understood.
  ASSERT_TRUE(parsed.ParseFromString(three));
  EXPECT_FALSE(parsed.has_status());
  EXPECT_EQ(parsed.SerializeAsString(), three);
}

}  // namespace
}  // namespace vocari
