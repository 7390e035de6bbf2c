/*
 * Keeps a position in a fixed list of items, made of an item index and a stream index, and reports
 * how far the user listened. Next and Previous only move that position; GetCurrentSource then
 * turns it into a source, or into a null one when there is nothing to play there. Pauses and track
 * ends both go through SyncProgress, which sends nothing until SetAuthTokens has stored a token.
 * The reply ends in OnProgressSyncResponse and changes no playback state.
 */
#include "internal/vocari/media/media_provider_impl.h"

#include <utility>

#include "base/base64.h"
#include "base/bind.h"
#include "base/logging.h"
#include "internal/vocari/media/proto/progress_sync.pb.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace media {

const char kProgressSyncRequestType[] = "indexing.speech.ProgressSyncRequest";

StaticMediaSource::StaticMediaSource(const StreamInfo& info) : info_(info) {}

StaticMediaSource::~StaticMediaSource() = default;

void StaticMediaSource::GetUrls(UrlsCallback done) { std::move(done).Run({info_.url}); }

StreamInfo StaticMediaSource::GetInfo() { return info_; }

MediaProviderImpl::MediaProviderImpl(net::HttpConnectionFactory* http_factory,
                                     std::vector<QueueItem> items, int32_t start_index,
                                     const MediaServiceOptions& options)
    : http_factory_(http_factory),
      options_(options),
      items_(std::move(items)),
      index_(start_index) {}

MediaProviderImpl::~MediaProviderImpl() = default;

bool MediaProviderImpl::Next(bool from_skip) {
  const int32_t count = static_cast<int32_t>(items_.size());
  // A stream that ended by itself moves on inside its item first; a skip leaves it.
  if (!from_skip && index_ >= 0 && index_ < count &&
      static_cast<size_t>(stream_index_) + 1 < items_[index_].streams.size()) {
    // With three streams this runs at stream 0 and 1; at stream 2 the test 2 + 1 < 3 fails and the
    // next item follows.
    ++stream_index_;
    return true;
  }
  // The index stops at count, one past the last item, which GetCurrentSource answers with a null
  // source.
  index_ = index_ < count ? index_ + 1 : count;
  stream_index_ = 0;
  return true;
}

bool MediaProviderImpl::Previous() {
  // From one past the end this returns to the last item; at item 0 it restarts that item from its
  // first stream.
  index_ = index_ > 0 ? index_ - 1 : 0;
  stream_index_ = 0;
  return true;
}

void MediaProviderImpl::GetCurrentSource(SourceCallback on_source, base::OnceClosure on_error) {
  // The index tests must come first, since they guard the items_ lookup in the last one. An item
  // without streams gets the same null answer.
  if (index_ < 0 || index_ >= static_cast<int32_t>(items_.size()) ||
      static_cast<size_t>(stream_index_) >= items_[index_].streams.size()) {
    std::move(on_source).Run(nullptr, QueueItem());
    return;
  }
  const QueueItem& item = items_[index_];
  std::move(on_source).Run(std::make_unique<StaticMediaSource>(item.streams[stream_index_]),
                           item);
}

void MediaProviderImpl::SetAuthTokens(const std::vector<vocari::AuthToken>& tokens) {
  // Any other number of tokens clears the stored one, so syncs stop after a sign-out or a second
  // sign-in.
  token_ = tokens.size() == 1 ? tokens[0].token : std::string();
}

void MediaProviderImpl::OnNewTrack(const QueueItem& item, int64_t start_ms) {}

void MediaProviderImpl::ReportTrackEnd(const QueueItem& item, int64_t start_ms,
                                       int64_t played_ms, bool completed) {
  SyncProgress(item, played_ms, completed);
}

void MediaProviderImpl::OnPlaybackStateChanged(const vocari::MediaStatus& status) {
  if (status.state != vocari::PAUSED) return;
  if (index_ < 0 || index_ >= static_cast<int32_t>(items_.size())) return;
  SyncProgress(items_[index_], status.position_ms, false);
}

void MediaProviderImpl::SyncProgress(const QueueItem& item, int64_t position_ms,
                                     bool completed) {
  if (item.progress_type != kProgressSyncRequestType || item.progress_data.empty()) return;
  indexing::speech::ProgressSyncRequest request;
  // Only update 0 is rewritten below, so a second update would go out with its old values.
  if (!request.ParseFromString(item.progress_data) || request.update_size() != 1) return;
  if (token_.empty()) return;
  indexing::speech::ProgressSyncRequest::Update* update = request.mutable_update(0);
  // The other fields, such as the feed id, go back as they came.
  update->set_position_ms(position_ms);
  update->set_completed(completed);

  vocari::HttpRequest http_request;
  http_request.factory = http_factory_;
  // The endpoint reads the query raw: the base64 text goes in as it is.
  http_request.url = options_.progress_sync_url + base::Base64Encode(request.SerializeAsString());
  http_request.method = net::HttpConnection::GET;
  vocari::SendHttpRequestWithBearerToken(
      http_request, token_,
      base::BindOnce(&MediaProviderImpl::OnProgressSyncResponse, weak_factory_.GetWeakPtr()));
}

void MediaProviderImpl::OnProgressSyncResponse(vocari::HttpResponse response) {
  // An empty body counts as a failure even with status 200.
  if (response.network_error_code == 0 && response.http_status == 200 &&
      !response.body.empty()) {
    return;
  }
  LOG(WARNING) << "Failed to sync progress" << " error_code: " << response.network_error_code
               << " http_status: " << response.http_status;
  // The body may hold personal data, so it is logged only when that is allowed.
  if (vocari::IsPiiLoggingEnabled()) {
    LOG(WARNING) << "Failed to sync progress response: " << response.body;
  }
}

}  // namespace media
}  // namespace vocari_client
