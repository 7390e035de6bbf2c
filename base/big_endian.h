// Reading and writing network-order (big-endian) integers over a byte buffer that the
// caller owns and keeps alive. Every read and write is bounds-checked: one that would
// pass the end returns false and moves nothing. Plain values; one thread at a time.
#ifndef BASE_BIG_ENDIAN_H_
#define BASE_BIG_ENDIAN_H_

#include "base/byte_order_io_internal.h"

namespace base {

class BigEndianReader : public internal::ByteOrderReader<true> {
 public:
  using ByteOrderReader::ByteOrderReader;
};

class BigEndianWriter : public internal::ByteOrderWriter<true> {
 public:
  using ByteOrderWriter::ByteOrderWriter;
};

}  // namespace base

#endif  // BASE_BIG_ENDIAN_H_
