/*
 * Reads resources by 16-bit id out of a packed little-endian buffer. A header is followed by a
 * table of entries with one extra entry at its end, then, in version 5, by a table of aliases that
 * point to entries. A resource has no stored size: it runs from its own offset to that of the next
 * entry, which is why the extra entry exists. LoadImpl checks the tables and keeps pointers into
 * the source's buffer, and GetStringPiece then finds an id through FindEntry and copies its bytes
 * out.
 */
#include "internal/vocari/resources/data_pack/data_pack.h"

#include <utility>

#include "base/little_endian.h"
#include "base/logging.h"

namespace vocari_client {

namespace {

constexpr uint64_t kEntrySize = 6;  // u16 id, u32 offset.
constexpr uint64_t kAliasSize = 4;  // u16 id, u16 entry index.
constexpr uint64_t kHeaderSizeV4 = 9;
constexpr uint64_t kHeaderSizeV5 = 12;

struct Entry {
  uint16_t id = 0;
  uint32_t offset = 0;
};

struct Alias {
  uint16_t id = 0;
  uint16_t entry_index = 0;
};

// The callers have checked that the record lies within the buffer.
Entry ReadEntry(const uint8_t* table, uint64_t index) {
  base::LittleEndianReader reader(table + index * kEntrySize, kEntrySize);
  Entry entry;
  reader.ReadU16(&entry.id);
  reader.ReadU32(&entry.offset);
  return entry;
}

Alias ReadAlias(const uint8_t* table, uint64_t index) {
  base::LittleEndianReader reader(table + index * kAliasSize, kAliasSize);
  Alias alias;
  reader.ReadU16(&alias.id);
  reader.ReadU16(&alias.entry_index);
  return alias;
}

}  // namespace

DataPack::DataPack() = default;
DataPack::~DataPack() = default;

bool DataPack::LoadFromBuffer(const uint8_t* data, size_t length) {
  return LoadImpl(std::make_unique<BufferDataSource>(data, length));
}

bool DataPack::LoadImpl(std::unique_ptr<DataSource> data_source) {
  // The member is set only when a load succeeds, so a failed load may be followed by another
  // attempt.
  CHECK(!data_source_) << "a data pack is loaded once";
  const uint8_t* const data = data_source->GetData();
  const uint64_t length = data_source->GetLength();

  // Too short for any header, or no version at all: not a pack, nothing to say.
  if (length <= 4) return false;
  base::LittleEndianReader reader(data, static_cast<size_t>(length));
  uint32_t version = 0;
  reader.ReadU32(&version);
  if (version == 0) return false;
  // An unknown version is measured against the version 5 header, so such a buffer shorter than 12
  // bytes is refused without a log line.
  const uint64_t header_size = version == 4 ? kHeaderSizeV4 : kHeaderSizeV5;
  if (length < header_size) return false;
  if (version != 4 && version != 5) {
    LOG(ERROR) << "Bad data pack version: got " << version << ", expected " << 4 << " or " << 5;
    return false;
  }

  uint64_t resource_count = 0;
  uint64_t alias_count = 0;
  if (version == 4) {
    uint32_t count = 0;
    // The version and this count take 8 of the 9 header bytes; the ninth is not read.
    reader.ReadU32(&count);
    resource_count = count;
  } else {
    uint16_t count = 0;
    uint16_t aliases = 0;
    reader.Skip(4);  // Text encoding and padding.
    reader.ReadU16(&count);
    reader.ReadU16(&aliases);
    resource_count = count;
    alias_count = aliases;
  }

  // At most 2^32 entries of 6 bytes plus 2^16 aliases: no overflow in 64 bits.
  const uint64_t alias_table_offset = header_size + (resource_count + 1) * kEntrySize;
  // For version 5 with 2 resources and 1 alias, the alias table starts at 12 + 3 * 6 = 30 and the
  // buffer needs at least 34 bytes.
  if (length < alias_table_offset + alias_count * kAliasSize) {
    LOG(ERROR) << "Data pack file corruption: " << "too short for number of entries.";
    return false;
  }
  const uint8_t* const resource_table = data + header_size;
  const uint8_t* const alias_table = data + alias_table_offset;

  // Includes the extra last entry. An offset equal to the length is allowed, because a resource
  // may end exactly where the buffer does.
  for (uint64_t i = 0; i < resource_count + 1; ++i) {
    if (ReadEntry(resource_table, i).offset > length) {
      LOG(ERROR) << "Data pack file corruption: " << "Entry #" << i << " past end.";
      return false;
    }
  }
  for (uint64_t j = 0; j < alias_count; ++j) {
    // An alias may not name the extra last entry, so the entry it leads to has a successor that
    // marks its end.
    if (ReadAlias(alias_table, j).entry_index >= resource_count) {
      LOG(ERROR) << "Data pack file corruption: " << "Alias #" << j << " past end.";
      return false;
    }
  }

  // Members change only after the checks have passed. Moving the pointer does not move the source
  // object, which must stay alive as long as the table pointers are used.
  data_source_ = std::move(data_source);
  resource_table_ = resource_table;
  resource_count_ = resource_count;
  alias_table_ = alias_table;
  alias_count_ = alias_count;
  return true;
}

// Both binary searches need their table sorted by ascending id. With ids 3, 7, 9 and a search for
// 9, the middle is first 1, then 2, which matches. Entries come first, so a direct entry wins over
// an alias of the same id.
bool DataPack::FindEntry(uint16_t resource_id, uint64_t* index) const {
  uint64_t low = 0;
  uint64_t high = resource_count_;  // The sentinel is not searched.
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    const uint16_t id = ReadEntry(resource_table_, middle).id;
    if (id == resource_id) {
      *index = middle;
      return true;
    }
    if (id < resource_id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  low = 0;
  high = alias_count_;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    const Alias alias = ReadAlias(alias_table_, middle);
    if (alias.id == resource_id) {
      *index = alias.entry_index;
      return true;
    }
    if (alias.id < resource_id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

bool DataPack::GetStringPiece(uint16_t resource_id, std::string* out) const {
  if (!data_source_) return false;
  uint64_t index = 0;
  if (!FindEntry(resource_id, &index)) return false;

  const uint8_t* const data = data_source_->GetData();
  const uint64_t length = data_source_->GetLength();
  const uint64_t table_offset = static_cast<uint64_t>(resource_table_ - data);
  // The end of the following entry's record, since both records are needed: with the table at 12
  // and index 0 it is 24.
  const uint64_t next_record_end = table_offset + (index + 2) * kEntrySize;
  const Entry entry = ReadEntry(resource_table_, index);
  if (next_record_end > length || entry.offset > length ||
      ReadEntry(resource_table_, index + 1).offset > length) {
    LOG(ERROR) << "Entry #" << index << " in data pack points off end "
               << "of file. This should have been caught when loading. Was the "
               << "file modified?";
    return false;
  }
  const Entry next = ReadEntry(resource_table_, index + 1);
  // The subtraction below is unsigned and would wrap to a huge length. Equal offsets pass and give
  // an empty resource.
  if (next.offset < entry.offset) {
    LOG(ERROR) << "Entry #" << index << " in data pack ends before it starts (offset "
               << entry.offset << ", next offset " << next.offset << ").";
    return false;
  }
  // Offsets 34 and 39 copy 5 bytes, zero bytes included. On the failure paths above, out keeps its
  // old content.
  out->assign(reinterpret_cast<const char*>(data) + entry.offset, next.offset - entry.offset);
  return true;
}

}  // namespace vocari_client
