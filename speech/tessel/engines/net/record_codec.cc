/*
 * Reads and writes configuration records from a table of field descriptions, so that record
 * classes need no parsing code of their own. A record is a one-byte field count followed by that
 * many pairs of field id and value, and nested records repeat the same form. ReadRecord checks
 * order and repetition while it reads, then fills in or rejects the fields that never came.
 * WriteRecord first settles which fields to emit, because the count precedes them. Value helpers
 * for both directions branch on the field kind and must stay mirror images, since values carry no
 * length that would let a reader skip them.
 */
#include "speech/tessel/engines/net/record_codec.h"

#include <bitset>
#include <cstring>

#include "base/logging.h"
#include "speech/micro/data/data_struct_util.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "configuration scalars are copied as little-endian bytes");

namespace tessel {
namespace {

// Used for both reading and writing arrays; the two sides must agree or the reader would look for
// the payload at the wrong offset.
constexpr size_t kArrayAlignment = 16;

// Width in the stream and in memory alike. A result of 0 marks a kind that is not scalar, which is
// what IsScalarKind tests.
size_t ScalarWidth(FieldKind kind) {
  switch (kind) {
    case FieldKind::kBool:
    case FieldKind::kUint8:
      return 1;
    case FieldKind::kInt16:
    case FieldKind::kUint16:
      return 2;
    case FieldKind::kInt32:
    case FieldKind::kFloat32:
      return 4;
    default:
      return 0;
  }
}

// Reads into a local buffer first, so a short read or a bad bool leaves the field untouched. The
// sign check runs after the copy, so on that failure the record already holds the negative value.
bool ReadScalar(const FieldLayout& f, void* record, micro::IoStream* stream) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  if (!stream->Read(bytes, ScalarWidth(f.kind))) return false;
  // Any byte other than 0 or 1 must be stopped before it is copied into a bool, where it would be
  // undefined behavior to use it.
  if (f.kind == FieldKind::kBool && bytes[0] > 1) {
    LOG(ERROR) << "Invalid bool value " << static_cast<int>(bytes[0]) << " for "
               << f.name;
    return false;
  }
  void* address = f.at(record);
  std::memcpy(address, bytes, ScalarWidth(f.kind));
  if (f.nonnegative && GetScalar(f.kind, address) < 0) {
    LOG(ERROR) << "Negative value " << static_cast<int64_t>(GetScalar(f.kind, address))
               << " for " << f.name;
    return false;
  }
  return true;
}

// The stream does not state the array's length; the count is computed from fields of the record
// that were read earlier. That is why ReadRecord insists on dependencies coming first and then
// locks them.
bool ReadArray(const FieldLayout& f, void* record, micro::IoStream* stream) {
  int64_t count = 0;
  if (!f.count(record, &count) || count < 0) {
    LOG(ERROR) << "Invalid element count for " << f.name;
    return false;
  }
  void** block = static_cast<void**>(f.at(record));
  // An empty array has no payload and no padding in the stream, just its id, and is represented by
  // a null pointer.
  if (count == 0) {
    *block = nullptr;
    return true;
  }
  return micro::ReadPrimitiveArray(stream, block, static_cast<size_t>(count),
                                   f.element_size, kArrayAlignment, 0, 1);
}

bool ReadMatrixGroup(const FieldLayout& f, void* record, micro::IoStream* stream) {
  int64_t count = 0;
  if (!f.count(record, &count) || count < 0) {
    LOG(ERROR) << "Invalid matrix count for " << f.name;
    return false;
  }
  auto* group = static_cast<WeightMatrixGroup*>(f.at(record));
  group->clear();
  if (count == 0) return true;
  // Each stored matrix takes more than one byte.
  if (static_cast<uint64_t>(count) > stream->BytesRemaining()) {
    LOG(ERROR) << "Group of " << count << " matrices does not fit in the "
               << stream->BytesRemaining() << " bytes left in the stream";
    return false;
  }
  // The check above bounds the count by the bytes left, so a tiny stream cannot request a huge
  // reservation.
  group->reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i)
    group->push_back(std::make_unique<WeightMatrix>(TYPE_FLOAT));
  for (auto& matrix : *group) {
    if (!matrix->Read(record, f.rows, f.cols, f.size, stream)) return false;
  }
  return true;
}

