// A layer's weight matrix in memory (WeightMatrix) and on disk
// (SerializedTesselMatrix).
//
// A WeightMatrix belongs to one layer-kind record (its owner) and knows its shape only
// through expressions over the owner's fields, evaluated whenever needed; a stored
// matrix carries no dimensions, so its byte count is checked against the shape at load
// time. Shapes are computed in 64 bits and a negative or overflowing shape is -1, so a
// product that would wrap in 32 bits never matches a stored byte count.
#ifndef SPEECH_TESSEL_ENGINES_NET_WEIGHT_MATRIX_H_
#define SPEECH_TESSEL_ENGINES_NET_WEIGHT_MATRIX_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/micro/data/io_stream.h"
#include "speech/tessel/engines/net/config_types.h"

namespace tessel {

// The record a matrix is stored as. Owns its `values` block (16-byte aligned).
class SerializedTesselMatrix : public micro::DataStruct {
 public:
  SerializedTesselMatrix();
  ~SerializedTesselMatrix() override;
  SerializedTesselMatrix(const SerializedTesselMatrix&) = delete;
  SerializedTesselMatrix& operator=(const SerializedTesselMatrix&) = delete;

  bool Read(micro::IoStream* stream) override;
  bool Write(micro::IoOutputStream* stream) const override;

  int16_t version = 0;
  int32_t values_size = 0;
  uint8_t* values = nullptr;
  int32_t storage_type = 0;
  float range_min = 0;
  float range_max = 0;
  int32_t layout = 0;
  int32_t quantization_type = 0;
};

// Element width of a storage type; 0 for an unknown one (after logging "Unknown
// storage type <n>").
int StorageTypeWidth(int32_t storage_type);

class WeightMatrix {
 public:
  // A shape expression over the owner record; -1 when the shape is invalid.
  using ShapeFn = int64_t (*)(const void* owner);

  explicit WeightMatrix(int32_t storage_type = TYPE_FLOAT);
  ~WeightMatrix();
  WeightMatrix(const WeightMatrix&) = delete;
  WeightMatrix& operator=(const WeightMatrix&) = delete;

  // Stores the owner and the three expressions, replacing earlier ones.
  void Bind(const void* owner, ShapeFn rows, ShapeFn cols, ShapeFn size);
  // Replaces `values_` with a zero-filled block of size() elements (empty for 0).
  // Fails for an unknown storage type, an invalid shape or a refused allocation.
  bool AllocateValues();
  // Reads one SerializedTesselMatrix and takes it over.
  bool Load(micro::IoStream* stream);
  bool Save(micro::IoOutputStream* stream) const;
  // Requires that no values are held yet ("nullptr == values_"), binds, then loads.
  bool Read(const void* owner, ShapeFn rows, ShapeFn cols, ShapeFn size,
            micro::IoStream* stream);

  int64_t rows() const { return rows_ ? rows_(owner_) : 0; }
  int64_t cols() const { return cols_ ? cols_(owner_) : 0; }
  int64_t size() const { return size_ ? size_(owner_) : 0; }
  // size() times the element width; -1 for an invalid shape or storage type.
  int64_t ByteSize() const;
  // Bytes of the block `values_` holds (set by Load and AllocateValues). Differs from
  // ByteSize() only when the owner's size fields changed after the values came.
  int64_t HeldBytes() const { return values_ ? held_bytes_ : 0; }

  template <typename T>
  const T* values() const {
    return static_cast<const T*>(values_);
  }
  template <typename T>
  T* mutable_values() {
    return static_cast<T*>(values_);
  }

  float range_min = 0;
  float range_max = 0;
  int32_t layout = 0;
  int32_t quantization_type = 0;
  int32_t storage_type_;
  void* values_ = nullptr;

 private:
  const void* owner_ = nullptr;
  int64_t held_bytes_ = 0;
  ShapeFn rows_ = nullptr;
  ShapeFn cols_ = nullptr;
  ShapeFn size_ = nullptr;
};

using WeightMatrixGroup = std::vector<std::unique_ptr<WeightMatrix>>;

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_WEIGHT_MATRIX_H_
