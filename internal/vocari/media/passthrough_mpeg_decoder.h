// The decoder for platforms that play MP3 themselves: it moves the compressed bytes
// from the data source straight into the platform's buffer. On the constructing
// sequence only.
#ifndef INTERNAL_VOCARI_MEDIA_PASSTHROUGH_MPEG_DECODER_H_
#define INTERNAL_VOCARI_MEDIA_PASSTHROUGH_MPEG_DECODER_H_

#include <memory>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/media/media_decoder.h"

namespace vocari_client {
namespace media {

class PassthroughMpegDecoder : public MediaDecoder {
 public:
  PassthroughMpegDecoder();
  PassthroughMpegDecoder(const PassthroughMpegDecoder&) = delete;
  PassthroughMpegDecoder& operator=(const PassthroughMpegDecoder&) = delete;
  ~PassthroughMpegDecoder() override;

  // MediaDecoder:
  bool Initialize() override;
  void Start(std::unique_ptr<MediaDataSource> source, StartCallback on_start,
             base::OnceClosure on_error) override;
  void Decode(uint8_t* buffer, size_t size, DecodeCallback done) override;
  // Not supported: logs and drops |done| unrun.
  void Seek(size_t position_ms, SeekCallback done) override;
  bool IsEndOfStream() override { return end_of_stream_; }

 private:
  void OnOpened(int32_t content_length);
  void OnError();
  void OnRead(int bytes_read);

  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  std::unique_ptr<MediaDataSource> source_;
  StartCallback on_start_;
  base::OnceClosure on_error_;
  DecodeCallback read_callback_;
  bool end_of_stream_ = false;
  base::WeakPtrFactory<PassthroughMpegDecoder> weak_factory_{this};
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_PASSTHROUGH_MPEG_DECODER_H_
