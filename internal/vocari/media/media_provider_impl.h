// The media provider behind "media.PLAY_MEDIA": plays a fixed list of items, item by
// item and, inside an item, stream by stream. Items that carry an
// "indexing.speech.ProgressSyncRequest" have their listening progress sent to the
// progress-sync endpoint when playback pauses and whenever one of their streams ends,
// with the access token of the only signed-in user.
//
// Made on any thread (the action module builds it when the action is created), then
// owned by the media manager and used only on the manager's thread, where the
// progress-sync replies arrive too (bound to a weak pointer: replies after the
// provider is gone are dropped). A failed sync is only logged.
#ifndef INTERNAL_VOCARI_MEDIA_MEDIA_PROVIDER_IMPL_H_
#define INTERNAL_VOCARI_MEDIA_MEDIA_PROVIDER_IMPL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "internal/net/http/http_connection.h"
#include "internal/vocari/media/media_manager.h"
#include "internal/vocari/media/media_service_options.h"
#include "shared/utils/net/http_connection_utils.h"

namespace vocari_client {
namespace media {

// The full type name of the progress message the list provider sends.
extern const char kProgressSyncRequestType[];

// A source whose one URL is known in advance; fetched with the stream factory's own
// HTTP connection factory.
class StaticMediaSource : public MediaSource {
 public:
  explicit StaticMediaSource(const StreamInfo& info);
  ~StaticMediaSource() override;

  // Answers at once with the stream's URL.
  void GetUrls(UrlsCallback done) override;
  StreamInfo GetInfo() override;

 private:
  const StreamInfo info_;
};

class MediaProviderImpl : public MediaProvider {
 public:
  // |http_factory| (borrowed, outlives the provider) sends the progress syncs.
  // |start_index| is the first item to play; outside the list, the list ends at once.
  MediaProviderImpl(net::HttpConnectionFactory* http_factory, std::vector<QueueItem> items,
                    int32_t start_index,
                    const MediaServiceOptions& options = MediaServiceOptions());
  MediaProviderImpl(const MediaProviderImpl&) = delete;
  MediaProviderImpl& operator=(const MediaProviderImpl&) = delete;
  ~MediaProviderImpl() override;

  // MediaProvider. Next and Previous always accept; GetCurrentSource answers at once
  // and never fails.
  bool Next(bool from_skip) override;
  bool Previous() override;
  void GetCurrentSource(SourceCallback on_source, base::OnceClosure on_error) override;
  // Keeps the token only when exactly one user is signed in.
  void SetAuthTokens(const std::vector<vocari::AuthToken>& tokens) override;
  void OnNewTrack(const QueueItem& item, int64_t start_ms) override;
  void ReportTrackEnd(const QueueItem& item, int64_t start_ms, int64_t played_ms,
                      bool completed) override;
  // A pause sends the current item's progress.
  void OnPlaybackStateChanged(const vocari::MediaStatus& status) override;

  // Sends |item|'s progress message with its one update set to |position_ms| and
  // |completed|; nothing when the item has no usable message or there is no token.
  void SyncProgress(const QueueItem& item, int64_t position_ms, bool completed);

  const std::vector<QueueItem>& items() const { return items_; }
  int32_t index() const { return index_; }
  int32_t stream_index() const { return stream_index_; }

 private:
  void OnProgressSyncResponse(vocari::HttpResponse response);

  net::HttpConnectionFactory* const http_factory_;
  const MediaServiceOptions options_;
  std::string token_;
  std::vector<QueueItem> items_;
  int32_t index_;
  int32_t stream_index_ = 0;
  base::WeakPtrFactory<MediaProviderImpl> weak_factory_{this};  // Last member.
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_MEDIA_PROVIDER_IMPL_H_
