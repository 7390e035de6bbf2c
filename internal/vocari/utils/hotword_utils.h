// What the rest of the system uses of the hotword library without touching its
// C-style records: a hotword model's id, whether it supports speaker id, and training
// the enrolled users' speaker models from their stored utterances. The hotword model is
// always the raw hotword data bytes; every call builds and frees its own short-lived
// detector objects, so an object holds no state and separate calls share nothing.
// Data that does not load gives an empty id, no speaker-id support and no update; it
// is logged at error severity and never ends the process.
#ifndef INTERNAL_VOCARI_UTILS_HOTWORD_UTILS_H_
#define INTERNAL_VOCARI_UTILS_HOTWORD_UTILS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "internal/vocari/users/users.pb.h"

namespace speech {
namespace micro {
struct OrvaneHotwordData;
struct OrvaneHotwordState;
}  // namespace micro
}  // namespace speech

namespace vocari {

// The hotword library's version number, sent as `micro_version` in settings queries.
int GetMicroVersion();

class HotwordUtils {
 public:
  virtual ~HotwordUtils();

  // Empty for empty data, for data without a model id and for data that does not load.
  virtual std::string GetModelId(const std::string& hotword_data);
  virtual bool SupportsSpeakerId(const std::string& hotword_data);
  // Trains the speaker model of |user_id| (every user when empty, leaving the stored
  // enrollment entries as they are) from |enrollment|, updating both messages. Returns
  // true when the named user's model was updated or is still valid.
  virtual bool UpdateSpeakerModels(const std::string& hotword_data, const std::string& user_id,
                                   vocari_client::users::AllEnrollmentData* enrollment,
                                   vocari_client::users::AllSpeakerIdModels* models);
};

// A detector data and state for one call; freed together (data first) with the pair.
struct HotwordInfo {
  HotwordInfo() = default;
  HotwordInfo(const HotwordInfo&) = delete;
  HotwordInfo& operator=(const HotwordInfo&) = delete;
  ~HotwordInfo();

  speech::micro::OrvaneHotwordData* hotword_data = nullptr;
  speech::micro::OrvaneHotwordState* hotword_state = nullptr;
};

// Leaves |info| empty, after an error line, when the data or the state cannot be made.
void InitializeHotwordInfo(const std::string& hotword_data, HotwordInfo* info);

bool EnrollUtterances(const std::string& user_id, const std::string& hotword_data,
                      speech::micro::OrvaneHotwordState* hotword_state,
                      vocari_client::users::AudioSamples* samples,
                      vocari_client::users::AllSpeakerIdModels* models);

void SetEnrollmentStatuses(vocari_client::users::AudioSamples* samples,
                           const std::vector<int32_t>& statuses);

}  // namespace vocari

#endif  // INTERNAL_VOCARI_UTILS_HOTWORD_UTILS_H_
