/*
 * Runs playback as a chain of callbacks and posted tasks. Start asks for the chunk URLs, each
 * chunk's decoder reports its format, and DecodeFrame and OnDecodeFrame take turns filling the
 * ring until it is full or the last chunk ends, which is when they ask for an output. FillBuffer
 * then drains the ring and wakes decoding that had stalled, or has the decoder write straight into
 * the platform's buffer for encoded audio. A fill of zero bytes ends the output, and OnEndOfStream
 * uses restart_pending_ to tell a restart from the end of the item. Finish keeps the first result
 * it gets and releases the done callback.
 */
#include "internal/vocari/media/media_stream_impl.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/vocari/media/http_data_source.h"
#include "internal/vocari/media/mpeg_decoder.h"
#include "internal/vocari/media/passthrough_mpeg_decoder.h"
#include "shared/utils/audio_output_owner.h"
#include "shared/utils/bind_to_task_runner.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace media {

// --- ByteRing ------------------------------------------------------------------------

void ByteRing::Reset(size_t storage_size) {
  // At least one byte is kept, because the other methods take remainders by the storage size. A
  // one-byte ring holds nothing and marks a ring not yet sized.
  storage_.assign(std::max<size_t>(storage_size, 1), 0);
  write_ = read_ = 0;
}

// The storage size is added before subtracting so that a wrapped write index does not underflow:
// with size 6, write 1 and read 3, (1 + 6 - 3) % 6 gives 4 bytes.
size_t ByteRing::used() const {
  return (write_ + storage_.size() - read_) % storage_.size();
}

bool ByteRing::Push(const uint8_t* data, size_t size) {
  if (size > free()) return false;
  // The first piece runs to the end of the storage and the rest wraps to the front. With size 6,
  // write 4 and read 3, pushing 3 bytes puts 2 at the end and 1 at the start, leaving write at 1.
  const size_t first = std::min(size, storage_.size() - write_);
  std::memcpy(storage_.data() + write_, data, first);
  if (size > first) std::memcpy(storage_.data(), data + first, size - first);
  write_ = (write_ + size) % storage_.size();
  return true;
}

bool ByteRing::Pop(uint8_t* out, size_t size) {
  if (size > used()) return false;
  const size_t first = std::min(size, storage_.size() - read_);
  std::memcpy(out, storage_.data() + read_, first);
  if (size > first) std::memcpy(out + first, storage_.data(), size - first);
  read_ = (read_ + size) % storage_.size();
  return true;
}

// --- Factory and estimator -------------------------------------------------------------

unsigned BufferSizeEstimator::Estimate(const vocari::PlatformAudioFormat& format) const {
  // Rate times seconds times bytes per frame: 48000 Hz with 4-byte frames gives 960000 bytes for
  // five seconds.
  return static_cast<unsigned>(static_cast<float>(format.sample_rate) * kInitialSeconds *
                               static_cast<float>(vocari::FrameSize(format)));
}

unsigned BufferSizeEstimator::MaxSize(const vocari::PlatformAudioFormat& format) const {
  return static_cast<unsigned>(static_cast<float>(format.sample_rate) * max_seconds_ *
                               static_cast<float>(vocari::FrameSize(format)));
}

MediaStreamFactory::MediaStreamFactory(vocari::AudioOutputProvider* audio_provider,
                                       net::HttpConnectionFactory* http_factory)
    : audio_provider_(audio_provider),
      http_factory_(http_factory),
      buffer_size_estimator_(std::make_unique<BufferSizeEstimator>()) {
  CHECK(audio_provider_);
  CHECK(http_factory_);
}

MediaStreamFactory::~MediaStreamFactory() = default;

// The stream borrows the estimator this factory owns, so the factory must outlive its streams.
std::unique_ptr<MediaStream> MediaStreamFactory::CreateStream(
    net::HttpConnectionFactory* http_factory) {
  return std::make_unique<MediaStreamImpl>(audio_provider_, buffer_size_estimator_.get(),
                                           http_factory ? http_factory : http_factory_);
}

