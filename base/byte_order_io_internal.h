// The shared body of the big- and little-endian readers and writers. Include
// base/big_endian.h or base/little_endian.h instead.
#ifndef BASE_BYTE_ORDER_IO_INTERNAL_H_
#define BASE_BYTE_ORDER_IO_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace base {
namespace internal {

// Bounds-checked cursors over a caller's byte range, one reading and one writing raw bytes and
// fixed-width integers in the byte order that kBigEndian picks at compile time. The typed calls
// funnel into one private template that checks the room left, moves the value byte by byte with
// shifts, then advances the pointer. A call that does not fit returns false and leaves the cursor
// in place. Neither class owns the buffer, which must outlive it.
template <bool kBigEndian>
class ByteOrderReader {
 public:
  ByteOrderReader(const uint8_t* data, size_t len) : ptr_(data), end_(data + len) {}
  ByteOrderReader(const char* data, size_t len)
      : ByteOrderReader(reinterpret_cast<const uint8_t*>(data), len) {}
  explicit ByteOrderReader(std::string_view data) : ByteOrderReader(data.data(), data.size()) {}

  const uint8_t* ptr() const { return ptr_; }
  size_t remaining() const { return static_cast<size_t>(end_ - ptr_); }

  bool Skip(size_t len) {
    // Comparing with the bytes left avoids forming ptr_ + len, which could overflow for a huge
    // len.
    if (len > remaining()) return false;
    ptr_ += len;
    return true;
  }
  bool ReadBytes(void* out, size_t len) {
    if (len > remaining()) return false;
    // memcpy needs valid pointers even for zero bytes, so an empty read skips it.
    if (len) memcpy(out, ptr_, len);
    ptr_ += len;
    return true;
  }
  // |*out| views the reader's buffer.
  bool ReadPiece(std::string_view* out, size_t len) {
    if (len > remaining()) return false;
    *out = std::string_view(reinterpret_cast<const char*>(ptr_), len);
    ptr_ += len;
    return true;
  }

  bool ReadU8(uint8_t* v) { return Read(v); }
  bool ReadU16(uint16_t* v) { return Read(v); }
  bool ReadU32(uint32_t* v) { return Read(v); }
  bool ReadU64(uint64_t* v) { return Read(v); }
  bool ReadI8(int8_t* v) { return Read(v); }
  bool ReadI16(int16_t* v) { return Read(v); }
  bool ReadI32(int32_t* v) { return Read(v); }
  bool ReadI64(int64_t* v) { return Read(v); }

 private:
  template <typename T>
  bool Read(T* out) {
    if (sizeof(T) > remaining()) return false;
    using U = std::make_unsigned_t<T>;
    // Assembled unsigned to keep shifts clear of a sign bit; big-endian FF FE read as int16_t
    // becomes 0xFFFE, then -2.
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      // For four bytes the big-endian shifts run 24, 16, 8, 0, so 12 34 56 78 gives 0x12345678;
      // little-endian gives 0x78563412.
      const size_t shift = kBigEndian ? 8 * (sizeof(T) - 1 - i) : 8 * i;
      v = static_cast<U>(v | (static_cast<U>(ptr_[i]) << shift));
    }
    *out = static_cast<T>(v);
    ptr_ += sizeof(T);
    return true;
  }

  const uint8_t* ptr_;
  // One past the last byte; ptr_ never passes it, so remaining() cannot wrap.
  const uint8_t* end_;
};

template <bool kBigEndian>
class ByteOrderWriter {
 public:
  ByteOrderWriter(uint8_t* buf, size_t len) : ptr_(buf), end_(buf + len) {}
  ByteOrderWriter(char* buf, size_t len) : ByteOrderWriter(reinterpret_cast<uint8_t*>(buf), len) {}

  uint8_t* ptr() const { return ptr_; }
  size_t remaining() const { return static_cast<size_t>(end_ - ptr_); }

  // Skipped bytes keep their previous contents.
  bool Skip(size_t len) {
    if (len > remaining()) return false;
    ptr_ += len;
    return true;
  }
  bool WriteBytes(const void* data, size_t len) {
    if (len > remaining()) return false;
    if (len) memcpy(ptr_, data, len);
    ptr_ += len;
    return true;
  }

  bool WriteU8(uint8_t v) { return Write(v); }
  bool WriteU16(uint16_t v) { return Write(v); }
  bool WriteU32(uint32_t v) { return Write(v); }
  bool WriteU64(uint64_t v) { return Write(v); }
  bool WriteI8(int8_t v) { return Write(v); }
  bool WriteI16(int16_t v) { return Write(v); }
  bool WriteI32(int32_t v) { return Write(v); }
  bool WriteI64(int64_t v) { return Write(v); }

 private:
  template <typename T>
  bool Write(T value) {
    if (sizeof(T) > remaining()) return false;
    const auto v = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
      const size_t shift = kBigEndian ? 8 * (sizeof(T) - 1 - i) : 8 * i;
      // The cast keeps the low eight bits: big-endian 0x1234 stores 0x12, then 0x34.
      ptr_[i] = static_cast<uint8_t>(v >> shift);
    }
    ptr_ += sizeof(T);
    return true;
  }

  uint8_t* ptr_;
  uint8_t* end_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_BYTE_ORDER_IO_INTERNAL_H_
