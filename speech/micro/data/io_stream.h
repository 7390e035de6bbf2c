// Byte streams that network configurations are read from and written to, and the
// record interface every configuration record implements.
//
// A stream is made for one load or save and used by one thread at a time. Failures
// are reported by the result of each call (with an ERROR line from the stream);
// nothing is retried.
#ifndef SPEECH_MICRO_DATA_IO_STREAM_H_
#define SPEECH_MICRO_DATA_IO_STREAM_H_

#include <cstddef>
#include <cstdint>

namespace micro {

// A source of bytes with a read position.
class IoStream {
 public:
  virtual ~IoStream() = default;
  // Delivers exactly |n| bytes into |destination| or fails.
  virtual bool Read(void* destination, size_t n) = 0;
  // The next byte without consuming it; 255 when no byte is left.
  virtual uint8_t Peek() = 0;
  // Moves past |n| bytes without delivering them.
  virtual bool Skip(size_t n) = 0;
  // Bytes consumed by Read and Skip since the stream was made.
  virtual size_t Position() const = 0;
  // The most bytes the stream can still deliver. Readers check every size taken from
  // the stream against it before they allocate.
  virtual uint64_t BytesRemaining() const = 0;
};

// A sink of bytes.
class IoOutputStream {
 public:
  virtual ~IoOutputStream() = default;
  virtual bool Write(const void* source, size_t n) = 0;
  // Bytes written since the stream was made.
  virtual size_t Position() const = 0;
};

// A record that reads itself from an IoStream and writes itself to an IoOutputStream.
// Read is meant for a freshly constructed record.
class DataStruct {
 public:
  virtual ~DataStruct() = default;
  virtual bool Read(IoStream* stream) = 0;
  virtual bool Write(IoOutputStream* stream) const = 0;
};

}  // namespace micro

#endif  // SPEECH_MICRO_DATA_IO_STREAM_H_
