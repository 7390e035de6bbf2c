// TtsResult: the synthesized speech of one utterance as the speech-service client
// hands it to its owner: the encoded audio exactly as received (chunks appended
// in arrival order) and the timepoints the service attached to it.
//
// A plain copyable value; copies are deep.
#ifndef INTERNAL_SONDERCLIENT_TTS_RESULT_H_
#define INTERNAL_SONDERCLIENT_TTS_RESULT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace speech {
namespace sonder {
class TtsTimepoint;
}  // namespace sonder
}  // namespace speech

namespace vocari {

struct TtsResult {
  struct Timepoint {
    int64_t time = 0;  // Microseconds.
    int32_t kind = 0;  // 0, 1 or 2.
    std::string text;

    bool operator==(const Timepoint& other) const {
      return time == other.time && kind == other.kind && text == other.text;
    }
  };

  std::string audio;
  std::vector<Timepoint> timepoints;
};

// The one conversion from the service's timepoint: seconds become microseconds,
// truncated toward zero and saturated at the int64 range (NaN gives 0); types 1
// and 2 are kept and every other type gives 0; the text is the position's text,
// empty without a position.
TtsResult::Timepoint TimepointFromSonder(const speech::sonder::TtsTimepoint& timepoint);

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TTS_RESULT_H_