// A single zero byte stands for a missing matrix. The byte is only peeked at, because when it is
// not zero it is the first byte of the matrix and has to be left for its own Read.
bool ReadOptionalMatrix(const FieldLayout& f, void* record, micro::IoStream* stream) {
  auto* matrix = static_cast<std::unique_ptr<WeightMatrix>*>(f.at(record));
  if (stream->Peek() == 0) {
    matrix->reset();
    return stream->Skip(1);
  }
  if (!*matrix) *matrix = std::make_unique<WeightMatrix>(TYPE_FLOAT);
  return (*matrix)->Read(record, f.rows, f.cols, f.size, stream);
}

bool ReadValue(const FieldLayout& f, void* record, micro::IoStream* stream) {
  switch (f.kind) {
    case FieldKind::kArray:
      return ReadArray(f, record, stream);
    case FieldKind::kMatrixGroup:
      return ReadMatrixGroup(f, record, stream);
    case FieldKind::kOptionalMatrix:
      return ReadOptionalMatrix(f, record, stream);
    case FieldKind::kNested:
      return static_cast<micro::DataStruct*>(f.at(record))->Read(stream);
    case FieldKind::kCustom:
      return f.read_custom(record, stream);
    default:
      return ReadScalar(f, record, stream);
  }
}

// Fields that log nothing of their own when their value fails.
bool AddsReadFailure(const FieldLayout& f) {
  // A nested record has already logged which of its fields failed, so the caller adds no second
  // line. Custom fields state for themselves whether they log. WriteRecord applies the same rule
  // to write failures.
  if (f.kind == FieldKind::kNested) return false;
  if (f.kind == FieldKind::kCustom) return !f.custom_logs_failure;
  return true;
}

// Gives a field that was not in the stream its read default, which may differ from the value a new
// object gets: version is 3 after construction but 2 when a stream omits it.
void SetAbsent(const FieldLayout& f, void* record) {
  switch (f.kind) {
    case FieldKind::kArray:
      break;  // Never read: still empty.
    case FieldKind::kMatrixGroup:
      static_cast<WeightMatrixGroup*>(f.at(record))->clear();
      break;
    case FieldKind::kOptionalMatrix:
      static_cast<std::unique_ptr<WeightMatrix>*>(f.at(record))->reset();
      break;
    case FieldKind::kNested:
    case FieldKind::kCustom:
      // Left as they were constructed; a record that needs more has to declare it through the
      // field's absent rule or invariant.
      break;
    default:
      SetScalar(f.kind, f.at(record), f.read_default);
  }
}

// Decides whether a field goes into the stream. A scalar that is left out comes back as its read
// default, so emit_unless has to agree with read_default for the value to survive a round trip.
bool ShouldEmit(const FieldLayout& f, const void* record) {
  void* address = f.at(const_cast<void*>(record));
  switch (f.emit) {
    case Emit::kAlways:
      return true;
    case Emit::kNotValue:
      return GetScalar(f.kind, address) != f.emit_unless;
    case Emit::kPresent:
      return *static_cast<void**>(address) != nullptr;
    case Emit::kCustom:
      return f.emit_if(record);
  }
  return true;
}

bool WriteValue(const FieldLayout& f, const void* record, micro::IoOutputStream* stream) {
  void* address = f.at(const_cast<void*>(record));
  switch (f.kind) {
    case FieldKind::kArray: {
      int64_t count = 0;
      if (!f.count(record, &count) || count < 0) {
        LOG(ERROR) << "Invalid element count for " << f.name;
        return false;
      }
      // Mirrors ReadArray: with no elements, only the field id is in the stream.
      if (count == 0) return true;
      return micro::WritePrimitiveArray(stream, *static_cast<void**>(address),
                                        static_cast<size_t>(count), f.element_size,
                                        kArrayAlignment, 0, 1);
    }
    case FieldKind::kMatrixGroup: {
      int64_t count = 0;
      auto* group = static_cast<const WeightMatrixGroup*>(address);
      // The reader creates as many matrices as the count says, so a group of any other size would
      // shift everything after it. The negative test has to come before the cast to unsigned.
      if (!f.count(record, &count) || count < 0 ||
          static_cast<uint64_t>(count) != group->size()) {
        LOG(ERROR) << "Matrix group " << f.name << " holds " << group->size()
                   << " matrices, not the count its record gives";
        return false;
      }
      for (const auto& matrix : *group) {
        // A group has no marker for a missing matrix, unlike an optional matrix, so a null entry
        // fails the write.
        if (!matrix || !matrix->Save(stream)) return false;
      }
      return true;
    }
    case FieldKind::kOptionalMatrix: {
      auto* matrix = static_cast<const std::unique_ptr<WeightMatrix>*>(address);
      if (*matrix) return (*matrix)->Save(stream);
      const uint8_t zero = 0;
      return stream->Write(&zero, 1);
    }
    case FieldKind::kNested:
      return static_cast<const micro::DataStruct*>(address)->Write(stream);
    case FieldKind::kCustom:
      return f.write_custom(record, stream);
    default:
      return stream->Write(address, ScalarWidth(f.kind));
  }
}

}  // namespace

