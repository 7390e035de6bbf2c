// The one reader engine behind every record of the hotword data file. A record is
// described by a table: its header values, its fields (id, name, kind, place in the
// parsed record, default) and the order in which its required fields are tested. The
// engine reads the count byte, the header, then the field entries in any order, and
// reports every failure on stderr in the format's fixed texts. Internal to this folder.
#ifndef SPEECH_MICRO_DATA_RECORD_READER_H_
#define SPEECH_MICRO_DATA_RECORD_READER_H_

#include <cstddef>
#include <cstdint>

#include "speech/micro/data/data_buffer.h"
#include "speech/micro/data/memory_arena.h"

namespace speech {
namespace micro {
namespace internal {

enum class FieldKind : uint8_t {
  kInt8,
  kUint8,
  kInt16,
  kUint16,
  kInt32,
  kInt64,
  kFloat,
  kEnum8,   // 1 byte on the wire, 32-bit in the record.
  kEnum32,  // 4 bytes on the wire.
  kRecord,          // Embedded record, stored inside the enclosing one.
  kOptionalRecord,  // 0xFF when absent; else a record allocated from the arena.
  kInPlaceArray,    // Byte pointer into the caller's bytes.
  kRecordArray,     // Arena array of records.
};

struct RecordSpec;

struct FieldSpec {
  uint8_t id;
  const char* name;
  FieldKind kind;
  uint16_t offset;  // Of the value in the parsed record.
  int64_t int_default;
  float float_default;
  const RecordSpec* record;  // Records, optional records and record arrays.
  bool default_record;       // An absent embedded record is read from no bytes.
  uint8_t count_id;          // Arrays: the field holding the element count.
  uint8_t width_id;          // In-place arrays: field holding the element width, or 0.
  uint8_t element_width;     // In-place arrays of fixed width.
  uint8_t alignment;         // In-place arrays, from the start of the buffer.
  bool padded;               // In-place arrays: padded to a multiple of 8 elements.
};

enum class HeaderKind : uint8_t { kMagic, kVersion };

struct RecordSpec {
  const char* name;
  uint32_t size;
  uint8_t header_count;
  HeaderKind header_kinds[2];
  uint16_t header_values[2];
  const FieldSpec* fields;
  uint8_t num_fields;
  const uint8_t* required;  // Ids in the order they are tested.
  uint8_t num_required;
  // Refusals beyond the format's own, run after a successful read; returns false
  // after printing its line.
  bool (*check)(const void* record);
};

// Reads one record as |spec| describes; see frontend_config.h for the contract.
void* ReadRecord(const RecordSpec& spec, DataBuffer* buffer, void* record, int* status,
                 MemoryArena* arena);

constexpr FieldSpec Scalar(uint8_t id, const char* name, size_t offset, FieldKind kind,
                           int64_t def = 0) {
  return FieldSpec{id, name, kind, static_cast<uint16_t>(offset), def, 0.0f, nullptr,
                   false, 0, 0, 0, 0, false};
}
constexpr FieldSpec Float(uint8_t id, const char* name, size_t offset, float def = 0.0f) {
  return FieldSpec{id, name, FieldKind::kFloat, static_cast<uint16_t>(offset), 0, def, nullptr,
                   false, 0, 0, 0, 0, false};
}
constexpr FieldSpec Embedded(uint8_t id, const char* name, size_t offset,
                             const RecordSpec* record, bool default_record) {
  return FieldSpec{id, name, FieldKind::kRecord, static_cast<uint16_t>(offset), 0, 0.0f,
                   record, default_record, 0, 0, 0, 0, false};
}
constexpr FieldSpec Optional(uint8_t id, const char* name, size_t offset,
                             const RecordSpec* record) {
  return FieldSpec{id, name, FieldKind::kOptionalRecord, static_cast<uint16_t>(offset), 0,
                   0.0f, record, false, 0, 0, 0, 0, false};
}
constexpr FieldSpec InPlace(uint8_t id, const char* name, size_t offset, uint8_t count_id,
                            uint8_t element_width, uint8_t width_id, uint8_t alignment,
                            bool padded) {
  return FieldSpec{id, name, FieldKind::kInPlaceArray, static_cast<uint16_t>(offset), 0, 0.0f,
                   nullptr, false, count_id, width_id, element_width, alignment, padded};
}
constexpr FieldSpec Records(uint8_t id, const char* name, size_t offset, uint8_t count_id,
                            const RecordSpec* record) {
  return FieldSpec{id, name, FieldKind::kRecordArray, static_cast<uint16_t>(offset), 0, 0.0f,
                   record, false, count_id, 0, 0, 0, false};
}

}  // namespace internal
}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_RECORD_READER_H_
