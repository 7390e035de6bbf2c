// The source of one play-queue track: resolves the track's stream URL into the list of
// chunk URLs through the play-queue service, with the play queue's authorization, and
// has the media stream fetch the chunks through the same factory.
//
// Owned by the media stream that plays it; used on the media manager's thread, where
// the reply arrives (bound to a weak pointer: a reply after the source is gone is
// dropped). Failures give the stream an empty list, which it reports as a stream error.
#ifndef INTERNAL_VOCARI_MEDIA_TUNEWELL_TUNEWELL_MEDIA_SOURCE_H_
#define INTERNAL_VOCARI_MEDIA_TUNEWELL_TUNEWELL_MEDIA_SOURCE_H_

#include <memory>
#include <string>

#include "base/memory/weak_ptr.h"
#include "internal/vocari/media/media_types.h"
#include "internal/vocari/media/tunewell/tunewell_http_connection_factory.h"
#include "shared/utils/net/http_connection_utils.h"

namespace vocari_client {
namespace media {

class TunewellMediaSource : public MediaSource {
 public:
  // |factory| is shared with the provider; |api_key| goes to "cwplay" URLs.
  TunewellMediaSource(std::shared_ptr<TunewellHttpConnectionFactory> factory,
                      const StreamInfo& info, const std::string& api_key);
  TunewellMediaSource(const TunewellMediaSource&) = delete;
  TunewellMediaSource& operator=(const TunewellMediaSource&) = delete;
  ~TunewellMediaSource() override;

  void GetUrls(UrlsCallback done) override;
  StreamInfo GetInfo() override;

 private:
  void OnUrlsResponse(UrlsCallback done, vocari::HttpResponse response);

  const std::shared_ptr<TunewellHttpConnectionFactory> factory_;
  const StreamInfo info_;
  const std::string api_key_;
  base::WeakPtrFactory<TunewellMediaSource> weak_factory_{this};  // Last member.
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_TUNEWELL_TUNEWELL_MEDIA_SOURCE_H_