// --- MediaStreamImpl ---------------------------------------------------------------------

const char* StreamStateName(StreamState state) {
  switch (state) {
    case StreamState::kNew:
      return "NEW";
    case StreamState::kStarted:
      return "STARTED";
    case StreamState::kReady:
      return "READY";
    case StreamState::kFinished:
      return "FINISHED";
  }
  return "";
}

// Must run on a sequence that has a task runner handle, since that runner carries the later posted
// steps.
MediaStreamImpl::MediaStreamImpl(vocari::AudioOutputProvider* audio_provider,
                                 BufferSizeEstimator* buffer_size_estimator,
                                 net::HttpConnectionFactory* http_factory)
    : task_runner_(base::SequencedTaskRunnerHandle::Get()),
      audio_provider_(audio_provider),
      buffer_size_estimator_(buffer_size_estimator),
      http_factory_(http_factory) {
  CHECK(audio_provider_);
  CHECK(buffer_size_estimator_);
  CHECK(http_factory_);
  decoder_ = CreateDecoder();
}

// Both checks hold once Finish has dropped the output and moved the callback out. Destroying a
// stream that is still playing aborts.
MediaStreamImpl::~MediaStreamImpl() {
  CHECK(!audio_output_);
  CHECK(!on_done_);
}

// Chosen anew for each chunk: compressed bytes pass through when the platform lists MP3 among its
// stream formats, otherwise the decoder produces PCM.
std::unique_ptr<MediaDecoder> MediaStreamImpl::CreateDecoder() {
  const std::vector<vocari::OutputStreamEncoding> encodings =
      audio_provider_->GetSupportedStreamFormats();
  if (std::find(encodings.begin(), encodings.end(), vocari::STREAM_MP3) != encodings.end()) {
    return std::make_unique<PassthroughMpegDecoder>();
  }
  return std::make_unique<MpegDecoder>();
}

size_t MediaStreamImpl::ring_storage_size() {
  std::lock_guard<std::mutex> hold(ring_lock_);
  return ring_buffer_.storage_size();
}

StreamState MediaStreamImpl::state() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return state_;
}

// Takes the state lock itself, so callers must not hold it. A refused move leaves the state
// unchanged.
bool MediaStreamImpl::AttemptStateTransistion(StreamState next) {
  std::lock_guard<std::mutex> hold(state_lock_);
  bool allowed = false;
  switch (state_) {
    case StreamState::kNew:
      allowed = next == StreamState::kStarted || next == StreamState::kFinished;
      break;
    case StreamState::kStarted:
      allowed = next == StreamState::kReady || next == StreamState::kFinished;
      break;
    case StreamState::kReady:
      // Ready to ready is allowed because every further chunk's decoder reports its start through
      // the same path.
      allowed = next == StreamState::kReady || next == StreamState::kFinished;
      break;
    case StreamState::kFinished:
      LOG(WARNING) << "Unable to transistion from: " << StreamStateName(state_);
      break;
  }
  if (!allowed) {
    LOG(WARNING) << "Can not transistion from: " << StreamStateName(state_)
                 << " to: " << StreamStateName(next);
    return false;
  }
  LOG(INFO) << "State " << StreamStateName(state_) << " -> " << StreamStateName(next);
  state_ = next;
  return true;
}

void MediaStreamImpl::Start(std::unique_ptr<MediaSource> source, base::OnceClosure on_started,
                            StreamDoneCallback on_done) {
  media_source_ = std::move(source);
  CHECK(media_source_);
  CHECK(!on_done_) << "Stream was previously started.";
  CHECK(on_done);
  on_started_ = std::move(on_started);
  on_done_ = std::move(on_done);
  // Also stops a restart after the end: by then on_done_ is empty again, but a finished stream
  // cannot go back to started.
  CHECK(AttemptStateTransistion(StreamState::kStarted));
  media_source_->GetUrls(BindToCurrentTaskRunner(
      base::BindOnce(&MediaStreamImpl::OnUrls, weak_factory_.GetWeakPtr())));
}

