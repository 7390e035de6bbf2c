#include "speech/audio/base/wav_writer.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/logging.h"
#include "base/posix/eintr_wrapper.h"

namespace speech {
namespace audio {

namespace {

constexpr uint16_t kFormatTagPcm = 1;
constexpr uint16_t kFormatTagIeeeFloat = 3;

void PutLe16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool IsFloat(SampleFormat format) {
  return format == SampleFormat::PlanarFloat32 ||
         format == SampleFormat::InterleavedFloat32;
}

// Writes |value| little-endian at |offset|; false on any failure.
bool PatchLe32(int fd, off_t offset, uint32_t value) {
  uint8_t bytes[4];
  PutLe32(bytes, value);
  return HANDLE_EINTR(pwrite(fd, bytes, 4, offset)) == 4;
}

}  // namespace

WavWriter::WavWriter(const std::string& path) : path_(path) {
  // "e": the descriptor is not inherited by programs this process starts.
  audio_fp_ = std::fopen(path_.c_str(), "wbe");
  if (!audio_fp_) LOG(ERROR) << "Failed to open file " << path_;
}

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Close() {
  if (!audio_fp_) return false;
  FILE* fp = audio_fp_;
  audio_fp_ = nullptr;
  const int fd = fileno(fp);
  const bool failed_before = failed_;
  bool ok = !failed_;

  // The last buffered samples. What stdio could not hand over is dropped, so
  // that nothing reaches the file after the header is made true to it.
  if (std::fflush(fp) != 0) ok = false;
  if (!ok) {
    __fpurge(fp);
    // The size fields describe only the whole frames that reached the file, not
    // what stdio accepted.
    struct stat st;
    if (fstat(fd, &st) == 0) {
      const uint64_t on_file =
          st.st_size > kHeaderSize ? static_cast<uint64_t>(st.st_size) - kHeaderSize : 0;
      const uint64_t frame_size =
          header_written_ ? static_cast<uint64_t>(header_format_.frame_size()) : 1;
      byte_count_ = static_cast<uint32_t>(
          std::min<uint64_t>(byte_count_, on_file - on_file % frame_size));
    } else {
      byte_count_ = 0;
    }
  }
  // Written past stdio, which holds nothing now: patches in place.
  if (!PatchLe32(fd, 4, byte_count_ + 36) || !PatchLe32(fd, 40, byte_count_)) ok = false;
  if (fsync(fd) != 0) ok = false;
  if (std::fclose(fp) != 0) ok = false;

  if (ok) {
    LOG(INFO) << "Closed " << path_ << " with " << byte_count_ << " bytes";
  } else if (!failed_before) {
    // A failure during Write was reported when it happened.
    LOG(WARNING) << "Failed to finish " << path_ << "; its header counts the "
                 << byte_count_ << " bytes on file";
  }
  failed_ = failed_ || !ok;
  return ok;
}

bool WavWriter::Write(const AudioBuffer& buffer) {
  if (!audio_fp_ || failed_) return false;
  const BufferFormat stored(ToInterleavedFormat(buffer.sample_format()),
                            buffer.channel_count(), buffer.sample_rate());
  if (!header_written_) {
    header_written_ = true;
    header_format_ = stored;
    if (!WriteHeader(stored)) return false;
  } else if (stored != header_format_) {
    // Samples of another format would be read back as garbage under this header.
    if (!format_mismatch_logged_) {
      LOG(WARNING) << "Not writing " << buffer.buffer_format() << " to " << path_
                   << ", whose header says " << header_format_;
      format_mismatch_logged_ = true;
    }
    return false;
  }
  const uint64_t bytes =
      static_cast<uint64_t>(buffer.frame_count()) * stored.frame_size();
  if (byte_count_ + bytes > max_data_bytes_) {
    LOG(WARNING) << "Stopped writing " << path_
                 << ": the WAV size fields cannot describe more than " << max_data_bytes_
                 << " bytes";
    failed_ = true;
    return false;
  }
  if (IsInterleaved(buffer.sample_format())) return WriteSamples(buffer);
  std::unique_ptr<AudioBuffer> interleaved = buffer.ToInterleaved();
  return WriteSamples(*interleaved);
}

bool WavWriter::WriteHeader(const BufferFormat& format) {
  const int bytes_per_sample = BytesPerSample(format.sample_format());
  const uint32_t channels = static_cast<uint32_t>(format.channel_count());
  const uint32_t rate = static_cast<uint32_t>(format.sample_rate());
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header + 0, "RIFF", 4);
  // Offsets 4 and 40 (the sizes) stay 0 until the writer is closed.
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  PutLe32(header + 16, 16);
  PutLe16(header + 20,
          IsFloat(format.sample_format()) ? kFormatTagIeeeFloat : kFormatTagPcm);
  PutLe16(header + 22, static_cast<uint16_t>(channels));
  PutLe32(header + 24, rate);
  PutLe32(header + 28, rate * channels * bytes_per_sample);
  PutLe16(header + 32, static_cast<uint16_t>(channels * bytes_per_sample));
  PutLe16(header + 34, static_cast<uint16_t>(8 * bytes_per_sample));
  std::memcpy(header + 36, "data", 4);
  if (std::fwrite(header, 1, kHeaderSize, audio_fp_) != kHeaderSize) {
    MarkFailed();
    return false;
  }
  return true;
}

bool WavWriter::WriteSamples(const AudioBuffer& interleaved) {
  const size_t bytes_per_sample = BytesPerSample(interleaved.sample_format());
  const size_t count =
      static_cast<size_t>(interleaved.channel_count()) * interleaved.frame_count();
  const size_t written =
      std::fwrite(interleaved.channel<uint8_t>(0), bytes_per_sample, count, audio_fp_);
  byte_count_ += static_cast<uint32_t>(written * bytes_per_sample);
  if (written < count) {
    MarkFailed();
    return false;
  }
  return true;
}

void WavWriter::MarkFailed() {
  LOG(WARNING) << "Ran out of space while writing " << path_;
  failed_ = true;
}

}  // namespace audio
}  // namespace speech
