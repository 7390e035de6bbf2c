/*
 * Loads hotword models through the micro hotword C interface to report a model's id, to tell
 * whether it can identify speakers, and to train speaker models from stored utterances. Each
 * request builds a short-lived HotwordInfo, whose destructor releases the handles.
 * UpdateSpeakerModels checks the hotword model and passes one user, or each stored user in turn,
 * to EnrollUtterances. That function puts the trained model and its state into the models message
 * and the result for each utterance into the samples it was given. Nothing is saved here; the
 * caller's messages are changed in memory.
 */
#include "internal/vocari/utils/hotword_utils.h"

#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "shared/utils/log_helpers.h"
#include "speech/micro/micro_hotword.h"

namespace vocari {
namespace {

using speech::micro::MicroHotwordDataCreate;
using speech::micro::MicroHotwordDataFree;
using speech::micro::MicroHotwordStateCreate;
using speech::micro::MicroHotwordStateFree;
using vocari_client::users::AllEnrollmentData;
using vocari_client::users::AllSpeakerIdModels;
using vocari_client::users::AudioSamples;
using vocari_client::users::SpeakerIdModelInfo;

constexpr int kMicroVersion = 213732097;
constexpr int32_t kUtteranceSampleRate = 16000;

// A view, not a copy: the pointer is valid only while the string exists unchanged.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string UserForLog(const std::string& user_id) {
  return IsPiiLoggingEnabled() ? user_id : std::string("[Redacted PII]");
}

// Little-endian 16-bit PCM into an aligned buffer; an odd trailing byte is ignored.
std::vector<int16_t> Samples(const std::string& audio) {
  // Integer division drops the odd byte, so 5 bytes give 2 samples.
  std::vector<int16_t> out(audio.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // Plain char may be signed; without the cast, a low byte of 0xFF would widen to -1 and fill
    // the high byte with ones.
    const uint8_t lo = static_cast<uint8_t>(audio[2 * i]);
    const uint8_t hi = static_cast<uint8_t>(audio[2 * i + 1]);
    // Bytes 0x34 0x12 become 0x1234, which is 4660, and 0xFF 0xFF becomes -1.
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return out;
}

}  // namespace

int GetMicroVersion() { return kMicroVersion; }

HotwordInfo::~HotwordInfo() {
  // The state refers to the data, so it goes first.
  MicroHotwordStateFree(hotword_state);
  MicroHotwordDataFree(hotword_data);
}

// Reports failure only through the handles. The state is created last and from the data, so
// callers need to test just hotword_state. Pass a fresh info, since existing handles are
// overwritten without being released.
void InitializeHotwordInfo(const std::string& hotword_data, HotwordInfo* info) {
  if (!info) {
    LOG(ERROR) << "Check failed: hotword_info";
    return;
  }
  info->hotword_data = MicroHotwordDataCreate(Bytes(hotword_data),
                                              static_cast<uint32_t>(hotword_data.size()),
                                              kUtteranceSampleRate, nullptr, nullptr);
  if (!info->hotword_data) {
    LOG(ERROR) << "Check failed: hotword_info->hotword_data != nullptr "
               << "Failed to initialize hotword data.";
    return;
  }
  info->hotword_state = MicroHotwordStateCreate(info->hotword_data, 1);
  if (!info->hotword_state) {
    LOG(ERROR) << "Check failed: hotword_info->hotword_state != nullptr "
               << "Failed to initialize hotword state.";
    // Cleared after the release, so the destructor does not free the same data again.
    MicroHotwordDataFree(info->hotword_data);
    info->hotword_data = nullptr;
  }
}

HotwordUtils::~HotwordUtils() = default;

std::string HotwordUtils::GetModelId(const std::string& hotword_data) {
  if (hotword_data.empty()) return std::string();
  HotwordInfo info;
  InitializeHotwordInfo(hotword_data, &info);
  if (!info.hotword_state) return std::string();
  const char* id = speech::micro::MicroHotwordDataGetModelId(info.hotword_data);
  // The id is copied into a string before info is destroyed and its data released.
  return id ? std::string(id) : std::string();
}

// Also false for an empty model and for one that does not load, so a caller cannot tell these from
// a model without the feature.
bool HotwordUtils::SupportsSpeakerId(const std::string& hotword_data) {
  if (hotword_data.empty()) return false;
  HotwordInfo info;
  InitializeHotwordInfo(hotword_data, &info);
  if (!info.hotword_state) return false;
  return speech::micro::MicroHotwordDataSupportsSpeakerId(info.hotword_data) != 0;
}

// Empty hotword data, or a model that loads but lacks speaker id, wipes both messages. With a user
// id the result is that user's enrollment; with an empty id each stored user is enrolled and the
// result is false whatever the outcomes.
bool HotwordUtils::UpdateSpeakerModels(const std::string& hotword_data, const std::string& user_id,
                                       AllEnrollmentData* enrollment, AllSpeakerIdModels* models) {
  if (hotword_data.empty()) {
    enrollment->Clear();
    models->Clear();
    return false;
  }
  HotwordInfo info;
  InitializeHotwordInfo(hotword_data, &info);
  // A model that does not load says nothing about the stored enrollment: keep it.
  if (!info.hotword_state) return false;
  if (!speech::micro::MicroHotwordDataSupportsSpeakerId(info.hotword_data)) {
    enrollment->Clear();
    models->Clear();
    return false;
  }
  if (!user_id.empty()) {
    auto it = enrollment->mutable_audio_samples()->find(user_id);
    // A user without stored audio leaves both messages unchanged.
    if (it == enrollment->mutable_audio_samples()->end()) return false;
    return EnrollUtterances(it->first, hotword_data, info.hotword_state, &it->second, models);
  }
  for (const auto& entry : enrollment->audio_samples()) {
    const std::string user = entry.first;
    AudioSamples samples = entry.second;
    EnrollUtterances(user, hotword_data, info.hotword_state, &samples, models);
  }
  return false;
}

// Tries to reuse the existing model first, then gathers the utterances, trains, and records the
// outcome in both messages.
bool EnrollUtterances(const std::string& user_id, const std::string& hotword_data,
                      speech::micro::OrvaneHotwordState* hotword_state, AudioSamples* samples,
                      AllSpeakerIdModels* models) {
  using vocari_client::users::ENROLLMENT_STATE_ENROLLED;
  using vocari_client::users::ENROLLMENT_STATE_FAILED;
  // Reuse needs a non-empty model that the state accepts; otherwise control falls through to
  // training.
  if (samples->model_up_to_date()) {
    auto it = models->speaker_models().find(user_id);
    if (it != models->speaker_models().end() && !it->second.model().empty()) {
      const std::string& model = it->second.model();
      if (speech::micro::MicroHotwordStateSetSpeakerModel(hotword_state, 0, Bytes(model),
                                                          static_cast<uint32_t>(model.size())) ==
          speech::micro::VHX_SUCCESS) {
        return true;
      }
    }
  }
  // These point into samples, so its utterances must not change before training is done.
  std::vector<const std::string*> utterances;
  bool with_ids = false;
  bool failed_before = false;
  // Utterances with ids take precedence; the plain samples are used only when there are none.
  if (samples->has_utterance_info() && samples->utterance_info().utterances_size() > 0) {
    with_ids = true;
    // A recorded failure is final for these utterances: they are not trained again, and the call
    // ends in false.
    if (samples->utterance_info().enrollment_state() == ENROLLMENT_STATE_FAILED) {
      failed_before = true;
    } else {
      for (const auto& u : samples->utterance_info().utterances()) utterances.push_back(&u.second);
    }
  } else {
    for (const std::string& s : samples->samples()) utterances.push_back(&s);
  }
  if (!failed_before) {
    // Having nothing to train counts as success and creates no entry in models.
    if (utterances.empty()) {
      samples->set_model_up_to_date(true);
      LOG(INFO) << "Updated model for user: " << UserForLog(user_id);
      return true;
    }
    // This inserts the entry if it is absent, so a user whose training fails still gets one.
    SpeakerIdModelInfo* info = &(*models->mutable_speaker_models())[user_id];
    // Owns the decoded buffers that the pointers refer to and must outlive the enroll call.
    // Pointers, counts and statuses all follow the order of the utterances.
    std::vector<std::vector<int16_t>> audio;
    std::vector<const int16_t*> pointers;
    std::vector<uint32_t> counts;
    for (const std::string* u : utterances) audio.push_back(Samples(*u));
    for (const auto& a : audio) {
      pointers.push_back(a.data());
      counts.push_back(static_cast<uint32_t>(a.size()));
    }
    std::vector<int32_t> statuses(utterances.size(), 0);
    uint8_t* model = nullptr;
    uint32_t model_size = 0;
    speech::micro::MicroHotwordEnrollUtterances(
        static_cast<int32_t>(pointers.size()), pointers.data(), counts.data(),
        kUtteranceSampleRate, Bytes(hotword_data), static_cast<uint32_t>(hotword_data.size()),
        &model, &model_size, statuses.data());
    bool success = false;
    for (size_t i = 0; i < statuses.size(); ++i) {
      // One accepted utterance is enough, and low confidence counts as accepted: one such result
      // beside two errors is still a success.
      if (statuses[i] == speech::micro::VHX_ENROLLMENT_SUCCESS ||
          statuses[i] == speech::micro::VHX_ENROLLMENT_LOW_CONFIDENCE) {
        LOG(INFO) << "EnrollUtterances " << i << " sucess: " << statuses[i];
        success = true;
      } else {
        LOG(ERROR) << "EnrollUtterances " << i << " error: " << statuses[i];
      }
    }
    if (success && model) {
      // The size is given explicitly, so zero bytes inside the model are kept; the buffer can be
      // freed once copied.
      info->set_model(std::string(reinterpret_cast<const char*>(model), model_size));
      free(model);
      info->set_status(ENROLLMENT_STATE_ENROLLED);
      if (with_ids) samples->mutable_utterance_info()->set_enrollment_state(ENROLLMENT_STATE_ENROLLED);
      SetEnrollmentStatuses(samples, statuses);
      samples->set_model_up_to_date(true);
      LOG(INFO) << "Updated model for user: " << UserForLog(user_id);
      return true;
    }
    // Covers both a missing model, where free does nothing, and a model returned with no accepted
    // utterance.
    free(model);
    LOG(ERROR) << "All utterances have failed, see the log for the status of each one above.";
    info->set_status(ENROLLMENT_STATE_FAILED);
    // Removes an earlier model, so that none remains beside the failed state.
    info->set_model(std::string());
    if (with_ids) samples->mutable_utterance_info()->set_enrollment_state(ENROLLMENT_STATE_FAILED);
    SetEnrollmentStatuses(samples, statuses);
  }
  LOG(ERROR) << "Failed to update model for user: " << UserForLog(user_id);
  // Set after a failure too. The shortcut at the top also needs a non-empty model, which a failed
  // training has cleared.
  samples->set_model_up_to_date(true);
  return false;
}

// Matches by position: the second utterance visited gets the second status. This holds because the
// map is walked in the same order as when the audio was gathered, so it must not be modified in
// between.
void SetEnrollmentStatuses(AudioSamples* samples, const std::vector<int32_t>& statuses) {
  // Plain samples have no ids under which a status could be stored.
  if (!samples->has_utterance_info() || samples->utterance_info().utterances_size() == 0) {
    LOG(INFO) << "SetEnrollmentStatuses: no uttid info!";
    return;
  }
  vocari_client::users::UtteranceInfo* info = samples->mutable_utterance_info();
  size_t i = 0;
  for (const auto& u : info->utterances()) {
    // With fewer statuses than utterances, the remaining ones keep what they had.
    if (i >= statuses.size()) break;
    (*info->mutable_utterance_statuses())[u.first] = statuses[i];
    LOG(INFO) << "Setting Enrollment Status : " << (IsPiiLoggingEnabled() ? u.first : "[Redacted PII]")
              << " " << statuses[i];
    ++i;
  }
}

}  // namespace vocari
