// One media item played for the media manager, and the factory that makes the streams.
// All on the media manager's sequence.
#ifndef INTERNAL_VOCARI_MEDIA_MEDIA_STREAM_H_
#define INTERNAL_VOCARI_MEDIA_MEDIA_STREAM_H_

#include <cstdint>
#include <memory>

#include "base/callback.h"
#include "contrib/platform/audio/audio_input_types.h"
#include "contrib/platform/audio/audio_output.h"
#include "internal/net/http/http_connection.h"
#include "internal/vocari/media/media_types.h"

namespace vocari_client {
namespace media {

class MediaStream {
 public:
  // Results given to the done callback.
  enum Result : int { kStopped = 0, kError = 1, kCompleted = 2 };
  using DoneCallback = base::OnceCallback<void(int)>;

  virtual ~MediaStream() = default;
  // Plays |source|. |on_started| runs when the first output starts; |on_done| once with
  // the result. A stream is started once.
  virtual void Start(std::unique_ptr<MediaSource> source, base::OnceClosure on_started,
                     DoneCallback on_done) = 0;
  virtual void Resume() = 0;
  virtual void Pause() = 0;
  virtual bool IsPlaying() = 0;
  virtual void Stop() = 0;
  virtual int GetDurationMs() = 0;
  virtual int64_t GetPositionMs() = 0;
};

// How much decoded audio a stream buffers: five seconds at first, and at most
// |max_seconds| (60 by default) however often playback catches up with decoding.
class BufferSizeEstimator {
 public:
  static constexpr float kInitialSeconds = 5.0f;
  static constexpr float kDefaultMaxSeconds = 60.0f;

  unsigned Estimate(const vocari::PlatformAudioFormat& format) const;
  unsigned MaxSize(const vocari::PlatformAudioFormat& format) const;
  void set_max_seconds(float seconds) { max_seconds_ = seconds; }

 private:
  float max_seconds_ = kDefaultMaxSeconds;
};

class MediaStreamFactory {
 public:
  // Both borrowed, outliving the factory.
  MediaStreamFactory(vocari::AudioOutputProvider* audio_provider,
                     net::HttpConnectionFactory* http_factory);
  MediaStreamFactory(const MediaStreamFactory&) = delete;
  MediaStreamFactory& operator=(const MediaStreamFactory&) = delete;
  ~MediaStreamFactory();

  // A new stream fetching with |http_factory|, or with the factory's own when null.
  std::unique_ptr<MediaStream> CreateStream(net::HttpConnectionFactory* http_factory);
  BufferSizeEstimator* buffer_size_estimator() { return buffer_size_estimator_.get(); }

 private:
  vocari::AudioOutputProvider* const audio_provider_;
  net::HttpConnectionFactory* const http_factory_;
  std::unique_ptr<BufferSizeEstimator> buffer_size_estimator_;
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_MEDIA_STREAM_H_
