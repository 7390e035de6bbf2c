/*
 * Hands MP3 bytes from a data source to the caller without decoding them. Start opens the source
 * and must come before Decode, which reads through it; each result comes back through a callback
 * stored as a member. Those callbacks are bound to weak pointers, so a source that answers after
 * the decoder is gone calls nothing.
 */
#include "internal/vocari/media/passthrough_mpeg_decoder.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"

namespace vocari_client {
namespace media {

PassthroughMpegDecoder::PassthroughMpegDecoder()
    : task_runner_(base::SequencedTaskRunnerHandle::Get()) {}

PassthroughMpegDecoder::~PassthroughMpegDecoder() = default;

bool PassthroughMpegDecoder::Initialize() { return true; }

void PassthroughMpegDecoder::Start(std::unique_ptr<MediaDataSource> source,
                                   StartCallback on_start, base::OnceClosure on_error) {
  // Everything is stored before Open, so a source that answers from inside that call still finds
  // its callbacks.
  source_ = std::move(source);
  on_start_ = std::move(on_start);
  on_error_ = std::move(on_error);
  source_->Open(base::BindOnce(&PassthroughMpegDecoder::OnOpened, weak_factory_.GetWeakPtr()),
                base::BindOnce(&PassthroughMpegDecoder::OnError, weak_factory_.GetWeakPtr()));
}

void PassthroughMpegDecoder::OnOpened(int32_t content_length) {
  vocari::OutputStreamFormat format;
  format.encoding = vocari::STREAM_MP3;
  // The bytes are never parsed here, so rate and channel count are unknown and stay 0.
  format.sample_rate = 0;
  format.num_channels = 0;
  if (on_start_) std::move(on_start_).Run(format, 0);
}

void PassthroughMpegDecoder::Decode(uint8_t* buffer, size_t size, DecodeCallback done) {
  // Holds one callback only, so a caller waits for a read to finish before starting the next.
  read_callback_ = std::move(done);
  source_->Read(buffer, static_cast<int>(size),
                base::BindOnce(&PassthroughMpegDecoder::OnRead, weak_factory_.GetWeakPtr()));
}

void PassthroughMpegDecoder::OnRead(int bytes_read) {
  // Set before the callback runs, so the callback can already ask IsEndOfStream: 0 bytes gives
  // true, 512 gives false.
  end_of_stream_ = bytes_read == 0;
  if (read_callback_) std::move(read_callback_).Run(bytes_read);
}

void PassthroughMpegDecoder::Seek(size_t position_ms, SeekCallback done) {
  LOG(ERROR) << "Not implemented reached in "
             << "virtual void vocari_client::media::PassthroughMpegDecoder::Seek(size_t, "
                "vocari_client::media::MediaDecoder::SeekCallback)";
}

void PassthroughMpegDecoder::OnError() {
  if (!on_error_) {
    LOG(WARNING) << "OnError() was previously called.";
    return;
  }
  // Running the callback empties on_error_, so a second error takes the branch above and is only
  // logged.
  std::move(on_error_).Run();
}

}  // namespace media
}  // namespace vocari_client
