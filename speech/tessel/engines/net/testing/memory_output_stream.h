// Output streams for tests: one that keeps everything in memory, and one that fails
// every write once a given number of bytes has been written.
#ifndef SPEECH_TESSEL_ENGINES_NET_TESTING_MEMORY_OUTPUT_STREAM_H_
#define SPEECH_TESSEL_ENGINES_NET_TESTING_MEMORY_OUTPUT_STREAM_H_

#include <cstdint>
#include <vector>

#include "speech/micro/data/io_stream.h"

namespace tessel {
namespace testing {

class MemoryOutputStream : public micro::IoOutputStream {
 public:
  bool Write(const void* source, size_t n) override;
  size_t Position() const override { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Accepts |limit| bytes; a write that would go past them fails and writes nothing.
class FailingOutputStream : public micro::IoOutputStream {
 public:
  explicit FailingOutputStream(size_t limit) : limit_(limit) {}
  bool Write(const void* source, size_t n) override;
  size_t Position() const override { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  const size_t limit_;
  std::vector<uint8_t> bytes_;
};

}  // namespace testing
}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_TESTING_MEMORY_OUTPUT_STREAM_H_
