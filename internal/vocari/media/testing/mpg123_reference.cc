/*
 * Decodes a whole MP3 in one loop that alternates between draining the library's output and
 * feeding it more input. The first format report sizes the stream and, if asked for, triggers a
 * single seek, which moves the feeding position.
 */
#include "internal/vocari/media/testing/mpg123_reference.h"

#include <mpg123.h>

#include <stdio.h>

#include <algorithm>

namespace vocari_client {
namespace media {
namespace test {

Reference DecodeReference(const std::vector<uint8_t>& bytes, int64_t seek_ms) {
  Reference ref;
  mpg123_handle* h = mpg123_new(nullptr, nullptr);
  if (!h) {
    ref.error = -1;
    return ref;
  }
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_SEEKBUFFER, 0.0);
  mpg123_open_feed(h);
  std::vector<uint8_t> out(8192);
  size_t pos = 0;
  bool have_format = false;
  bool seek_pending = seek_ms >= 0;
  for (;;) {
    size_t done = 0;
    // Until the format is known no output buffer is passed, so no PCM can be lost before the seek
    // decision.
    int result = mpg123_decode(h, nullptr, 0, have_format ? out.data() : nullptr,
                               have_format ? out.size() : 0, &done);
    if (have_format) ref.pcm.insert(ref.pcm.end(), out.begin(), out.begin() + done);
    if (result == MPG123_NEW_FORMAT) {
      int encoding = 0;
      mpg123_getformat(h, &ref.rate, &ref.channels, &encoding);
      have_format = true;
      // The library's estimate once it knows the file size.
      mpg123_set_filesize(h, static_cast<off_t>(bytes.size()));
      ref.length = mpg123_length(h);
      // Without a seek, decoding simply goes on; with one, control falls through to the block
      // below.
      if (!seek_pending) continue;
    }
    if (have_format && seek_pending) {
      off_t input_offset = 0;
      // 1500 ms at 44100 Hz gives sample 66150. Float holds whole numbers exactly only up to
      // 16777216, about 380 s at that rate, so integer arithmetic could pick another sample for
      // later targets.
      const off_t sample =
          static_cast<off_t>(static_cast<float>(seek_ms) / 1000.0f * static_cast<float>(ref.rate));
      off_t r = mpg123_feedseek(h, sample, SEEK_SET, &input_offset);
      // The library may need more input before it can place the sample, so it is fed until it
      // answers or the bytes run out.
      while (r == MPG123_NEED_MORE && pos < bytes.size()) {
        const size_t n = std::min<size_t>(512, bytes.size() - pos);
        mpg123_feed(h, bytes.data() + pos, n);
        pos += n;
        r = mpg123_feedseek(h, sample, SEEK_SET, &input_offset);
      }
      if (r < 0) ref.error = static_cast<int>(r);
      // The offset counts from the start of the bytes and may differ from pos, so feeding must
      // resume exactly there.
      pos = static_cast<size_t>(input_offset);
      seek_pending = false;
      continue;
    }
    if (result == MPG123_DONE) break;
    // More output may be buffered, so drain it before feeding again.
    if (result == MPG123_OK && done > 0) continue;
    if (result == MPG123_NEED_MORE || result == MPG123_OK) {
      if (pos >= bytes.size()) break;
      // The last feed may be short: 1300 bytes go in as 512, 512 and 276.
      const size_t n = std::min<size_t>(512, bytes.size() - pos);
      mpg123_feed(h, bytes.data() + pos, n);
      pos += n;
      continue;
    }
    ref.error = result;
    break;
  }
  mpg123_delete(h);
  return ref;
}

}  // namespace test
}  // namespace media
}  // namespace vocari_client
