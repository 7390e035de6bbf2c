// Decodes MP3 to interleaved PCM with the run-time-loaded mpg123 library in feed mode,
// pulling the compressed bytes from its data source in 512-byte reads.
//
// Lives on the sequence that constructs it; read answers are re-posted there. The data
// source reads forward only, so a seek never rewinds: the decoder reads on and drops
// input up to the offset the library asks for. The raw MP3 bytes enter through the data
// source handed to Start: any MediaDataSource over a byte array drives the whole
// parser (the fuzz entry point).
#ifndef INTERNAL_VOCARI_MEDIA_MPEG_DECODER_H_
#define INTERNAL_VOCARI_MEDIA_MPEG_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/media/media_decoder.h"
#include "internal/vocari/media/mpg123_handle.h"

namespace vocari_client {
namespace media {

class MpegDecoder : public MediaDecoder {
 public:
  static constexpr int kReadSize = 512;

  // Over the process-wide library, which must be loaded.
  MpegDecoder();
  // Over |library| (borrowed, loaded, outliving the decoder); for tests.
  explicit MpegDecoder(Mpg123Handle* library);
  MpegDecoder(const MpegDecoder&) = delete;
  MpegDecoder& operator=(const MpegDecoder&) = delete;
  ~MpegDecoder() override;

  // MediaDecoder:
  bool Initialize() override;
  void Start(std::unique_ptr<MediaDataSource> source, StartCallback on_start,
             base::OnceClosure on_error) override;
  void Decode(uint8_t* buffer, size_t size, DecodeCallback done) override;
  void Seek(size_t position_ms, SeekCallback done) override;
  bool IsEndOfStream() override { return end_of_stream_; }

  // Bytes read from the source so far.
  int64_t total_read() const { return total_read_; }

 private:
  void ReadForFormat(int32_t content_length);
  void OnFormatDataRead(int32_t content_length, int bytes_read);
  bool GetFormat();
  void HandleDecodeResult(int result, size_t bytes_decoded, uint8_t* buffer, size_t size);
  void ReadMore(uint8_t* buffer, size_t size);
  void OnDecodeDataRead(uint8_t* buffer, size_t size, int bytes_read);
  void OnSeekDataRead(size_t position_ms, SeekCallback done, int bytes_read);
  void OnError();
  void RunDecodeCallback(int bytes);

  std::vector<uint8_t> input_buffer_;
  std::unique_ptr<MediaDataSource> source_;
  Mpg123Handle* const library_;
  Mpg123Decoder* handle_ = nullptr;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  vocari::PlatformAudioFormat format_{0, 0, 0};
  StartCallback on_start_;
  base::OnceClosure on_error_;
  bool error_reported_ = false;
  DecodeCallback read_callback_;
  bool format_found_ = false;
  bool end_of_stream_ = false;
  int64_t total_read_ = 0;
  int64_t seek_input_offset_ = 0;
  base::WeakPtrFactory<MpegDecoder> weak_factory_{this};
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_MPEG_DECODER_H_
