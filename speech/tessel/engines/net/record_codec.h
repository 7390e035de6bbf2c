// The one reader and writer of the tagged-field records of a network configuration.
//
// A record is a field count (1 byte) and that many fields, each a 1-byte id and its
// value. Every record type describes its fields in a RecordLayout table (id, kind or
// width, dependencies in test order, read default, construction value, emission
// condition, invariant, writer order) and hands its Read and Write to ReadRecord and
// WriteRecord.
//
// Beyond the plain format the reader keeps sizes and data in step: a size, count or
// flag field that has sized or selected data already read in the record may not occur
// again; an array, record, matrix or matrix group may occur only once; size fields may
// not be negative; a bool is 0 or 1. Every refusal is an ERROR line and a false result.
#ifndef SPEECH_TESSEL_ENGINES_NET_RECORD_CODEC_H_
#define SPEECH_TESSEL_ENGINES_NET_RECORD_CODEC_H_

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "speech/micro/data/io_stream.h"
#include "speech/tessel/engines/net/weight_matrix.h"

namespace tessel {

enum class FieldKind : uint8_t {
  kBool,
  kUint8,
  kInt16,
  kUint16,
  kInt32,
  kFloat32,
  kArray,           // Primitive array, alignment 16; field is a T* block.
  kMatrixGroup,     // WeightMatrixGroup: count matrix records back to back.
  kOptionalMatrix,  // std::unique_ptr<WeightMatrix>: a matrix record or one 0 byte.
  kNested,          // A DataStruct held by the record, read in place.
  kCustom,          // Read and written by the field's own hooks.
};

bool IsScalarKind(FieldKind kind);

enum class Absent : uint8_t {
  kDefault,         // Takes its read default (arrays empty, matrices none).
  kRequired,        // "%s has not been set yet."
  kNotImplemented,  // A nested record without a default: "Not implemented yet".
};

enum class Emit : uint8_t {
  kAlways,
  kNotValue,  // Scalar differs from |emit_unless|.
  kPresent,   // Array block is not empty.
  kCustom,    // |emit_if|.
};

struct FieldLayout {
  uint8_t id = 0;
  std::string name;
  FieldKind kind = FieldKind::kInt32;
  // Fields that must have been read before this one, in test order.
  std::vector<uint8_t> deps;
  // Fields besides |deps| whose values size or select this field's data.
  std::vector<uint8_t> extra_locks;
  // A size field: negative values are refused.
  bool nonnegative = false;
  Absent absent = Absent::kDefault;
  double read_default = 0;
  // Value given before the first field is read (the version of layer records).
  bool has_read_start = false;
  double read_start = 0;
  double construction = 0;
  // Address of the field in the record.
  std::function<void*(void* record)> at;
  // Arrays: element width and element count (payload rules included). Count returns
  // false when the sizes are negative or overflow.
  size_t element_size = 0;
  std::function<bool(const void* record, int64_t* count)> count;
  // Matrices: shape; matrix groups use |count| for the number of matrices.
  WeightMatrix::ShapeFn rows = nullptr;
  WeightMatrix::ShapeFn cols = nullptr;
  WeightMatrix::ShapeFn size = nullptr;
  Emit emit = Emit::kAlways;
  double emit_unless = 0;
  std::function<bool(const void* record)> emit_if;
  // Checked when the field was not read: the check text and the condition.
  std::string invariant;
  std::function<bool(const void* record)> invariant_holds;
  // kCustom fields.
  std::function<bool(void* record, micro::IoStream* stream)> read_custom;
  std::function<bool(const void* record, micro::IoOutputStream* stream)> write_custom;
  // The hooks log their own failure lines; no "Failed to read/write %s" is added.
  bool custom_logs_failure = false;
};

struct RecordLayout {
  RecordLayout(std::string name, std::vector<FieldLayout> fields,
             std::vector<uint8_t> writer_order);
  const FieldLayout* Find(uint8_t id) const {
    return index[id] < 0 ? nullptr : &fields[index[id]];
  }

  std::string name;
  std::vector<FieldLayout> fields;  // Declaration order.
  std::vector<uint8_t> writer_order;
  std::array<int, 256> index;
};

// Gives every scalar field its construction value.
void ConstructRecord(const RecordLayout& layout, void* record);
bool ReadRecord(const RecordLayout& layout, void* record, micro::IoStream* stream);
// |order| replaces the writer order (tests write shuffled records with it).
bool WriteRecord(const RecordLayout& layout, const void* record,
                 micro::IoOutputStream* stream,
                 const std::vector<uint8_t>* order = nullptr);
// Fields WriteRecord would emit, in writer order.
std::vector<uint8_t> EmittedFields(const RecordLayout& layout, const void* record);

// Scalar access by kind.
double GetScalar(FieldKind kind, const void* address);
void SetScalar(FieldKind kind, void* address, double value);

// Checked products for counts and shapes: -1 when any factor is negative or the
// product does not fit in 63 bits.
int64_t CheckedProduct(std::initializer_list<int64_t> factors);

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_RECORD_CODEC_H_
