// Writes configuration bytes by hand, for streams the record writers would never
// make: any field order, repeated fields, wrong sizes, cut anywhere. Positions (and so
// array alignment) count from the start of the buffer.
#ifndef SPEECH_TESSEL_ENGINES_NET_TESTING_RAW_RECORD_WRITER_H_
#define SPEECH_TESSEL_ENGINES_NET_TESTING_RAW_RECORD_WRITER_H_

#include <cstdint>
#include <cstring>
#include <vector>

namespace tessel {
namespace testing {

class RawRecordWriter {
 public:
  RawRecordWriter& U8(uint8_t v) { return Put(&v, 1); }
  // A field count or a field id.
  RawRecordWriter& Count(uint8_t n) { return U8(n); }
  RawRecordWriter& Id(uint8_t id) { return U8(id); }
  RawRecordWriter& I16(int16_t v) { return Put(&v, 2); }
  RawRecordWriter& U16(uint16_t v) { return Put(&v, 2); }
  RawRecordWriter& I32(int32_t v) { return Put(&v, 4); }
  RawRecordWriter& F32(float v) { return Put(&v, 4); }
  // Zero bytes up to a multiple of 16, then |n| bytes.
  RawRecordWriter& Array(const void* data, size_t n);
  template <typename T>
  RawRecordWriter& ArrayOf(const std::vector<T>& values) {
    return Array(values.data(), values.size() * sizeof(T));
  }
  // A stored matrix in the writer's canonical form: values_size, values, storage_type
  // and, when not 0, range and quantization type.
  RawRecordWriter& Matrix(int32_t storage_type, const std::vector<uint8_t>& values,
                          int32_t quantization_type = 0);
  RawRecordWriter& Bytes(const std::vector<uint8_t>& bytes);
  RawRecordWriter& Put(const void* data, size_t n);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace testing
}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_TESTING_RAW_RECORD_WRITER_H_
