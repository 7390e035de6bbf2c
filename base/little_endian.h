// Reading and writing little-endian integers over a byte buffer that the caller owns
// and keeps alive (WAV headers, model files). Every read and write is bounds-checked:
// one that would pass the end returns false and moves nothing. Plain values; one
// thread at a time.
#ifndef BASE_LITTLE_ENDIAN_H_
#define BASE_LITTLE_ENDIAN_H_

#include "base/byte_order_io_internal.h"

namespace base {

class LittleEndianReader : public internal::ByteOrderReader<false> {
 public:
  using ByteOrderReader::ByteOrderReader;
};

class LittleEndianWriter : public internal::ByteOrderWriter<false> {
 public:
  using ByteOrderWriter::ByteOrderWriter;
};

}  // namespace base

#endif  // BASE_LITTLE_ENDIAN_H_
