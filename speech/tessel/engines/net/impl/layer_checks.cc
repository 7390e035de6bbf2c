/*
 * Compares what a layer configuration holds with what the layer expects, and stops at the first
 * mismatch, which it logs before returning false. The group check tests the number of matrices and
 * then passes each one through the single-matrix check with the same expected type and size.
 */
#include "speech/tessel/engines/net/impl/layer_checks.h"

#include "base/logging.h"
#include "speech/tessel/engines/net/record_codec.h"

namespace tessel {

bool CheckLayerMatrix(const WeightMatrix* matrix, const char* name, int32_t storage_type,
                      int64_t expected_size) {
  if (!matrix) {
    LOG(ERROR) << "Check failed: " << name << " != nullptr";
    return false;
  }
  if (matrix->storage_type_ != storage_type) {
    LOG(ERROR) << "Check failed: " << name << "->storage_type_ == " << storage_type << " ("
               << matrix->storage_type_ << " vs. " << storage_type << ")";
    return false;
  }
  // Bytes per element: 6 float elements must hold 24 bytes, 6 uint8 elements 6.
  const int64_t width = storage_type == TYPE_FLOAT ? 4 : 1;
  // The declared size and the bytes held are tested separately, since a matching shape alone does
  // not prove that the values are there. A negative expected size is refused first.
  if (expected_size < 0 || matrix->size() != expected_size ||
      matrix->HeldBytes() != CheckedProduct({expected_size, width})) {
    LOG(ERROR) << "Check failed: " << name << " holds " << expected_size << " elements ("
               << matrix->HeldBytes() << " bytes held)";
    return false;
  }
  if (storage_type == TYPE_UINT8 &&
      matrix->quantization_type != QUANTIZATION_ASYMMETRIC_UINT8 &&
      matrix->quantization_type != QUANTIZATION_SYMMETRIC_INT8) {
    LOG(ERROR) << "Check failed: " << name
               << "->quantization_type is QUANTIZATION_ASYMMETRIC_UINT8 or "
                  "QUANTIZATION_SYMMETRIC_INT8 ("
               << matrix->quantization_type << ")";
    return false;
  }
  return true;
}

bool CheckLayerMatrixGroup(const WeightMatrixGroup& group, int64_t count, const char* name,
                           int32_t storage_type, int64_t expected_size) {
  if (count < 0 || static_cast<int64_t>(group.size()) != count) {
    LOG(ERROR) << "Check failed: " << name << ".size() == " << count << " (" << group.size()
               << " vs. " << count << ")";
    return false;
  }
  for (const auto& matrix : group) {
    if (!CheckLayerMatrix(matrix.get(), name, storage_type, expected_size)) return false;
  }
  return true;
}

// A null array passes only for a count of 0. A raw pointer carries no length, so only presence is
// tested.
bool CheckLayerArray(const void* array, int64_t count, const char* name) {
  if (count < 0 || (count > 0 && !array)) {
    LOG(ERROR) << "Check failed: " << name << " holds " << count << " entries";
    return false;
  }
  return true;
}

}  // namespace tessel