bool IsScalarKind(FieldKind kind) { return ScalarWidth(kind) != 0; }

RecordLayout::RecordLayout(std::string record_name, std::vector<FieldLayout> record_fields,
                       std::vector<uint8_t> order)
    : name(std::move(record_name)),
      fields(std::move(record_fields)),
      writer_order(std::move(order)) {
  // Maps each id to its position in fields, with -1 for ids the record does not use.
  index.fill(-1);
  for (size_t i = 0; i < fields.size(); ++i) {
    CHECK_EQ(index[fields[i].id], -1) << "duplicate field id in " << name;
    index[fields[i].id] = static_cast<int>(i);
  }
  // The writer order must be as long as the field list and name only known ids, because the writer
  // dereferences Find without testing it.
  CHECK_EQ(writer_order.size(), fields.size()) << name;
  for (uint8_t id : writer_order) CHECK(Find(id)) << name << " " << int{id};
}

// A double holds every value of these kinds exactly, including all 32-bit integers and floats, so
// comparing and storing defaults through it loses nothing.
double GetScalar(FieldKind kind, const void* address) {
  switch (kind) {
    case FieldKind::kBool:
      return *static_cast<const bool*>(address) ? 1 : 0;
    case FieldKind::kUint8:
      return *static_cast<const uint8_t*>(address);
    case FieldKind::kInt16:
      return *static_cast<const int16_t*>(address);
    case FieldKind::kUint16:
      return *static_cast<const uint16_t*>(address);
    case FieldKind::kInt32:
      return *static_cast<const int32_t*>(address);
    case FieldKind::kFloat32:
      return *static_cast<const float*>(address);
    default:
      return 0;
  }
}

// The value must fit the target kind, since converting an out-of-range double to an integer is
// undefined. Kinds that are not scalar are ignored.
void SetScalar(FieldKind kind, void* address, double value) {
  switch (kind) {
    case FieldKind::kBool:
      *static_cast<bool*>(address) = value != 0;
      break;
    case FieldKind::kUint8:
      *static_cast<uint8_t*>(address) = static_cast<uint8_t>(value);
      break;
    case FieldKind::kInt16:
      *static_cast<int16_t*>(address) = static_cast<int16_t>(value);
      break;
    case FieldKind::kUint16:
      *static_cast<uint16_t*>(address) = static_cast<uint16_t>(value);
      break;
    case FieldKind::kInt32:
      *static_cast<int32_t*>(address) = static_cast<int32_t>(value);
      break;
    case FieldKind::kFloat32:
      *static_cast<float*>(address) = static_cast<float>(value);
      break;
    default:
      break;
  }
}

// Returns -1 for a negative factor or on overflow, which callers can treat as an invalid count.
// For example, 3, 4 and 5 give 60, while 2^40 times 2^24 gives -1; an empty list gives 1.
int64_t CheckedProduct(std::initializer_list<int64_t> factors) {
  int64_t product = 1;
  for (int64_t f : factors) {
    if (f < 0 || __builtin_mul_overflow(product, f, &product)) return -1;
  }
  return product;
}

// Sets scalars only; pointers, matrices and nested records rely on their own initialization.
void ConstructRecord(const RecordLayout& layout, void* record) {
  for (const FieldLayout& f : layout.fields) {
    if (IsScalarKind(f.kind)) SetScalar(f.kind, f.at(record), f.construction);
  }
}

