// Plays one media item: resolves its chunk URLs, reads each over HTTP, decodes it and
// keeps the PCM in a ring that the platform output drains (or, when the platform plays
// MP3 itself, passes the compressed bytes straight through).
//
// On the sequence that constructs it (the media manager's thread): the platform's
// calls arrive through the output owner's relay, decoder and source answers are
// re-posted there. The state and ring locks still guard the fields the status queries
// read. Destroy a stream only after its done callback ran.
#ifndef INTERNAL_VOCARI_MEDIA_MEDIA_STREAM_IMPL_H_
#define INTERNAL_VOCARI_MEDIA_MEDIA_STREAM_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "contrib/platform/audio/audio_output.h"
#include "internal/vocari/media/media_decoder.h"
#include "internal/vocari/media/media_stream.h"

namespace vocari_client {

class AudioOutputOwner;

namespace media {

// Bytes in a ring of storage size S: used = (W - R) mod S, free = S - 1 - used.
class ByteRing {
 public:
  explicit ByteRing(size_t storage_size = 1) { Reset(storage_size); }
  // Drops the contents and makes the storage |storage_size| bytes.
  void Reset(size_t storage_size);
  size_t storage_size() const { return storage_.size(); }
  size_t used() const;
  size_t free() const { return storage_.size() - 1 - used(); }
  // All or nothing; copies in at most two pieces.
  bool Push(const uint8_t* data, size_t size);
  bool Pop(uint8_t* out, size_t size);

 private:
  std::vector<uint8_t> storage_;
  size_t write_ = 0;
  size_t read_ = 0;
};

enum class StreamState { kNew = 0, kStarted = 1, kReady = 2, kFinished = 3 };
const char* StreamStateName(StreamState state);

class MediaStreamImpl : public MediaStream, public vocari::AudioOutput::Delegate {
 public:
  using StreamDoneCallback = MediaStream::DoneCallback;
  using FillDoneCallback = vocari::AudioOutput::Delegate::DoneCallback;

  // All borrowed, outliving the stream.
  MediaStreamImpl(vocari::AudioOutputProvider* audio_provider,
                  BufferSizeEstimator* buffer_size_estimator,
                  net::HttpConnectionFactory* http_factory);
  MediaStreamImpl(const MediaStreamImpl&) = delete;
  MediaStreamImpl& operator=(const MediaStreamImpl&) = delete;
  ~MediaStreamImpl() override;

  // MediaStream:
  void Start(std::unique_ptr<MediaSource> source, base::OnceClosure on_started,
             StreamDoneCallback on_done) override;
  void Resume() override;
  void Pause() override;
  bool IsPlaying() override;
  void Stop() override;
  int GetDurationMs() override;
  int64_t GetPositionMs() override;

  // vocari::AudioOutput::Delegate, through the owner on the stream's sequence:
  void FillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                  FillDoneCallback done) override;
  void OnEndOfStream() override;
  void OnError(int32_t code) override;
  void OnStopped() override;

  // The ring's storage size (usable bytes + 1); 1 before the first format.
  size_t ring_storage_size();
  StreamState state();

 private:
  std::unique_ptr<MediaDecoder> CreateDecoder();
  bool AttemptStateTransistion(StreamState next);
  void OnUrls(const std::vector<std::string>& urls);
  void StartNextChunk();
  void OnDecoderStart(const vocari::OutputStreamFormat& format, int duration_ms);
  void DecodeFrame();
  void OnDecodeFrame(int bytes);
  void StartAudioOutput();
  void OnPassthroughDecodeDone(FillDoneCallback done, int bytes);
  void OnFatalError();
  void Finish(int code);
  // Stops and forgets the output; under the state lock.
  void StopOutputLocked();

  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  vocari::AudioOutputProvider* const audio_provider_;
  BufferSizeEstimator* const buffer_size_estimator_;
  net::HttpConnectionFactory* const http_factory_;
  std::unique_ptr<MediaSource> media_source_;
  std::vector<std::string> chunk_urls_;  // Reversed: the next one is at the back.
  size_t total_chunks_ = 0;
  base::OnceClosure on_started_;
  int result_ = kCompleted;
  bool result_set_ = false;
  StreamDoneCallback on_done_;
  std::unique_ptr<MediaDecoder> decoder_;
  std::vector<uint8_t> decoder_buffer_;
  std::mutex ring_lock_;
  ByteRing ring_buffer_;
  bool awaiting_decoder_result_ = false;
  bool restart_pending_ = false;
  bool decode_stalled_ = false;
  std::mutex state_lock_;
  bool paused_ = false;
  vocari::OutputStreamFormat format_;
  uint64_t bytes_played_ = 0;
  int duration_ms_ = 0;
  AudioOutputOwner* audio_output_ = nullptr;
  StreamState state_ = StreamState::kNew;
  base::WeakPtrFactory<MediaStreamImpl> weak_factory_{this};
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_MEDIA_STREAM_IMPL_H_
