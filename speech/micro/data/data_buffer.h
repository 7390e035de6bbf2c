// The cursor over the bytes of a hotword data file or a speaker model: readers move
// |pos| forward through |data|; writers fill |data| up to |size|. A plain record; the
// bytes belong to the caller and must outlive every record parsed from them.
#ifndef SPEECH_MICRO_DATA_DATA_BUFFER_H_
#define SPEECH_MICRO_DATA_DATA_BUFFER_H_

#include <cstdint>

namespace speech {
namespace micro {

struct DataBuffer {
  // Readers never write through it; a buffer over read-only bytes is made with
  // DataBufferForReading.
  uint8_t* data;
  uint32_t size;
  uint32_t pos;
};

inline DataBuffer DataBufferForReading(const void* bytes, uint32_t size) {
  return DataBuffer{static_cast<uint8_t*>(const_cast<void*>(bytes)), size, 0};
}

// Writes |n| bytes at the next multiple of |alignment| (counted from the start of the
// buffer), zero-filling the gap. Returns 1, or 0 after "out of memory! ..." on stderr
// with the buffer unchanged. n = 0 writes nothing, not even the gap. An |alignment|
// that is not a nonzero power of two is a programming error and aborts.
int DataBufferWrite(const void* source, uint32_t n, uint32_t alignment, DataBuffer* buffer);

// Like DataBufferWrite, but returns the address of the |n| reserved bytes (zeroed when
// |zero| is nonzero), or null.
void* DataBufferReserve(uint32_t n, uint32_t alignment, int zero, DataBuffer* buffer);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_DATA_BUFFER_H_
