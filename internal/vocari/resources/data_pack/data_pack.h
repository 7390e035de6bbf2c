// Reader of resource data packs: one buffer that maps 16-bit resource ids to byte
// strings through an index searched in place. Versions 4 and 5 of the layout are
// read (little-endian, unaligned):
//
//   version 4 header, 9 bytes:  u32 version, u32 entry count N, u8 text encoding
//   version 5 header, 12 bytes: u32 version, u8 text encoding, 3 bytes padding,
//                               u16 entry count N, u16 alias count A
//   then N + 1 entries {u16 id, u32 offset} sorted by id (the last one a sentinel
//   marking the end of the last resource), then A aliases {u16 id, u16 entry index}
//   sorted by id, then the data the offsets point to.
//
// The pack does not own its bytes: the caller keeps the buffer alive, unmoved, for
// as long as the pack lives. Loading checks the whole index once (sizes computed in
// 64 bits, so a hostile count cannot wrap the arithmetic on a 32-bit device); a
// lookup reads nothing outside the buffer either, even if the bytes changed since.
// Failures are ERROR lines and a false result. Not thread-safe by itself; once
// loaded, lookups only read and may run on several threads.
#ifndef INTERNAL_VOCARI_RESOURCES_DATA_PACK_DATA_PACK_H_
#define INTERNAL_VOCARI_RESOURCES_DATA_PACK_DATA_PACK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vocari_client {

class DataPack {
 public:
  // Where the pack's bytes are.
  class DataSource {
   public:
    virtual ~DataSource() = default;
    virtual size_t GetLength() const = 0;
    virtual const uint8_t* GetData() const = 0;
  };

  // A borrowed buffer: holds a pointer and a length, owns nothing.
  class BufferDataSource : public DataSource {
   public:
    BufferDataSource(const uint8_t* data, size_t length) : data_(data), length_(length) {}
    size_t GetLength() const override { return length_; }
    const uint8_t* GetData() const override { return data_; }

   private:
    const uint8_t* const data_;
    const size_t length_;
  };

  DataPack();
  DataPack(const DataPack&) = delete;
  DataPack& operator=(const DataPack&) = delete;
  ~DataPack();

  // True when the buffer holds a usable pack; on false the pack holds nothing (every
  // lookup fails). Loading twice is a programming error.
  bool LoadFromBuffer(const uint8_t* data, size_t length);
  bool LoadFromBuffer(const std::string& buffer) {
    return LoadFromBuffer(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size());
  }

  // True and the resource's bytes copied into |out| when |resource_id| is present,
  // directly or through an alias, and its range lies within the buffer. Otherwise
  // false and |out| untouched.
  bool GetStringPiece(uint16_t resource_id, std::string* out) const;

 private:
  bool LoadImpl(std::unique_ptr<DataSource> data_source);
  // Index of the entry for |resource_id| among the first |resource_count_|, directly
  // or through the alias table; false when absent.
  bool FindEntry(uint16_t resource_id, uint64_t* index) const;

  std::unique_ptr<DataSource> data_source_;
  const uint8_t* resource_table_ = nullptr;
  uint64_t resource_count_ = 0;
  const uint8_t* alias_table_ = nullptr;
  uint64_t alias_count_ = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_RESOURCES_DATA_PACK_DATA_PACK_H_