bool ReadRecord(const RecordLayout& layout, void* record, micro::IoStream* stream) {
  const char* name = layout.name.c_str();
  uint8_t field_count = 0;
  if (!stream->Read(&field_count, 1)) {
    LOG(ERROR) << "Failed to read field_count for " << name;
    return false;
  }
  // These values must be in place before the first field, because the defaults for absent scalars
  // are applied only after the loop, too late for fields decoded in between.
  for (const FieldLayout& f : layout.fields) {
    if (f.has_read_start) SetScalar(f.kind, f.at(record), f.read_start);
  }
  std::bitset<256> seen;
  std::bitset<256> locked;  // Size and flag fields that data already depends on.
  for (int i = 0; i < field_count; ++i) {
    uint8_t id = 0;
    if (!stream->Read(&id, 1)) {
      LOG(ERROR) << "Failed to read field_id for " << name;
      return false;
    }
    const FieldLayout* f = layout.Find(id);
    if (!f) {
      LOG(ERROR) << "Unknown field id " << int{id} << " in " << name << "\n";
      return false;
    }
    const bool scalar = IsScalarKind(f->kind);
    // A repeated scalar simply overwrites the earlier value until something depends on it, but a
    // second array or matrix would replace data already read.
    if (!scalar && seen[id]) {
      LOG(ERROR) << f->name << " occurs more than once in " << name;
      return false;
    }
    // Without this, a stream could give a size of 4, have 4 elements read, then change the size to
    // 1000, and later users of the array would run past its end.
    if (scalar && locked[id]) {
      LOG(ERROR) << f->name << " occurs after data it sizes or selects in " << name;
      return false;
    }
    // Dependencies must have appeared in the stream itself; a default value does not count.
    for (uint8_t dep : f->deps) {
      if (!seen[dep]) {
        LOG(ERROR) << layout.Find(dep)->name
                   << " has not been set yet, but is a dependency for " << f->name
                   << ".";
        return false;
      }
    }
    if (!ReadValue(*f, record, stream)) {
      if (AddsReadFailure(*f)) LOG(ERROR) << "Failed to read " << f->name;
      return false;
    }
    seen[id] = true;
    // Only data locks fields. The extra locks cover fields the data relies on without requiring
    // them to be present: they may be missing, but may not arrive later.
    if (!scalar) {
      for (uint8_t dep : f->deps) locked[dep] = true;
      for (uint8_t dep : f->extra_locks) locked[dep] = true;
    }
  }
  // Runs in layout order, so the first missing field in the layout determines the message, and an
  // invariant sees the defaults of absent fields listed before it.
  for (const FieldLayout& f : layout.fields) {
    if (seen[f.id]) continue;
    if (f.absent == Absent::kRequired) {
      LOG(ERROR) << f.name << " has not been set yet.";
      return false;
    }
    if (f.absent == Absent::kNotImplemented) {
      LOG(ERROR) << "Not implemented yet";
      return false;
    }
    SetAbsent(f, record);
    // Catches a size without its data: an n_connections of 2 with no connections field breaks the
    // rule that the count is then 0.
    if (f.invariant_holds && !f.invariant_holds(record)) {
      LOG(ERROR) << "Check failed: " << f.invariant;
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> EmittedFields(const RecordLayout& layout, const void* record) {
  std::vector<uint8_t> ids;
  for (uint8_t id : layout.writer_order) {
    if (ShouldEmit(*layout.Find(id), record)) ids.push_back(id);
  }
  return ids;
}

bool WriteRecord(const RecordLayout& layout, const void* record,
                 micro::IoOutputStream* stream, const std::vector<uint8_t>* order) {
  std::vector<uint8_t> ids;
  // A given order changes only the sequence. Ids that are unknown, or that this record would not
  // emit, are dropped, so the same fields are written as long as the order names each one once.
  if (order) {
    for (uint8_t id : *order) {
      const FieldLayout* f = layout.Find(id);
      if (f && ShouldEmit(*f, record)) ids.push_back(id);
    }
  } else {
    ids = EmittedFields(layout, record);
  }
  // The count is one byte in the stream, so a record can carry at most 255 fields.
  const uint8_t field_count = static_cast<uint8_t>(ids.size());
  if (!stream->Write(&field_count, 1)) {
    LOG(ERROR) << "Failed to write field_count for " << layout.name;
    return false;
  }
  // Bytes written before a failure stay in the stream, so after a false result the output is
  // incomplete and must be discarded.
  for (uint8_t id : ids) {
    const FieldLayout& f = *layout.Find(id);
    if (!stream->Write(&id, 1)) {
      LOG(ERROR) << "Failed to write field id for " << f.name;
      return false;
    }
    if (!WriteValue(f, record, stream)) {
      if (AddsReadFailure(f)) LOG(ERROR) << "Failed to write " << f.name;
      return false;
    }
  }
  return true;
}

}  // namespace tessel
