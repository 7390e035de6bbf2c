// Test and benchmark support: the MP3 library called directly (its own header), as the
// reference the decoder's output is compared with. It is the same library the decoder
// loads, so the PCM matches exactly.
#ifndef INTERNAL_VOCARI_MEDIA_TESTING_MPG123_REFERENCE_H_
#define INTERNAL_VOCARI_MEDIA_TESTING_MPG123_REFERENCE_H_

#include <cstdint>
#include <vector>

namespace vocari_client {
namespace media {
namespace test {

struct Reference {
  long rate = 0;
  int channels = 0;
  int64_t length = -1;  // In samples, after the file size was given; -1 when unknown.
  std::vector<uint8_t> pcm;
  int error = 0;  // The library's code when decoding failed; 0 otherwise.
};

// Decodes |bytes| in feed mode (512-byte feeds, default flags plus quiet and seek
// buffer); with |seek_ms| >= 0, seeks there once the format is known and feeds on from
// the input offset the library names.
Reference DecodeReference(const std::vector<uint8_t>& bytes, int64_t seek_ms = -1);

}  // namespace test
}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_TESTING_MPG123_REFERENCE_H_
