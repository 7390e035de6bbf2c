#include "internal/sonderclient/tts_result.h"

#include <cmath>
#include <limits>

#include "internal/sonderclient/proto/synthesizer.pb.h"

namespace vocari {

namespace {

int64_t SecondsToMicroseconds(double seconds) {
  const double micros = seconds * 1000000.0;
  // Converting NaN or a value outside the range is undefined; the service's
  // number is outside input.
  if (std::isnan(micros)) return 0;
  // 2^63 is exactly representable; every double below it converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (micros >= kLimit) return std::numeric_limits<int64_t>::max();
  if (micros <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(micros);
}

}  // namespace

TtsResult::Timepoint TimepointFromSonder(const speech::sonder::TtsTimepoint& timepoint) {
  TtsResult::Timepoint result;
  result.time = SecondsToMicroseconds(timepoint.time_seconds());
  const int kind = static_cast<int>(timepoint.kind());
  result.kind = (kind == 1 || kind == 2) ? kind : 0;
  if (timepoint.has_position()) result.text = timepoint.position().text();
  return result;
}

}  // namespace vocari
