/*
 * Moves a layer's weights between a memory block and a stored record, checking the byte count
 * against a shape computed from the owner's fields. Load reads a temporary SerializedTesselMatrix
 * through the field table and takes over its block; Save lends the matrix's block to such a record
 * for writing. Bind has to come first for a matrix with elements, since without shape functions
 * the size is 0.
 */
#include "speech/tessel/engines/net/weight_matrix.h"

#include <cstring>
#include <limits>

#include "base/logging.h"
#include "speech/micro/data/data_struct_util.h"
#include "speech/tessel/engines/net/logged_check.h"
#include "speech/tessel/engines/net/field_table.h"

namespace tessel {
namespace {

using R = SerializedTesselMatrix;

const RecordLayout& MatrixRecordLayout() {
  static const RecordLayout* layout = [] {
    std::vector<FieldLayout> f;
    f.push_back(fields::Scalar(1, "version", FieldKind::kInt16, &R::version, 0, 0,
                             Emit::kNotValue, 0));
    f.back().has_read_start = true;
    f.push_back(fields::Size32(253, "values_size", &R::values_size));
    f.back().absent = Absent::kRequired;
    // The element count comes from values_size, so id 253 must be read first; a stream that gives
    // id 2 before it is refused.
    f.push_back(fields::Array(2, "values", &R::values, {253},
                            +[](const R& r) -> int64_t { return r.values_size; }));
    f.back().absent = Absent::kRequired;
    // An empty matrix still writes id 2, which Read requires.
    f.back().emit = Emit::kAlways;
    f.push_back(fields::Scalar(3, "storage_type", FieldKind::kInt32, &R::storage_type, 0, 0,
                             Emit::kAlways));
    f.back().absent = Absent::kRequired;
    f.push_back(fields::Float(4, "range_min", &R::range_min, 0));
    f.push_back(fields::Float(5, "range_max", &R::range_max, 0));
    f.push_back(fields::Scalar(6, "layout", FieldKind::kInt32, &R::layout, 0, 0,
                             Emit::kNotValue, 0));
    f.push_back(fields::Scalar(7, "quantization_type", FieldKind::kInt32,
                             &R::quantization_type, 0, 0, Emit::kNotValue, 0));
    f.back().has_read_start = true;
    return new RecordLayout("SerializedTesselMatrix", std::move(f),
                          {1, 253, 2, 3, 4, 5, 6, 7});
  }();
  return *layout;
}

}  // namespace

SerializedTesselMatrix::SerializedTesselMatrix() { ConstructRecord(MatrixRecordLayout(), this); }

// Frees whatever values points to at that moment, so Load and Save clear the pointer before their
// local record goes away.
SerializedTesselMatrix::~SerializedTesselMatrix() { micro::AlignedFree(&values); }

bool SerializedTesselMatrix::Read(micro::IoStream* stream) {
  return ReadRecord(MatrixRecordLayout(), this, stream);
}

bool SerializedTesselMatrix::Write(micro::IoOutputStream* stream) const {
  return WriteRecord(MatrixRecordLayout(), this, stream);
}

int StorageTypeWidth(int32_t storage_type) {
  switch (storage_type) {
    case TYPE_FLOAT:
      return 4;
    case TYPE_UINT8:
      return 1;
    default:
      LOG(ERROR) << "Unknown storage type " << storage_type;
      return 0;
  }
}

WeightMatrix::WeightMatrix(int32_t storage_type) : storage_type_(storage_type) {}

WeightMatrix::~WeightMatrix() { micro::AlignedFree(&values_, 16, 0); }

// Keeps the raw pointer and evaluates nothing yet, so the owner must outlive every later shape
// query.
void WeightMatrix::Bind(const void* owner, ShapeFn rows, ShapeFn cols, ShapeFn size) {
  owner_ = owner;
  rows_ = rows;
  cols_ = cols;
  size_ = size;
}

int64_t WeightMatrix::ByteSize() const {
  int width = StorageTypeWidth(storage_type_);
  // Without this test a width of 0 would make an unknown type look like an empty matrix.
  if (width == 0) return -1;
  return CheckedProduct({size(), width});
}

bool WeightMatrix::AllocateValues() {
  // Released before the shape is checked, so a failed call loses the old values too.
  micro::AlignedFree(&values_, 16, 0);
  int64_t bytes = ByteSize();
  if (bytes < 0) return false;
  if (bytes == 0) return true;
  void* values = nullptr;
  if (static_cast<uint64_t>(bytes) <= std::numeric_limits<size_t>::max())
    values = micro::AlignedAlloc(static_cast<size_t>(bytes), 16, 0);
  TESSEL_CHECK_OR_RETURN(values != nullptr, false);
  std::memset(values, 0, static_cast<size_t>(bytes));
  values_ = values;
  held_bytes_ = bytes;
  return true;
}

bool WeightMatrix::Load(micro::IoStream* stream) {
  SerializedTesselMatrix record;
  if (!record.Read(stream)) return false;
  if (record.version != 0) {
    LOG(INFO) << "Unknown version SerializedTesselMatrix version " << record.version;
    return false;
  }
  storage_type_ = record.storage_type;
  int width = StorageTypeWidth(storage_type_);
  if (width == 0) return false;
  // A 3 by 2 float matrix expects 6 * 4 = 24 bytes. A negative result is refused on its own, so an
  // invalid shape cannot match a negative stored count.
  int64_t expected = CheckedProduct({size(), width});
  if (expected < 0 || record.values_size != expected) {
    LOG(INFO) << "Loaded matrix does not match size expression";
    return false;
  }
  // The old block goes only after the last check, so a refused record leaves it in place.
  micro::AlignedFree(&values_, 16, 0);
  values_ = record.values;
  held_bytes_ = record.values_size;
  record.values = nullptr;
  range_min = record.range_min;
  range_max = record.range_max;
  layout = record.layout;
  quantization_type = record.quantization_type;
  return true;
}

bool WeightMatrix::Save(micro::IoOutputStream* stream) const {
  int64_t bytes = ByteSize();
  if (bytes < 0) return false;
  // values_size is 32 bits wide: 536870912 floats need 2147483648 bytes, one too many.
  if (bytes > std::numeric_limits<int32_t>::max()) {
    LOG(ERROR) << "Matrix of " << bytes << " bytes is too large to store";
    return false;
  }
  // If the owner's sizes grew after the values came, writing would run past the block: 48 bytes
  // held cannot serve a 4 by 4 float shape, which needs 64.
  if (bytes > HeldBytes()) {
    LOG(ERROR) << "Matrix holds " << HeldBytes() << " bytes; its shape needs " << bytes;
    return false;
  }
  SerializedTesselMatrix record;
  record.version = 0;
  record.values_size = static_cast<int32_t>(bytes);
  record.values = static_cast<uint8_t*>(values_);
  record.storage_type = storage_type_;
  record.range_min = range_min;
  record.range_max = range_max;
  record.layout = layout;
  record.quantization_type = quantization_type;
  bool ok = record.Write(stream);
  record.values = nullptr;  // Lent, not given.
  return ok;
}

bool WeightMatrix::Read(const void* owner, ShapeFn rows, ShapeFn cols, ShapeFn size,
                        micro::IoStream* stream) {
  // Checked before Bind, so a refused call keeps the earlier binding as well.
  TESSEL_CHECK_OR_RETURN(nullptr == values_, false);
  Bind(owner, rows, cols, size);
  return Load(stream);
}

}  // namespace tessel
