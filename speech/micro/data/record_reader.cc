/*
 * Decodes one binary record into a struct supplied by the caller or taken from the arena, driven
 * by a layout table. ReadRecord takes the count byte and the header values, then hands the
 * remaining entries to a RecordReader, whose ReadEntries stores each field as it arrives and whose
 * Finish fills in defaults and tests what is missing. Nested entries call ReadRecord again with
 * their own table, sharing the buffer position and the arena while each level keeps its own field
 * masks. In-place arrays become pointers into the buffer, so its bytes must outlive the record.
 */
#include "speech/micro/data/record_reader.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace speech {
namespace micro {
namespace internal {

namespace {

// Fields of one record; a bit per table entry.
static_assert(sizeof(uint32_t) * 8 >= 32, "field masks hold 32 fields");

// A position past the end gives 0 rather than a wrapped unsigned difference, so size 10 and pos 12
// leave nothing to read instead of about four billion bytes.
uint32_t Remaining(const DataBuffer* buffer) {
  return buffer->pos < buffer->size ? buffer->size - buffer->pos : 0;
}

void PrintReadFailed(const char* target, const char* field, const DataBuffer* buffer,
                     size_t length, size_t pos) {
  fprintf(stderr, "read failed %s%s buffer.size %zu length %zu pos %zu\n", target, field,
          static_cast<size_t>(buffer->size), length, pos);
}

// Builds the value from the last byte down, so the host's byte order does not matter: bytes 34 12
// (hex) give 0x1234. The caller must have tested the remaining length.
uint64_t LoadLe(const uint8_t* p, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Bytes a scalar takes in the buffer, which for kEnum8 differs from the four it takes in the
// record. IsScalar relies on the 0 for composite kinds.
int WireWidth(FieldKind kind) {
  switch (kind) {
    case FieldKind::kInt8:
    case FieldKind::kUint8:
    case FieldKind::kEnum8:
      return 1;
    case FieldKind::kInt16:
    case FieldKind::kUint16:
      return 2;
    case FieldKind::kInt32:
    case FieldKind::kFloat:
    case FieldKind::kEnum32:
      return 4;
    case FieldKind::kInt64:
      return 8;
    default:
      return 0;
  }
}

bool IsScalar(FieldKind kind) { return WireWidth(kind) != 0; }
bool IsArray(FieldKind kind) {
  return kind == FieldKind::kInPlaceArray || kind == FieldKind::kRecordArray;
}

// Stores |raw| (the wire bits, or the default) in the record's representation.
void StoreScalar(FieldKind kind, uint64_t raw, void* place) {
  switch (kind) {
    case FieldKind::kInt8: {
      const int8_t v = static_cast<int8_t>(raw);
      memcpy(place, &v, sizeof(v));
      break;
    }
    case FieldKind::kUint8: {
      const uint8_t v = static_cast<uint8_t>(raw);
      memcpy(place, &v, sizeof(v));
      break;
    }
    case FieldKind::kInt16: {
      const int16_t v = static_cast<int16_t>(raw);
      memcpy(place, &v, sizeof(v));
      break;
    }
    case FieldKind::kUint16: {
      const uint16_t v = static_cast<uint16_t>(raw);
      memcpy(place, &v, sizeof(v));
      break;
    }
    // A one-byte enum arrives zero-extended, so wire byte 0xFF is stored as 255 and not -1. Float
    // bits pass through unchanged as a 32-bit pattern.
    case FieldKind::kEnum8:
    case FieldKind::kEnum32:
    case FieldKind::kInt32:
    case FieldKind::kFloat: {
      const uint32_t v = static_cast<uint32_t>(raw);
      memcpy(place, &v, sizeof(v));
      break;
    }
    case FieldKind::kInt64:
      memcpy(place, &raw, sizeof(raw));
      break;
    default:
      break;
  }
}

// The value of an integer field as stored in the record, sign included.
int64_t LoadStoredInteger(FieldKind kind, const void* place) {
  switch (kind) {
    case FieldKind::kInt8: {
      int8_t v;
      memcpy(&v, place, sizeof(v));
      return v;
    }
    case FieldKind::kUint8: {
      uint8_t v;
      memcpy(&v, place, sizeof(v));
      return v;
    }
    case FieldKind::kInt16: {
      int16_t v;
      memcpy(&v, place, sizeof(v));
      return v;
    }
    case FieldKind::kUint16: {
      uint16_t v;
      memcpy(&v, place, sizeof(v));
      return v;
    }
    case FieldKind::kInt32:
    case FieldKind::kEnum8:
    case FieldKind::kEnum32: {
      int32_t v;
      memcpy(&v, place, sizeof(v));
      return v;
    }
    case FieldKind::kInt64: {
      int64_t v;
      memcpy(&v, place, sizeof(v));
      return v;
    }
    default:
      return 0;
  }
}

void StorePointer(void* place, const void* pointer) { memcpy(place, &pointer, sizeof(pointer)); }

// Gives the table index, not the id; that index picks the field's bit in the masks. An id the
// table lacks gives -1.
int FindField(const RecordLayout& layout, uint8_t id) {
  for (int i = 0; i < layout.num_fields; ++i) {
    if (layout.fields[i].id == id) return i;
  }
  return -1;
}

// Reads the entries of a single record: call ReadEntries first, then Finish, since Finish treats
// every field whose bit is still clear as absent.
class RecordReader {
 public:
  RecordReader(const RecordLayout& layout, DataBuffer* buffer, uint8_t* record, MemoryArena* arena)
      : layout_(layout), buffer_(buffer), record_(record), arena_(arena) {}

  bool ReadEntries(uint32_t entries) {
    for (uint32_t i = 0; i < entries; ++i) {
      if (Remaining(buffer_) < 1) {
        PrintReadFailed("&field_id", "", buffer_, 1, buffer_->pos);
        fprintf(stderr, "Missing field id in a %s 0x%x\n", layout_.name, buffer_->pos);
        return false;
      }
      const uint8_t id = buffer_->data[buffer_->pos++];
      const int index = FindField(layout_, id);
      if (index < 0) {
        fprintf(stderr, "Unknown field id %d in %s\n", id, layout_.name);
        return false;
      }
      if (!ReadField(index)) return false;
      // Set only after the field was read in full. A repeated id is accepted, and the later value
      // replaces the earlier one unless ReadScalar refuses it.
      set_ |= 1u << index;
    }
    return true;
  }

  // Fills absent scalars and pointers first, then tests the required fields, then builds absent
  // embedded records, and runs the check last so that it sees defaults too. An absent embedded
  // record without default_record is left untouched, so its table should list it as required.
  bool Finish() {
    for (int i = 0; i < layout_.num_fields; ++i) {
      if (IsSet(i)) continue;
      const FieldLayout& field = layout_.fields[i];
      if (field.kind == FieldKind::kFloat) {
        uint32_t bits;
        memcpy(&bits, &field.float_default, sizeof(bits));
        StoreScalar(field.kind, bits, Place(field));
      } else if (IsScalar(field.kind)) {
        StoreScalar(field.kind, static_cast<uint64_t>(field.int_default), Place(field));
      } else if (field.kind != FieldKind::kRecord) {
        StorePointer(Place(field), nullptr);
      }
    }
    // The first missing field ends the read, so the order of |required| decides which one is
    // reported. Its ids must exist in the field table.
    for (int r = 0; r < layout_.num_required; ++r) {
      const int index = FindField(layout_, layout_.required[r]);
      if (!IsSet(index)) {
        fprintf(stderr, "%s has not been set in %s.\n", layout_.fields[index].name, layout_.name);
        return false;
      }
    }
    for (int i = 0; i < layout_.num_fields; ++i) {
      const FieldLayout& field = layout_.fields[i];
      if (IsSet(i) || field.kind != FieldKind::kRecord || !field.default_record) continue;
      // With no bytes the nested count is 0, so the nested fields take their defaults. This works
      // only for a layout with no header and no required fields; otherwise the nested read fails
      // and so does this one.
      DataBuffer empty{nullptr, 0, 0};
      int status = 0;
      ReadRecord(*field.record, &empty, Place(field), &status, arena_);
      if (!status) {
        fprintf(stderr, "Failed setting %s.%s default\n", layout_.name, "obj");
        return false;
      }
    }
    return !layout_.check || layout_.check(record_);
  }

 private:
  bool IsSet(int index) const { return (set_ >> index) & 1u; }
  uint8_t* Place(const FieldLayout& field) const { return record_ + field.offset; }

  bool ReadField(int index) {
    const FieldLayout& field = layout_.fields[index];
    switch (field.kind) {
      case FieldKind::kRecord:
        return ReadEmbedded(field);
      case FieldKind::kOptionalRecord:
        return ReadOptional(field);
      case FieldKind::kInPlaceArray:
        if (!ReadInPlace(field)) return false;
        placed_ |= 1u << index;
        return true;
      case FieldKind::kRecordArray:
        if (!ReadRecordArray(field)) return false;
        placed_ |= 1u << index;
        return true;
      default:
        return ReadScalar(field);
    }
  }

  bool ReadScalar(const FieldLayout& field) {
    const int width = WireWidth(field.kind);
    if (Remaining(buffer_) < static_cast<uint32_t>(width)) {
      const bool is_float = field.kind == FieldKind::kFloat;
      const bool is_enum = field.kind == FieldKind::kEnum8 || field.kind == FieldKind::kEnum32;
      PrintReadFailed(is_float ? "obj->" : is_enum ? "&tmp" : "&read_target",
                      is_float ? field.name : "", buffer_, width, buffer_->pos);
      fprintf(stderr, "Failed to read %s.%s at 0x%x\n", layout_.name, field.name, buffer_->pos);
      return false;
    }
    // A length that changes after its array was placed would leave the array's
    // pointer and its length out of step.
    for (int i = 0; i < layout_.num_fields; ++i) {
      const FieldLayout& array = layout_.fields[i];
      if (!IsArray(array.kind) || !((placed_ >> i) & 1u)) continue;
      if (array.count_id == field.id || (array.width_id != 0 && array.width_id == field.id)) {
        fprintf(stderr, "%s has been set again, and it is a dependency for %s.\n", field.name,
                array.name);
        return false;
      }
    }
    StoreScalar(field.kind, LoadLe(buffer_->data + buffer_->pos, width), Place(field));
    buffer_->pos += width;
    return true;
  }

  bool ReadEmbedded(const FieldLayout& field) {
    int status = 0;
    ReadRecord(*field.record, buffer_, Place(field), &status, arena_);
    if (!status) {
      fprintf(stderr, "Failed to read %s.%s\n", layout_.name, field.name);
      return false;
    }
    return true;
  }

  bool ReadOptional(const FieldLayout& field) {
    if (Remaining(buffer_) < 1) {
      fprintf(stderr, "peek failed %s buffer.size %zu length %zu pos %zu\n", "&tmp_fields",
              static_cast<size_t>(buffer_->size), size_t{1}, static_cast<size_t>(buffer_->pos));
      fprintf(stderr, "Failed to read fields of %s.%s\n", layout_.name, field.name);
      return false;
    }
    // Only peeked at: 0xFF means absent and is consumed here, whereas other values are the nested
    // record's count byte and must stay for ReadRecord.
    if (buffer_->data[buffer_->pos] == 0xFF) {
      ++buffer_->pos;
      StorePointer(Place(field), nullptr);
      return true;
    }
    int status = 0;
    void* sub = ReadRecord(*field.record, buffer_, nullptr, &status, arena_);
    if (!status) {
      fprintf(stderr, "Failed to read %s.%s\n", layout_.name, field.name);
      return false;
    }
    StorePointer(Place(field), sub);
    return true;
  }

  // The value of the length field |id|, or false after the dependency message.
  bool DependencyValue(uint8_t id, const FieldLayout& array, int64_t* value) {
    // The table must contain |id|. Being set is a matter of order in the data: a length that
    // follows its array fails here even if it is present.
    const int index = FindField(layout_, id);
    if (!IsSet(index)) {
      fprintf(stderr, "%s has not been set yet, and it is a dependency for %s.\n",
              layout_.fields[index].name, array.name);
      return false;
    }
    *value = LoadStoredInteger(layout_.fields[index].kind, Place(layout_.fields[index]));
    return true;
  }

  void PrintSkipFailed(const FieldLayout& field, uint64_t length, uint64_t pos) {
    // 64-bit figures on every target: a 32-bit size_t would print a wrapped length.
    fprintf(stderr, "skip failed %s%s buffer.size %" PRIu64 " length %" PRIu64 " pos %" PRIu64 "\n",
            "obj->", field.name, static_cast<uint64_t>(buffer_->size), length, pos);
    fprintf(stderr, "Could not offset into loaded data for %s.%s\n", layout_.name, field.name);
  }

  bool ReadInPlace(const FieldLayout& field) {
    int64_t count = 0;
    int64_t width = field.element_width;
    if (!DependencyValue(field.count_id, field, &count)) return false;
    if (field.width_id != 0 && !DependencyValue(field.width_id, field, &width)) return false;
    // 64-bit arithmetic: the count and width come from the file, and the product of
    // a 32-bit count and an 8-bit width must not wrap into a small length.
    const uint64_t length = static_cast<uint64_t>(count) * static_cast<uint64_t>(width);
    // An empty array takes no alignment or padding bytes, so the position stays where it is. A
    // zero width has the same effect as a zero count.
    if (count >= 0 && length == 0) {
      StorePointer(Place(field), nullptr);
      return true;
    }
    // Rounds up to a multiple of the alignment, counted from the buffer's start and not from its
    // address: position 21 with alignment 16 gives 36 / 16 * 16 = 32.
    const uint64_t aligned =
        (static_cast<uint64_t>(buffer_->pos) + field.alignment - 1) / field.alignment *
        field.alignment;
    // The start is tested before the subtraction, which would wrap if |aligned| lay past the end.
    if (count < 0 || aligned > buffer_->size || length > buffer_->size - aligned) {
      PrintSkipFailed(field, length, aligned);
      return false;
    }
    StorePointer(Place(field), buffer_->data + aligned);
    uint64_t end = aligned + length;
    if (field.padded) {
      // Fills the count up to a multiple of 8 elements, not bytes: 10 elements of width 2 need (8
      // - 2) % 8 = 6 more, or 12 bytes. The outer % 8 makes the padding 0 for 16 elements.
      const uint64_t padding = static_cast<uint64_t>((8 - count % 8) % 8) * width;
      if (padding > buffer_->size - end) {
        fprintf(stderr, "Padding on %s.%s is over the end of the source.\n", layout_.name,
                field.name);
        return false;
      }
      end += padding;
    }
    buffer_->pos = static_cast<uint32_t>(end);
    return true;
  }

  bool ReadRecordArray(const FieldLayout& field) {
    int64_t count = 0;
    if (!DependencyValue(field.count_id, field, &count)) return false;
    // A written element takes at least its count byte, so a count beyond the bytes
    // left can never be read; refusing it first keeps a huge count away from the
    // arena and from a loop of empty elements past the end.
    if (count < 0 || static_cast<uint64_t>(count) > Remaining(buffer_)) {
      PrintSkipFailed(field, static_cast<uint64_t>(count), buffer_->pos);
      return false;
    }
    if (count == 0) {
      StorePointer(Place(field), nullptr);
      return true;
    }
    const uint64_t bytes = static_cast<uint64_t>(count) * field.record->size;
    uint8_t* block = nullptr;
    // The product is compared in 64 bits before the narrowing cast; one that does not fit leaves
    // |block| null and ends in the same failure as a refused allocation.
    if (bytes <= UINT32_MAX) {
      block = static_cast<uint8_t*>(
          MemoryArena::Allocate(arena_, 16, static_cast<uint32_t>(bytes), 1));
    }
    if (!block) {
      fprintf(stderr, "Failed to alloc %s.%s.\n", layout_.name, field.name);
      return false;
    }
    for (int64_t i = 0; i < count; ++i) {
      int status = 0;
      // Elements follow each other without gaps, each with a count byte of its own. The pointer is
      // stored after the last one, so a failed read stores no pointer to a half-read block.
      ReadRecord(*field.record, buffer_, block + i * field.record->size, &status, arena_);
      if (!status) {
        fprintf(stderr, "Failed to read element %d of %s.%s.\n", static_cast<int>(i), "obj",
                field.name);
        return false;
      }
    }
    StorePointer(Place(field), block);
    return true;
  }

  const RecordLayout& layout_;
  DataBuffer* const buffer_;
  uint8_t* const record_;
  MemoryArena* const arena_;
  // One bit per table index: |set_| for fields read, |placed_| for arrays whose pointer is already
  // fixed. Both rely on num_fields being at most 32, since a larger shift is undefined.
  uint32_t set_ = 0;
  uint32_t placed_ = 0;
};

}  // namespace

// On failure *status stays 0 and the result is null, though a caller's |record| may already be
// partly written and the position may have moved.
void* ReadRecord(const RecordLayout& layout, DataBuffer* buffer, void* record, int* status,
                 MemoryArena* arena) {
  *status = 0;
  uint32_t count = 0;
  // The count includes the header values. An exhausted buffer counts as 0 entries and is no error
  // here, which is what lets Finish build a default record from nothing.
  if (buffer->pos < buffer->size) count = buffer->data[buffer->pos++];
  for (int h = 0; h < layout.header_count; ++h) {
    const bool magic = layout.header_kinds[h] == HeaderKind::kMagic;
    if (Remaining(buffer) < 2) {
      PrintReadFailed(magic ? "&magic_number" : "&version_number", "", buffer, 2, buffer->pos);
      fprintf(stderr, magic ? "Failed to read %s's magic number.\n"
                            : "Failed to read %s's version number.\n",
              layout.name);
      return nullptr;
    }
    const uint16_t value = static_cast<uint16_t>(LoadLe(buffer->data + buffer->pos, 2));
    buffer->pos += 2;
    if (value != layout.header_values[h]) {
      fprintf(stderr, magic ? "Invalid magic number for %s.\n" : "Invalid version number for %s.\n",
              layout.name);
      return nullptr;
    }
  }
  // Allocated after the header has matched, so a wrong magic number or version takes nothing from
  // the arena.
  if (!record) {
    record = MemoryArena::Allocate(arena, 16, layout.size, 1);
    if (!record) {
      fprintf(stderr, "Failed to alloc %s.\n", layout.name);
      return nullptr;
    }
  }
  RecordReader reader(layout, buffer, static_cast<uint8_t*>(record), arena);
  // Unsigned on purpose: a count below the header entries reads on until the data
  // runs out, which always fails, and every entry takes at least one byte.
  if (!reader.ReadEntries(count - layout.header_count) || !reader.Finish()) return nullptr;
  *status = 1;
  return record;
}

}  // namespace internal
}  // namespace micro
}  // namespace speech
