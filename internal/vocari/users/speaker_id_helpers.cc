#include "internal/vocari/users/speaker_id_helpers.h"

namespace vocari_client {

std::string GetIdentifiedSpeaker(const std::optional<HotwordDetectionInfo>& info) {
  if (!info || !info->speaker_detected)
    return std::string();
  return info->top_speaker;
}

bool HasIdentifiedSpeaker(const std::optional<HotwordDetectionInfo>& info) {
  return !GetIdentifiedSpeaker(info).empty();
}

std::string GetTopSpeaker(const std::optional<HotwordDetectionInfo>& info) {
  return info ? info->top_speaker : std::string();
}

std::vector<speech::micro::ConfidenceInterval> GetSpeakerIdDetails(
    const std::optional<HotwordDetectionInfo>& info) {
  return info ? info->confidence_intervals : std::vector<speech::micro::ConfidenceInterval>();
}

std::vector<float> GetSpeakerScores(const std::optional<HotwordDetectionInfo>& info,
                                    const std::vector<std::string>& user_ids) {
  std::vector<float> scores;
  scores.reserve(user_ids.size());
  for (const std::string& user_id : user_ids) {
    float score = 0.0f;
    if (info) {
      auto it = info->speaker_scores.find(user_id);
      if (it != info->speaker_scores.end())
        score = it->second;
    }
    scores.push_back(score);
  }
  return scores;
}

}  // namespace vocari_client
