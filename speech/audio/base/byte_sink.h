// ByteSink: the small write interface every consumer of encoded or raw audio bytes
// implements, and ArrayByteSink, the sink that fills a caller's fixed array.
//
// A sink is used by one caller at a time; it does no locking of its own.
#ifndef SPEECH_AUDIO_BASE_BYTE_SINK_H_
#define SPEECH_AUDIO_BASE_BYTE_SINK_H_

#include <cstdint>

namespace speech {
namespace audio {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends |size| bytes; false when they cannot be taken (nothing is taken then).
  virtual bool Write(const void* data, int size) = 0;
  // Bytes written into this sink so far.
  virtual int size() const = 0;
};

// Writes into a borrowed array of |capacity| bytes, which must outlive the sink. A
// write that does not fit in what is left is refused whole.
class ArrayByteSink : public ByteSink {
 public:
  ArrayByteSink(void* destination, int capacity);
  ArrayByteSink(const ArrayByteSink&) = delete;
  ArrayByteSink& operator=(const ArrayByteSink&) = delete;
  ~ArrayByteSink() override;

  bool Write(const void* data, int size) override;
  int size() const override;

 private:
  uint8_t* destination_;
  int remaining_;
  int written_ = 0;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_BASE_BYTE_SINK_H_
