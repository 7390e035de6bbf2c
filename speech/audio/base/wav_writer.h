// WavWriter records a stream of AudioBuffers into a RIFF/WAVE file with the usual
// 44-byte header; the two size fields are patched when the writer is closed
// (Close(), or destruction), and the file is then synced to storage.
//
// The first buffer fixes the header (format tag 3 for float audio, 1 otherwise;
// channels; rate; sample width); a later buffer of another format is refused. Planar
// buffers are stored interleaved.
//
// Owned by one user and used from one thread. Failures are false results with a log
// line: a file that cannot be opened (ERROR "Failed to open file <path>", and nothing
// is ever written), a short write (WARNING "Ran out of space while writing <path>"),
// and data that would pass the 32-bit size fields of the header. After a failed write
// the writer writes nothing more, and at close the header counts only the whole
// frames that reached the file. Close checks the last flush, the header patches,
// the sync and the close: it returns false on any failure (or an earlier one),
// logging a WARNING for a failure of its own, and keeps the header true to the
// bytes on file; only a clean close logs INFO "Closed <path> with <n> bytes".
#ifndef SPEECH_AUDIO_BASE_WAV_WRITER_H_
#define SPEECH_AUDIO_BASE_WAV_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "speech/audio/base/audio_buffer.h"

namespace speech {
namespace audio {

class WavWriter {
 public:
  static constexpr int kHeaderSize = 44;

  // Creates or truncates |path|.
  explicit WavWriter(const std::string& path);
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Appends one buffer's samples.
  bool Write(const AudioBuffer& buffer);

  // Finishes the file (see above). True when every sample written made it to
  // the file and the file is complete. Later calls, and Write, return false.
  bool Close();

  // Lowers the data limit (normally what the 32-bit size fields can describe) so tests
  // can reach it without writing gigabytes.
  void SetMaxDataBytesForTesting(uint32_t max_data_bytes) {
    max_data_bytes_ = max_data_bytes;
  }

 private:
  bool WriteHeader(const BufferFormat& format);
  bool WriteSamples(const AudioBuffer& interleaved);
  void MarkFailed();

  const std::string path_;
  FILE* audio_fp_ = nullptr;
  uint32_t byte_count_ = 0;
  bool header_written_ = false;
  bool failed_ = false;
  BufferFormat header_format_;
  bool format_mismatch_logged_ = false;
  // The RIFF size field holds data + 36 bytes.
  uint32_t max_data_bytes_ = UINT32_MAX - 36;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_BASE_WAV_WRITER_H_