void MediaStreamImpl::OnUrls(const std::vector<std::string>& urls) {
  if (urls.empty()) {
    LOG(WARNING) << "|chunk_urls| was empty so there is nothing to play.";
    // The callback is already gone if Stop came before the URLs arrived.
    if (on_done_) std::move(on_done_).Run(kError);
    return;
  }
  // Stored backwards so that taking the next chunk is a cheap pop_back.
  chunk_urls_.assign(urls.rbegin(), urls.rend());
  total_chunks_ = urls.size();
  if (!decoder_->Initialize()) {
    LOG(ERROR) << "Decoder failed to intialize.";
    if (on_done_) std::move(on_done_).Run(kError);
    return;
  }
  if (LOG_IS_ON(INFO) && vocari::IsPiiLoggingEnabled()) {
    LOG(INFO) << "Starting stream (1/" << urls.size() << "): " << urls.front();
  }
  StartNextChunk();
}

// Needs at least one URL left and a decoder that has been initialized but not yet started.
void MediaStreamImpl::StartNextChunk() {
  auto source = std::make_unique<HttpDataSource>(http_factory_, chunk_urls_.back());
  chunk_urls_.pop_back();
  decoder_->Start(std::move(source),
                  base::BindOnce(&MediaStreamImpl::OnDecoderStart, weak_factory_.GetWeakPtr()),
                  base::BindOnce(&MediaStreamImpl::OnFatalError, weak_factory_.GetWeakPtr()));
}

void MediaStreamImpl::OnDecoderStart(const vocari::OutputStreamFormat& format,
                                     int duration_ms) {
  {
    // Written under the lock because the duration and position queries read these fields.
    std::lock_guard<std::mutex> hold(state_lock_);
    format_ = format;
    duration_ms_ = duration_ms;
  }
  LOG(INFO) << "Format: " << vocari::OutputStreamFormatToString(format)
            << " length: " << duration_ms << "ms";
  // Refused when the stream finished while the decoder was starting. Nothing more is decoded then,
  // and the callback runs here only if Finish has not already taken it.
  if (!AttemptStateTransistion(StreamState::kReady)) {
    LOG(WARNING) << "Stream was unable to start playback.";
    StreamDoneCallback done;
    {
      std::lock_guard<std::mutex> hold(state_lock_);
      if (state_ == StreamState::kFinished && on_done_ && !audio_output_) {
        done = std::move(on_done_);
      }
    }
    if (done) std::move(done).Run(result_);
    return;
  }
  // Encoded audio skips the ring: the output is requested at once and pulls each buffer from the
  // decoder through FillBuffer.
  if (!vocari::IsPcmEncoding(format.encoding)) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnDecoderStart"),
                           base::BindOnce(&MediaStreamImpl::StartAudioOutput,
                                          weak_factory_.GetWeakPtr()));
    return;
  }
  {
    std::lock_guard<std::mutex> hold(ring_lock_);
    // Sized for the first chunk only. Later chunks keep the ring, so PCM still waiting in it plays
    // on across the chunk boundary.
    if (ring_buffer_.storage_size() == 1) {
      const unsigned size = buffer_size_estimator_->Estimate(vocari::FromOutputStreamFormat(format));
      decoder_buffer_.assign(size, 0);
      // One byte more than the scratch buffer, since a ring can use only its storage size less
      // one.
      ring_buffer_.Reset(static_cast<size_t>(size) + 1);
    }
  }
  const uint32_t offset_ms = static_cast<uint32_t>(media_source_->GetInfo().offset_ms);
  if (offset_ms != 0) {
    LOG(INFO) << "Starting stream at " << offset_ms << "ms";
    decoder_->Seek(offset_ms, BindToCurrentTaskRunner(base::BindOnce(
                                  &MediaStreamImpl::DecodeFrame, weak_factory_.GetWeakPtr())));
    return;
  }
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnDecoderStart"),
                         base::BindOnce(&MediaStreamImpl::DecodeFrame, weak_factory_.GetWeakPtr()));
}

