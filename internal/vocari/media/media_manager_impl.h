// The media manager: plays the lists of a media provider one stream after another on
// its own thread "MediaManagerImplThread", and reports the playback status to
// listeners (each on the sequence it was added on) and to the provider.
//
// Operations re-post themselves to the manager's thread when called elsewhere;
// GetMediaStatus, AddListener and the fallback operations run on the caller's thread.
// The status lock guards everything GetMediaStatus reads, and the fallback.
//
// Each stream's done report carries the stream's serial number; a report of a stream
// that is no longer current is dropped. Providers are never deleted inside their own
// calls: one that ends its list or fails is taken out and deleted in a later task.
#ifndef INTERNAL_VOCARI_MEDIA_MEDIA_MANAGER_IMPL_H_
#define INTERNAL_VOCARI_MEDIA_MEDIA_MANAGER_IMPL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/observer_list_threadsafe.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/thread.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "contrib/platform/audio/audio_output.h"
#include "internal/net/http/http_connection.h"
#include "internal/vocari/media/media_manager.h"
#include "internal/vocari/media/media_stream.h"

namespace vocari_client {
namespace media {

class MediaManagerImpl : public MediaManager {
 public:
  using PlayMediaArgsFallback = base::RepeatingCallback<void(const std::string&)>;

  // Starts the thread. |audio_provider| and |http_factory| are borrowed and outlive the
  // manager; |clock| (borrowed; null for the system clock) gives the items' start times.
  MediaManagerImpl(vocari::AudioOutputProvider* audio_provider,
                   net::HttpConnectionFactory* http_factory, const base::Clock* clock = nullptr);
  MediaManagerImpl(const MediaManagerImpl&) = delete;
  MediaManagerImpl& operator=(const MediaManagerImpl&) = delete;
  // Clears the playlist, then stops the thread after its queued tasks.
  ~MediaManagerImpl() override;

  // MediaManager:
  void AddListener(Listener* listener) override;
  void Next() override;
  void Previous() override;
  void Resume() override;
  void Pause() override;
  void PlayPause() override;
  void StopAndClearPlaylist() override;
  void SetExternalPlaybackState(const vocari::MediaStatus& status) override;

  // Installs a new list.
  void Start(std::unique_ptr<MediaProvider> provider);
  void OnNewAuthTokens(const std::vector<vocari::AuthToken>& tokens);
  void OnSpeechTurnStarted();
  void OnSpeechTurnEnded();
  // Once per manager; |fallback| must not be empty.
  void SetPlayMediaArgsFallback(PlayMediaArgsFallback fallback);
  // Runs the fallback, if set, on the calling thread (outside the status lock).
  void RunPlayMediaArgsFallback(const std::string& bytes);
  vocari::MediaStatus GetMediaStatus();

  const base::scoped_refptr<base::SingleThreadTaskRunner>& task_runner() const {
    return thread_.task_runner();
  }
  MediaStreamFactory* stream_factory() { return stream_factory_.get(); }

 private:
  bool RunsOnManagerThread() const;
  void DoStart(std::unique_ptr<MediaProvider> provider);
  void PlayCurrentSource(bool ask_if_idle);
  void AskForSource();
  void OnSourceReady(std::unique_ptr<MediaSource> source, const QueueItem& item);
  void OnStreamDone(uint64_t serial, int result);
  void OnProviderError();
  void PauseInternal();
  void SetStateAndNotify(PlaybackState state);
  // Takes the provider out and deletes it in a later task.
  void RetireProvider();
  int64_t ToUnixMs(base::Time time) const;

  base::Thread thread_;
  std::unique_ptr<MediaStreamFactory> stream_factory_;
  std::unique_ptr<MediaProvider> provider_;
  base::scoped_refptr<base::ObserverListThreadSafe<Listener>> listeners_;
  std::vector<vocari::AuthToken> auth_tokens_;
  const base::Clock* const clock_;
  bool was_playing_ = false;

  std::mutex status_lock_;
  std::unique_ptr<vocari::MediaStatus> external_status_;
  std::unique_ptr<MediaStream> stream_;
  uint64_t stream_serial_ = 0;  // Of |stream_|; increases with every stream.
  QueueItem current_item_;
  TrackType track_type_ = vocari::MEDIA_TRACK_NONE;
  base::Time start_time_;
  PlayMediaArgsFallback play_media_args_fallback_;
};

// The object handed out to the rest of the system: it owns the implementation and
// posts every public call to the implementation's thread.
class MediaManagerEntrypoint : public MediaManager {
 public:
  MediaManagerEntrypoint(vocari::AudioOutputProvider* audio_provider,
                         net::HttpConnectionFactory* http_factory,
                         const base::Clock* clock = nullptr);
  MediaManagerEntrypoint(const MediaManagerEntrypoint&) = delete;
  MediaManagerEntrypoint& operator=(const MediaManagerEntrypoint&) = delete;
  ~MediaManagerEntrypoint() override;

  void AddListener(Listener* listener) override;
  void Next() override;
  void Previous() override;
  void Resume() override;
  void Pause() override;
  void PlayPause() override;
  void StopAndClearPlaylist() override;
  void SetExternalPlaybackState(const vocari::MediaStatus& status) override;

  MediaManagerImpl* GetMediaManager();

 private:
  std::unique_ptr<MediaManagerImpl> media_manager_;
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_MEDIA_MANAGER_IMPL_H_
