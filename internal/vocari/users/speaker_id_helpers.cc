/*
 * Reads speaker data out of an optional detection record, turning an absent record into empty or
 * zero values so that callers need no check of their own.
 */
#include "internal/vocari/users/speaker_id_helpers.h"

namespace vocari_client {

std::string GetIdentifiedSpeaker(const OptionalHotwordDetectionInfo& info) {
  // The record can name a top speaker without a detection, and that name must not pass as an
  // identified one.
  if (!info || !info->speaker_detected) return std::string();
  return info->top_speaker;
}

bool HasIdentifiedSpeaker(const OptionalHotwordDetectionInfo& info) {
  return !GetIdentifiedSpeaker(info).empty();
}

std::string GetTopSpeaker(const OptionalHotwordDetectionInfo& info) {
  return info ? info->top_speaker : std::string();
}

std::vector<speech::micro::ConfidenceInterval> GetSpeakerIdDetails(
    const OptionalHotwordDetectionInfo& info) {
  return info ? info->confidence_intervals : std::vector<speech::micro::ConfidenceInterval>();
}

std::vector<float> GetSpeakerScores(const OptionalHotwordDetectionInfo& info,
                                    const std::vector<std::string>& user_ids) {
  std::vector<float> scores;
  for (const std::string& id : user_ids) {
    // Stays 0 for an absent record as well as for an unknown id, so the result has one score for
    // each id. Scores {b: 0.75} asked for a and b give {0, 0.75}.
    float score = 0.0f;
    if (info) {
      auto it = info->speaker_scores.find(id);
      if (it != info->speaker_scores.end()) score = it->second;
    }
    scores.push_back(score);
  }
  return scores;
}

bool IsSameIdentifiedSpeaker(const OptionalHotwordDetectionInfo& a,
                             const OptionalHotwordDetectionInfo& b) {
  // Presence is compared separately because an absent record and one without an identified speaker
  // both give an empty name.
  return a.has_value() == b.has_value() && GetIdentifiedSpeaker(a) == GetIdentifiedSpeaker(b);
}

}  // namespace vocari_client