void MediaStreamImpl::DecodeFrame() {
  // One decode at a time: all PCM decodes share decoder_buffer_, and a second would overwrite the
  // first one's bytes.
  CHECK(!awaiting_decoder_result_);
  if (state() != StreamState::kReady) return;
  size_t free_space = 0;
  size_t storage = 0;
  {
    std::lock_guard<std::mutex> hold(ring_lock_);
    free_space = ring_buffer_.free();
    storage = ring_buffer_.storage_size();
  }
  if (free_space > 0 || storage == 1) {
    awaiting_decoder_result_ = true;
    // Capped by the free space so that the Push in OnDecodeFrame must fit. Until the answer comes,
    // FillBuffer can only empty or enlarge the ring.
    decoder_->Decode(decoder_buffer_.data(), std::min(free_space, decoder_buffer_.size()),
                     base::BindOnce(&MediaStreamImpl::OnDecodeFrame, weak_factory_.GetWeakPtr()));
    return;
  }
  bool has_output = false;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    has_output = audio_output_ != nullptr;
  }
  if (!has_output) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("DecodeFrame"),
                           base::BindOnce(&MediaStreamImpl::StartAudioOutput,
                                          weak_factory_.GetWeakPtr()));
  }
  // The ring is full and no further decode is posted. FillBuffer clears this flag and posts
  // DecodeFrame once it has taken bytes out.
  decode_stalled_ = true;
}

void MediaStreamImpl::OnDecodeFrame(int bytes) {
  awaiting_decoder_result_ = false;
  if (bytes > 0) {
    {
      std::lock_guard<std::mutex> hold(ring_lock_);
      CHECK(ring_buffer_.Push(decoder_buffer_.data(), static_cast<size_t>(bytes)));
    }
    // Posted instead of called, so fill requests and Stop get their turn between decodes.
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnDecodeFrame"),
                           base::BindOnce(&MediaStreamImpl::DecodeFrame,
                                          weak_factory_.GetWeakPtr()));
    return;
  }
  // No more bytes means this chunk is over. The next one gets a fresh decoder, while the ring
  // keeps what is still unplayed.
  if (!chunk_urls_.empty()) {
    decoder_ = CreateDecoder();
    CHECK(decoder_->Initialize());
    StartNextChunk();
    return;
  }
  bool has_output = false;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    has_output = audio_output_ != nullptr;
  }
  // An item too short to fill the ring gets its output here; DecodeFrame asks for one only when
  // the ring is full.
  if (!has_output) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnDecodeFrame"),
                           base::BindOnce(&MediaStreamImpl::StartAudioOutput,
                                          weak_factory_.GetWeakPtr()));
  }
}

void MediaStreamImpl::StartAudioOutput() {
  AudioOutputOwner* owner = nullptr;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    // Makes repeated requests harmless: a posted request that finds an output, a pause or a
    // finished stream does nothing. After a pause, Resume asks again.
    if (audio_output_ || state_ != StreamState::kReady || paused_) return;
    std::unique_ptr<vocari::AudioOutput> output =
        audio_provider_->CreateAudioOutput(vocari::OutputStreamType::MEDIA, format_);
    if (!output) {
      LOG(ERROR) << "The platform made no audio output.";
    } else {
      audio_output_ = new AudioOutputOwner(std::move(output), task_runner_);
      owner = audio_output_;
    }
  }
  // Finish takes the state lock, which is not recursive, so the failure is handled after the block
  // above has released it.
  if (!owner) {
    Finish(kError);
    return;
  }
  // Moved out on first use, so outputs made after a pause or a re-buffer do not report a start
  // again.
  if (on_started_) std::move(on_started_).Run();
  owner->Start(this);
}

