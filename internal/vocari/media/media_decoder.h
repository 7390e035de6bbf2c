// The two sides of media decoding: a pull source of compressed bytes (one chunk URL of
// a track) and a decoder that turns them into what the platform output plays.
//
// Both live on one sequence (the media manager's thread). Answers may come before the
// call returns or later on that sequence; callers that must not be re-entered wrap
// their callbacks with BindToCurrentTaskRunner.
#ifndef INTERNAL_VOCARI_MEDIA_MEDIA_DECODER_H_
#define INTERNAL_VOCARI_MEDIA_MEDIA_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/callback.h"
#include "contrib/platform/audio/output_stream_types.h"

namespace vocari_client {
namespace media {

class MediaDataSource {
 public:
  // The content length in bytes; 0 when unknown.
  using OpenCallback = base::OnceCallback<void(int32_t)>;
  // The number of bytes written; 0 when the data is exhausted.
  using ReadCallback = base::OnceCallback<void(int)>;

  virtual ~MediaDataSource() = default;
  // Exactly one of the two runs, at most once (the error one may also run after the
  // open one, when the transfer fails later).
  virtual void Open(OpenCallback on_open, base::OnceClosure on_error) = 0;
  // At most one read is outstanding. |buffer| must stay valid until |done| runs.
  virtual void Read(uint8_t* buffer, int size, ReadCallback done) = 0;
};

class MediaDecoder {
 public:
  // The format of the output and the duration in ms (0 when unknown).
  using StartCallback = base::OnceCallback<void(const vocari::OutputStreamFormat&, int)>;
  // The number of bytes written; 0 when there is no more data.
  using DecodeCallback = base::OnceCallback<void(int)>;
  using SeekCallback = base::OnceClosure;

  virtual ~MediaDecoder() = default;
  virtual bool Initialize() = 0;
  // Takes |source| and opens it; |on_start| runs once the output format is known.
  // |on_error| runs at most once, for any failure of the source or the decoder.
  virtual void Start(std::unique_ptr<MediaDataSource> source, StartCallback on_start,
                     base::OnceClosure on_error) = 0;
  // Writes at most |size| bytes to |buffer| (valid until |done| runs).
  virtual void Decode(uint8_t* buffer, size_t size, DecodeCallback done) = 0;
  // Moves to |position_ms| from the start; only between decodes.
  virtual void Seek(size_t position_ms, SeekCallback done) = 0;
  // The source has answered a read with 0 bytes.
  virtual bool IsEndOfStream() = 0;
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_MEDIA_DECODER_H_
