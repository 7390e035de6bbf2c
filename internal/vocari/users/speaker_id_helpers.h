// Reading the speaker-identification part of an optional hotword detection record:
// the identified speaker, the top speaker, the speaker-id detail entries and the
// scores of given users. Plain functions; any thread.
#ifndef INTERNAL_VOCARI_USERS_SPEAKER_ID_HELPERS_H_
#define INTERNAL_VOCARI_USERS_SPEAKER_ID_HELPERS_H_

#include <optional>
#include <string>
#include <vector>

#include "internal/vocari/audio_input/pipeline_state.h"

namespace vocari_client {

using OptionalHotwordDetectionInfo = std::optional<HotwordDetectionInfo>;

// The top speaker when the record is present, its speaker was detected and the text
// is not empty; else empty.
std::string GetIdentifiedSpeaker(const OptionalHotwordDetectionInfo& info);
bool HasIdentifiedSpeaker(const OptionalHotwordDetectionInfo& info);
// The top speaker whenever the record is present; empty when absent.
std::string GetTopSpeaker(const OptionalHotwordDetectionInfo& info);
// The speaker-id detail entries; empty for an absent record.
std::vector<speech::micro::ConfidenceInterval> GetSpeakerIdDetails(
    const OptionalHotwordDetectionInfo& info);
// For each user id in order, its score; 0 when the record has none for it.
std::vector<float> GetSpeakerScores(const OptionalHotwordDetectionInfo& info,
                                    const std::vector<std::string>& user_ids);
// Both present or both absent, with the same identified speaker.
bool IsSameIdentifiedSpeaker(const OptionalHotwordDetectionInfo& a,
                             const OptionalHotwordDetectionInfo& b);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_SPEAKER_ID_HELPERS_H_