void MediaStreamImpl::FillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                                 FillDoneCallback done) {
  bool encoded = false;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    encoded = !vocari::IsPcmEncoding(format_.encoding);
  }
  if (encoded) {
    awaiting_decoder_result_ = true;
    // A negative capacity becomes zero before the cast; otherwise it would turn into a huge size.
    decoder_->Decode(destination, static_cast<size_t>(std::max(capacity, 0)),
                     base::BindOnce(&MediaStreamImpl::OnPassthroughDecodeDone,
                                    weak_factory_.GetWeakPtr(), std::move(done)));
    return;
  }
  size_t available = 0;
  {
    std::lock_guard<std::mutex> hold(ring_lock_);
    available = std::min(static_cast<size_t>(std::max(capacity, 0)), ring_buffer_.used());
  }
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    if (state_ != StreamState::kReady || paused_) {
      done.RunOnce(0);
      return;
    }
  }
  if (available > 0) {
    {
      std::lock_guard<std::mutex> hold(ring_lock_);
      CHECK(ring_buffer_.Pop(destination, available));
    }
    {
      std::lock_guard<std::mutex> hold(state_lock_);
      bytes_played_ += available;
    }
    // Space has just been freed, so a decode loop parked on a full ring can go on.
    if (decode_stalled_) {
      decode_stalled_ = false;
      task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("FillBuffer"),
                             base::BindOnce(&MediaStreamImpl::DecodeFrame,
                                            weak_factory_.GetWeakPtr()));
    }
    done.RunOnce(static_cast<int32_t>(available));
    return;
  }
  // Nothing was available. If the decoder has ended too, the zero answer leads to completion;
  // otherwise it leads to a restart.
  if (!decoder_->IsEndOfStream()) {
    // Playback caught up with decoding: re-buffer into a ring twice as large, up to
    // the cap; at the cap the ring keeps its size.
    size_t new_storage = 0;
    {
      std::lock_guard<std::mutex> hold(ring_lock_);
      const size_t storage = ring_buffer_.storage_size();
      const size_t cap = static_cast<size_t>(
          buffer_size_estimator_->MaxSize(vocari::FromOutputStreamFormat(format_)));
      // With 48000 Hz and 4-byte frames the usable size goes 960000, 1920000, 3840000, 7680000,
      // then 11520000 at the 60-second cap. The outer max keeps a ring already larger than a
      // lowered cap from shrinking.
      new_storage = std::max(std::min(2 * storage - 1, cap + 1), storage);
      ring_buffer_.Reset(new_storage);
    }
    LOG(INFO) << "Underrun occurred... new buffer size: " << new_storage - 1;
    // Set before the zero answer below, so that the end of this output is taken as a pause for
    // buffering and not as the end of the item.
    restart_pending_ = true;
  }
  done.RunOnce(0);
}

void MediaStreamImpl::OnPassthroughDecodeDone(FillDoneCallback done, int bytes) {
  awaiting_decoder_result_ = false;
  // Zero bytes with chunks left ends only this chunk. The flag must be set before done reports the
  // zero, or OnEndOfStream would complete the item early.
  if (bytes == 0 && !chunk_urls_.empty()) {
    restart_pending_ = true;
    decoder_ = CreateDecoder();
    CHECK(decoder_->Initialize());
    StartNextChunk();
  }
  done.RunOnce(bytes);
}

