// Readers of the speaker-identification part of an optional hotword detection
// record: who was identified, who scored best, the detail entries and the scores of
// given users. Free functions without state; any thread may call them.
#ifndef INTERNAL_VOCARI_USERS_SPEAKER_ID_HELPERS_H_
#define INTERNAL_VOCARI_USERS_SPEAKER_ID_HELPERS_H_

#include <optional>
#include <string>
#include <vector>

#include "internal/vocari/audio_input/pipeline_state.h"

namespace vocari_client {

// The top speaker when the info is present, a speaker was detected and the text is
// not empty; else empty.
std::string GetIdentifiedSpeaker(const std::optional<HotwordDetectionInfo>& info);
// GetIdentifiedSpeaker is not empty.
bool HasIdentifiedSpeaker(const std::optional<HotwordDetectionInfo>& info);
// The top speaker whenever the info is present, detected or not; else empty.
std::string GetTopSpeaker(const std::optional<HotwordDetectionInfo>& info);
// The detail entries of the info; empty when it is absent.
std::vector<speech::micro::ConfidenceInterval> GetSpeakerIdDetails(
    const std::optional<HotwordDetectionInfo>& info);
// For each of |user_ids| in order, its score in the info's score map; 0 when the map
// has no entry or the info is absent.
std::vector<float> GetSpeakerScores(const std::optional<HotwordDetectionInfo>& info,
                                    const std::vector<std::string>& user_ids);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_SPEAKER_ID_HELPERS_H_
