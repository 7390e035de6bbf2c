// AudioBufferQueue: a bounded, thread-safe FIFO of AudioBuffers of one format.
// Producers push whole buffers; consumers pop a byte budget's worth of audio into a
// ByteSink, either as raw PCM bytes or as one FLAC stream.
//
// Capacity is counted in frames; the newest audio always wins: a push evicts the
// oldest buffers until the new one fits, and a buffer larger than the whole capacity
// is kept alone.
//
// Thread-safe: every public method holds the queue's lock for its whole duration, so
// pushes and pops may come from different threads. The FLAC encoder and the sink's
// Write run under that lock. MoveTo and CopyTo hold this queue's lock while taking the
// other's; two queues must not be moved or copied into each other from two threads at
// once.
//
// Programming errors (fatal): a raw-mode push of another format, a budget below one
// frame. A FLAC failure (a refused format or output) loses that buffer alone, with a
// WARNING, and ends that pop; a stream broken by a refused write is dropped and the
// next buffer starts a new one. A raw write the sink refuses leaves the audio queued.
#ifndef SPEECH_AUDIO_BASE_AUDIO_BUFFER_QUEUE_H_
#define SPEECH_AUDIO_BASE_AUDIO_BUFFER_QUEUE_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "base/synchronization/lock.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/byte_sink.h"

namespace speech {
namespace audio {

class FlacEncoder;

class AudioBufferQueue {
 public:
  enum class Encoding : int {
    kRaw = 1,
    kFlac = 2,
  };

  // |capacity_bytes| / frame size of |buffer_format| frames may be held.
  AudioBufferQueue(const BufferFormat& buffer_format, int capacity_bytes);
  AudioBufferQueue(const AudioBufferQueue&) = delete;
  AudioBufferQueue& operator=(const AudioBufferQueue&) = delete;
  ~AudioBufferQueue();

  // Appends |buffer|, evicting the oldest audio as needed. A null buffer is ignored.
  // In raw mode the buffer must have the queue's format; in FLAC mode any format is
  // taken (and refused later by the encoder if it does not fit the stream).
  void Push(std::unique_ptr<AudioBuffer> buffer);

  // Pops at most |num_bytes| worth of audio into |sink|, oldest first, and returns
  // the bytes this call wrote into |sink|.
  // Raw mode: whole frames, as stored (planar audio channel by channel); a partly
  // popped buffer stays at the front with its timestamp advanced. The pop stops at
  // a write the sink refuses.
  // FLAC mode: whole buffers are encoded while the encoded output stays within the
  // budget; the encoder may hold samples back until a block is full, so a pop can
  // write 0 bytes and still make progress (watch frame_count()).
  // |num_bytes| must be at least one frame of the queue's format.
  int PopToSink(ByteSink* sink, int num_bytes);
  // PopToSink into |destination|, an array of at least |num_bytes| bytes; never
  // reports more than |num_bytes|.
  int PopBytes(void* destination, int num_bytes);
  // FLAC mode: ends the current stream into |sink| and drops the encoder; returns the
  // sink's size() when that succeeded, else 0. Raw mode, or no stream yet: 0.
  int FinishEncoding(ByteSink* sink);
  // Sets the pop encoding; any FLAC stream in progress is dropped.
  void SetEncoding(Encoding encoding);

  // Drops every queued buffer.
  void Clear();
  // Moves all buffers into |other|, which takes this queue's capacity and drops its
  // own buffers. Encodings and formats stay as they are.
  void MoveTo(AudioBufferQueue* other);
  // Pushes clones of the oldest buffers into |other| while the copied total stays
  // strictly below |frame_limit|; returns the frames copied.
  int CopyTo(AudioBufferQueue* other, int frame_limit);

  // Frames held now.
  int frame_count() const;
  // The format the queue was made for.
  const BufferFormat& buffer_format() const { return buffer_format_; }
  // Timestamp of the oldest buffer, kUnsetTimestamp when empty.
  int64_t front_timestamp() const;

 private:
  void PushLocked(std::unique_ptr<AudioBuffer> buffer);
  // Bytes written; 0 when the front buffer's frame does not fit |num_bytes|.
  int64_t PopRawLocked(ByteSink* sink, int64_t num_bytes);
  // Bytes written, or -1 when the encoder refused the buffer (dropped).
  int64_t PopFlacLocked(ByteSink* sink);

  const BufferFormat buffer_format_;

  mutable base::Lock lock_;
  int capacity_frames_;                      // Guarded by |lock_|.
  int queued_frames_ = 0;                    // Guarded by |lock_|.
  bool closed_ = false;                      // Guarded by |lock_|.
  Encoding encoding_ = Encoding::kRaw;       // Guarded by |lock_|.
  std::unique_ptr<FlacEncoder> flac_encoder_;  // Guarded by |lock_|.
  std::deque<std::unique_ptr<AudioBuffer>> buffers_;  // Oldest first; guarded.
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_BASE_AUDIO_BUFFER_QUEUE_H_
