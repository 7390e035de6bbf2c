// Construction checks shared by every layer kind: a layer refuses a configuration whose
// matrices it cannot read safely. Each failure is logged at ERROR as "Check failed: "
// and a text naming the field; the caller's Create then returns null.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_LAYER_CHECKS_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_LAYER_CHECKS_H_

#include <cstdint>

#include "speech/tessel/engines/net/weight_matrix.h"

namespace tessel {

// |matrix| is present, holds |storage_type| elements, exactly |expected_size| of them
// (values present when that is not 0), and for TYPE_UINT8 has quantization type 1 or 2.
bool CheckLayerMatrix(const WeightMatrix* matrix, const char* name, int32_t storage_type,
                      int64_t expected_size);
// The same for each of a group that must hold exactly |count| matrices.
bool CheckLayerMatrixGroup(const WeightMatrixGroup& group, int64_t count, const char* name,
                           int32_t storage_type, int64_t expected_size);
// |array| holds |count| entries (present unless |count| is 0).
bool CheckLayerArray(const void* array, int64_t count, const char* name);

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_LAYER_CHECKS_H_
