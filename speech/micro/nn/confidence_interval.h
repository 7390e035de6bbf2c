// One confidence-interval record of the speaker verifier: the interval's label,
// whether the best speaker score fell inside [left, right), and the two boundaries.
// The record is copied byte for byte out of the verifier's results into the
// front-end's detection records, so its layout is fixed at 16 bytes.
//
// A plain value; no threading constraints.
#ifndef SPEECH_MICRO_NN_CONFIDENCE_INTERVAL_H_
#define SPEECH_MICRO_NN_CONFIDENCE_INTERVAL_H_

#include <cstdint>
#include <type_traits>

namespace speech {
namespace micro {

struct ConfidenceInterval {
  int32_t label = 0;
  int32_t inside = 0;  // 1 when the best score lies in [left, right).
  float left = 0.0f;
  float right = 0.0f;
};

static_assert(sizeof(ConfidenceInterval) == 16, "the record is 16 bytes");
static_assert(std::is_trivially_copyable<ConfidenceInterval>::value,
              "the record is copied as bytes");

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_NN_CONFIDENCE_INTERVAL_H_
