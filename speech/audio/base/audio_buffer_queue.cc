/*
 * Holds audio buffers in arrival order up to a frame limit and hands their samples to a byte sink,
 * as raw PCM or as a FLAC stream. Pushing drops the oldest buffers when room is short; popping
 * takes from the front until the byte budget or the audio runs out. The methods ending in Locked
 * expect the caller to hold the lock, and the frame counter has to change together with the buffer
 * list. A FLAC stream can span several pops and is closed by FinishEncoding.
 */
#include "speech/audio/base/audio_buffer_queue.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "speech/audio/base/flac_encoder.h"

namespace speech {
namespace audio {

namespace {

int ClampToInt(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

}  // namespace

// The byte limit is cut down to whole frames: 1001 bytes of 4-byte frames allow 250.
AudioBufferQueue::AudioBufferQueue(const BufferFormat& buffer_format, int capacity_bytes)
    : buffer_format_(buffer_format),
      capacity_frames_(capacity_bytes / buffer_format.frame_size()) {}

AudioBufferQueue::~AudioBufferQueue() {
  base::AutoLock hold(lock_);
  closed_ = true;
  buffers_.clear();
  queued_frames_ = 0;
  flac_encoder_.reset();
}

void AudioBufferQueue::Push(std::unique_ptr<AudioBuffer> buffer) {
  if (!buffer) return;
  base::AutoLock hold(lock_);
  if (encoding_ == Encoding::kRaw) {
    CHECK_EQ(buffer_format_, buffer->buffer_format());
  }
  PushLocked(std::move(buffer));
}

void AudioBufferQueue::PushLocked(std::unique_ptr<AudioBuffer> buffer) {
  if (closed_ || buffer->frame_count() <= 0) return;
  const int frames = buffer->frame_count();
  // With room for 480 frames and three buffers of 160 queued, a push of 160 drops one: 480 > 320
  // holds, then 320 > 320 does not. A buffer larger than the capacity empties the queue and is
  // still stored.
  while (!buffers_.empty() && int64_t{queued_frames_} > int64_t{capacity_frames_} - frames) {
    queued_frames_ -= buffers_.front()->frame_count();
    buffers_.pop_front();
  }
  buffers_.push_back(std::move(buffer));
  queued_frames_ += frames;
}

int AudioBufferQueue::PopToSink(ByteSink* sink, int num_bytes) {
  base::AutoLock hold(lock_);
  CHECK(num_bytes >= buffer_format_.frame_size());
  const int64_t frame_size = buffer_format_.frame_size();
  const int64_t size_before = sink->size();
  int64_t budget = num_bytes;
  // In raw mode, 10 bytes with 4-byte frames yield two frames, and the 2 bytes left end the loop.
  // In FLAC mode a buffer is encoded whole, so its output may pass the budget, which is tested
  // between buffers.
  while (budget >= frame_size && !buffers_.empty()) {
    if (encoding_ == Encoding::kFlac) {
      const int64_t produced = PopFlacLocked(sink);
      // A refused buffer is lost alone: the next ones wait for the next pop.
      if (produced < 0) break;
      budget -= produced;
    } else {
      const int64_t written = PopRawLocked(sink, budget);
      if (written <= 0) break;
      budget -= written;
    }
  }
  // What this call produced; the sink's earlier contents are not ours to count.
  return ClampToInt(sink->size() - size_before);
}

int64_t AudioBufferQueue::PopRawLocked(ByteSink* sink, int64_t num_bytes) {
  AudioBuffer* buffer = buffers_.front().get();
  // The buffer's own frame size: after a switch from FLAC mode a buffer may hold
  // another format than the queue's.
  const int64_t buffer_frame_size = buffer->buffer_format().frame_size();
  const int n = static_cast<int>(std::min<int64_t>(buffer->frame_count(),
                                                   num_bytes / buffer_frame_size));
  if (n <= 0) return 0;
  const int bytes_per_sample = BytesPerSample(buffer->sample_format());
  const bool interleaved = IsInterleaved(buffer->sample_format());
  const int64_t size_before = sink->size();
  bool written = true;
  if (interleaved) {
    written = sink->Write(buffer->channels()[0], static_cast<int>(n * buffer_frame_size));
  } else {
    for (int c = 0; c < buffer->channel_count() && written; ++c) {
      written = sink->Write(buffer->channels()[c], n * bytes_per_sample);
    }
  }
  if (!written) {
    // The audio stays queued for a later pop; only what the sink took counts.
    LOG(WARNING) << "Audio sink refused " << n << " frames of " << buffer->buffer_format();
    return sink->size() - size_before;
  }

  std::unique_ptr<AudioBuffer> popped = std::move(buffers_.front());
  buffers_.pop_front();
  const int remaining = popped->frame_count() - n;
  if (remaining > 0) {
    // 64-bit: n × 1,000,000 passes the 32-bit range beyond 2,147 frames.
    int64_t timestamp = popped->timestamp();
    if (timestamp != kUnsetTimestamp) {
      // Moves the capture time to the first unread frame: 160 frames at 16000 Hz add 10000
      // microseconds.
      timestamp += int64_t{n} * 1000000 / popped->sample_rate();
    }
    const void* rest[AudioBuffer::kMaxChannels];
    const int pointer_count = popped->channel_pointer_count();
    const size_t skip = static_cast<size_t>(n) *
                        (interleaved ? static_cast<size_t>(buffer_frame_size)
                                     : static_cast<size_t>(bytes_per_sample));
    for (int c = 0; c < pointer_count; ++c) {
      rest[c] = static_cast<const uint8_t*>(popped->channels()[c]) + skip;
    }
    // The rest is copied into a new buffer, because a buffer's frame count is fixed, and goes back
    // to the front to keep the order.
    buffers_.push_front(AudioBuffer::CreateFromChannelData(popped->buffer_format(),
                                                           remaining, rest, timestamp));
  }
  queued_frames_ -= n;
  return sink->size() - size_before;
}

int64_t AudioBufferQueue::PopFlacLocked(ByteSink* sink) {
  // Removed and taken off the count before encoding, so after a refusal the counter still matches
  // the list.
  std::unique_ptr<AudioBuffer> buffer = std::move(buffers_.front());
  buffers_.pop_front();
  queued_frames_ -= buffer->frame_count();
  if (!flac_encoder_) flac_encoder_ = std::make_unique<FlacEncoder>();
  const FlacEncoder::WriteCallback write = [sink](const uint8_t* data, size_t size) {
    // The sink takes an int, so a larger size is refused instead of being narrowed.
    return size <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
           sink->Write(data, static_cast<int>(size));
  };
  const int64_t size_before = sink->size();
  if (!flac_encoder_->Encode(std::move(buffer), write)) {
    LOG(WARNING) << "FLAC encoder refused a buffer, dropped: "
                 << flac_encoder_->GetStateString();
    // A stream broken by a refused write takes nothing more; the next buffer
    // starts a new one.
    if (flac_encoder_->failed()) flac_encoder_.reset();
    return -1;
  }
  return sink->size() - size_before;
}

int AudioBufferQueue::PopBytes(void* destination, int num_bytes) {
  ArrayByteSink sink(destination, num_bytes);
  return PopToSink(&sink, num_bytes);
}

int AudioBufferQueue::FinishEncoding(ByteSink* sink) {
  base::AutoLock hold(lock_);
  if (encoding_ != Encoding::kFlac || !flac_encoder_) return 0;
  const FlacEncoder::WriteCallback write = [sink](const uint8_t* data, size_t size) {
    return size <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
           sink->Write(data, static_cast<int>(size));
  };
  const bool ok = flac_encoder_->Finish(write);
  // Dropped on failure too, so the next FLAC pop starts a new stream.
  flac_encoder_.reset();
  return ok ? sink->size() : 0;
}

void AudioBufferQueue::SetEncoding(Encoding encoding) {
  base::AutoLock hold(lock_);
  encoding_ = encoding;
  // Discards an open stream without finishing it, so FinishEncoding has to run before the switch
  // if the end of the stream is wanted. Queued buffers stay and are popped in the new encoding.
  flac_encoder_.reset();
}

// The encoder is kept, so an open FLAC stream continues with the buffers pushed afterwards.
void AudioBufferQueue::Clear() {
  base::AutoLock hold(lock_);
  buffers_.clear();
  queued_frames_ = 0;
}

void AudioBufferQueue::MoveTo(AudioBufferQueue* other) {
  CHECK(other != this);
  base::AutoLock hold(lock_);
  base::AutoLock hold_other(other->lock_);
  other->capacity_frames_ = capacity_frames_;
  // The target loses the buffers it held and takes over the capacity, but keeps its own format and
  // encoding.
  other->buffers_ = std::move(buffers_);
  buffers_.clear();
  other->queued_frames_ = queued_frames_;
  queued_frames_ = 0;
}

int AudioBufferQueue::CopyTo(AudioBufferQueue* other, int frame_limit) {
  CHECK(other != this);
  base::AutoLock hold(lock_);
  int64_t copied = 0;
  for (const std::unique_ptr<AudioBuffer>& buffer : buffers_) {
    // Whole buffers are copied and the total stays below the limit: with 160-frame buffers and a
    // limit of 320, one is copied, since 320 >= 320 stops the loop.
    if (copied + buffer->frame_count() >= frame_limit) break;
    other->Push(buffer->Clone());
    copied += buffer->frame_count();
  }
  return static_cast<int>(copied);
}

int AudioBufferQueue::frame_count() const {
  base::AutoLock hold(lock_);
  int64_t frames = 0;
  for (const std::unique_ptr<AudioBuffer>& buffer : buffers_) {
    frames += buffer->frame_count();
  }
  return ClampToInt(frames);
}

int64_t AudioBufferQueue::front_timestamp() const {
  base::AutoLock hold(lock_);
  // The unset value means either an empty queue or a front buffer without a capture time.
  return buffers_.empty() ? kUnsetTimestamp : buffers_.front()->timestamp();
}

}  // namespace audio
}  // namespace speech
