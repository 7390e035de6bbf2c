// The media provider of the cloud play queue. The queue lives on the play-queue REST
// service; the provider holds a window of three items around the one it plays
// (previous, current, next), asks the service for a new window whenever it moves,
// reports every played track, and polls the service's version every 60 s so that its
// authorization stays fresh (replies may carry a refreshed value, see
// TunewellHttpConnectionFactory). It hands out a TunewellMediaSource per track.
//
// Made on any thread by the push handler that starts the queue, then owned by the
// media manager; everything else runs on |task_runner| (the manager's thread): the
// posted initialization, the manager's calls and every reply, each bound to a weak
// pointer so that replies after the provider is gone are dropped.
//
// Failures: an HTTP 403 or 404 on the version poll, the item window or the track
// report fails the queue for good (the pending on_error runs). Other failures are
// logged and leave the window as it was; nothing is retried but the poll.
#ifndef INTERNAL_VOCARI_MEDIA_TUNEWELL_TUNEWELL_MEDIA_PROVIDER_H_
#define INTERNAL_VOCARI_MEDIA_TUNEWELL_TUNEWELL_MEDIA_PROVIDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/clock.h"
#include "base/values.h"
#include "internal/net/http/http_connection.h"
#include "internal/vocari/media/media_manager.h"
#include "internal/vocari/media/media_service_options.h"
#include "internal/vocari/media/tunewell/tunewell_http_connection_factory.h"
#include "shared/utils/net/http_connection_utils.h"

namespace vocari_client {
namespace media {

class TunewellMediaProvider : public MediaProvider {
 public:
  // |http_factory| (the system's, borrowed, outliving every request), |task_runner|
  // (the manager's thread), a non-empty queue |item_id| and a non-empty authorization
  // value. |clock| (borrowed; null for the system clock) gives "now" of the track
  // reports. Posts the initialization to |task_runner|.
  TunewellMediaProvider(net::HttpConnectionFactory* http_factory,
                        base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                        const std::string& item_id, const std::string& token,
                        const MediaServiceOptions& options = MediaServiceOptions(),
                        const base::Clock* clock = nullptr);
  TunewellMediaProvider(const TunewellMediaProvider&) = delete;
  TunewellMediaProvider& operator=(const TunewellMediaProvider&) = delete;
  ~TunewellMediaProvider() override;

  // MediaProvider:
  bool Next(bool from_skip) override;
  bool Previous() override;
  // The source is handed out once the window holds a current track with a stream and
  // the previous track's report has been answered.
  void GetCurrentSource(SourceCallback on_source, base::OnceClosure on_error) override;
  void SetAuthTokens(const std::vector<vocari::AuthToken>& tokens) override;
  void OnNewTrack(const QueueItem& item, int64_t start_ms) override;
  void ReportTrackEnd(const QueueItem& item, int64_t start_ms, int64_t played_ms,
                      bool completed) override;
  void OnPlaybackStateChanged(const vocari::MediaStatus& status) override;

 private:
  void InitializeOnThread(const std::string& item_id);
  void PollForVersion();
  void PollForVersionResponse(vocari::HttpResponse response);
  void GetItemWindow(const std::string& reason, bool is_from_skip, bool use_next_as_base,
                     bool is_explicit);
  void GetItemWindowResponse(const std::string& reason, bool is_from_skip,
                             bool use_next_as_base, int64_t request_id,
                             vocari::HttpResponse response);
  bool ParseItemWindow(const std::string& body, bool use_next_as_base);
  void TryPlayingPending(const std::string& reason);
  void OnTrackEndResponse(const QueueItem& item, vocari::HttpResponse response);
  // Takes the pending on_error out and runs it, if there is one.
  void RunPendingError();
  // base URL + |path_and_query| with $1 = the encoded API key and $2.. = |values|.
  std::string ApiUrl(const std::string& path_template, const std::vector<std::string>& values);
  void Send(vocari::HttpRequest request, vocari::HttpResponseCallback reply);

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  const std::shared_ptr<TunewellHttpConnectionFactory> connection_factory_;
  const MediaServiceOptions options_;
  const base::Clock* const clock_;
  SourceCallback pending_on_source_;
  base::OnceClosure pending_on_error_;
  bool is_reported_ = true;
  bool is_fernhollow_ = false;
  bool skipping_ = false;
  std::string last_played_item_id_;
  std::unique_ptr<QueueItem> previous_item_;
  std::unique_ptr<QueueItem> current_item_;
  std::unique_ptr<QueueItem> next_item_;
  int64_t request_id_ = 0;
  base::WeakPtrFactory<TunewellMediaProvider> weak_factory_{this};  // Last member.
};

// The item at |index| of an item-window list, or null when there is none there or it
// lacks a non-empty "itemId" or a "trackUrl" string. Exposed for tests.
std::unique_ptr<QueueItem> ParseTunewellItem(const base::Value::ListStorage& items,
                                             int64_t index);

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_TUNEWELL_TUNEWELL_MEDIA_PROVIDER_H_
