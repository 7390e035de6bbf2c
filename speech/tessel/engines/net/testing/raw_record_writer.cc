/*
 * Builds configuration bytes by appending to one buffer, each call returning the writer so that
 * calls chain.
 */
#include "speech/tessel/engines/net/testing/raw_record_writer.h"

namespace tessel {
namespace testing {

RawRecordWriter& RawRecordWriter::Put(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + n);
  return *this;
}

RawRecordWriter& RawRecordWriter::Array(const void* data, size_t n) {
  // An empty array adds no padding either, so the next field id follows directly; from size 10, a
  // non-empty one gets 6 zeros first.
  if (n == 0) return *this;
  while (bytes_.size() % 16 != 0) bytes_.push_back(0);
  return Put(data, n);
}

RawRecordWriter& RawRecordWriter::Bytes(const std::vector<uint8_t>& bytes) {
  return Put(bytes.data(), bytes.size());
}

RawRecordWriter& RawRecordWriter::Matrix(int32_t storage_type,
                                         const std::vector<uint8_t>& values,
                                         int32_t quantization_type) {
  // Must equal the number of ids written below.
  Count(quantization_type ? 4 : 3);
  Id(253).I32(static_cast<int32_t>(values.size()));
  Id(2).ArrayOf(values);
  Id(3).I32(storage_type);
  if (quantization_type) Id(7).I32(quantization_type);
  return *this;
}

}  // namespace testing
}  // namespace tessel