void MediaStreamImpl::OnEndOfStream() {
  if (!restart_pending_) {
    Finish(kCompleted);
    return;
  }
  bool encoded = false;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    StopOutputLocked();
    encoded = !vocari::IsPcmEncoding(format_.encoding);
  }
  // Cleared so that the end of the next output is judged by itself.
  restart_pending_ = false;
  // The next chunk of a passed-through item plays on an output of its own. Its decoder
  // may have reported its start while the old output still existed, so the new output
  // is made here. A PCM ring restarts the output once it is full again or decoding has
  // ended; when that happened before this stop, the request for the output found the
  // old one still there, so it is repeated here.
  const bool decoding_over = decoder_->IsEndOfStream() && chunk_urls_.empty();
  if (encoded || decode_stalled_ || decoding_over) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnEndOfStream"),
                           base::BindOnce(&MediaStreamImpl::StartAudioOutput,
                                          weak_factory_.GetWeakPtr()));
  }
}

void MediaStreamImpl::OnError(int32_t code) { Finish(kError); }

void MediaStreamImpl::OnStopped() {}

void MediaStreamImpl::OnFatalError() {
  LOG(WARNING) << "Fatal error encountered; shutting down stream.";
  Finish(kError);
}

// The caller holds the state lock. The pointer is cleared before Stop and the owner is not deleted
// here, so it must not be used afterwards.
void MediaStreamImpl::StopOutputLocked() {
  if (!audio_output_) return;
  AudioOutputOwner* owner = audio_output_;
  audio_output_ = nullptr;
  owner->Stop();
}

void MediaStreamImpl::Resume() {
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    if (audio_output_) {
      LOG(WARNING) << "Resume" << " stream already playing.";
      return;
    }
    paused_ = false;
  }
  // Called after the lock is released, because it takes the same lock. Before the stream is ready
  // it does nothing, and the decode path requests the output later.
  StartAudioOutput();
}

// Only the output goes. Decoding continues until the ring is full, and Resume plays on from the
// bytes left there.
void MediaStreamImpl::Pause() {
  std::lock_guard<std::mutex> hold(state_lock_);
  paused_ = true;
  StopOutputLocked();
}

bool MediaStreamImpl::IsPlaying() {
  std::lock_guard<std::mutex> hold(state_lock_);
  // A stream still waiting for its first format counts as playing unless paused. Once ready, it
  // counts only while it has an output, so re-buffering without one reports false.
  return audio_output_ != nullptr || (state_ == StreamState::kStarted && !paused_);
}

void MediaStreamImpl::Stop() { Finish(kStopped); }

int MediaStreamImpl::GetDurationMs() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return duration_ms_;
}

int64_t MediaStreamImpl::GetPositionMs() {
  std::lock_guard<std::mutex> hold(state_lock_);
  // Derived from the PCM bytes handed to the output: at 48000 Hz with 4-byte frames, 192 bytes
  // make a millisecond, so 960000 bytes give 5000. A format with no rate or frame size gives 0
  // instead of a division by zero.
  if (bytes_played_ == 0) return 0;
  const float bytes_per_ms = static_cast<float>(format_.sample_rate) *
                             static_cast<float>(vocari::FrameSize(
                                 vocari::FromOutputStreamFormat(format_))) /
                             1000.0f;
  if (bytes_per_ms <= 0.0f) return 0;
  return static_cast<uint32_t>(static_cast<float>(bytes_played_) / bytes_per_ms);
}

void MediaStreamImpl::Finish(int code) {
  // The first result wins: a Stop that follows an error still reports the error.
  if (!result_set_) {
    result_ = code;
    result_set_ = true;
  }
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    // Keeps a StartAudioOutput task already in the queue from making a new output before the state
    // changes.
    paused_ = true;
    StopOutputLocked();
  }
  // A second call ends here, so the callback cannot run twice.
  if (!AttemptStateTransistion(StreamState::kFinished)) return;
  StreamDoneCallback done;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    if (on_done_ && !audio_output_ && state_ == StreamState::kFinished) done = std::move(on_done_);
  }
  // Runs last and without the lock: the callback may query the stream or destroy it, so no member
  // may be touched afterwards.
  if (done) std::move(done).Run(result_);
}

}  // namespace media
}  // namespace vocari_client
