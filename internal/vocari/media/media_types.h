// The interface types of the media layer shared by the providers, the media stream
// and the media manager: one stream of an item and the source that resolves its chunk
// URLs.
#ifndef INTERNAL_VOCARI_MEDIA_MEDIA_TYPES_H_
#define INTERNAL_VOCARI_MEDIA_MEDIA_TYPES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/callback.h"
#include "contrib/internal/kiln/media_status.h"
#include "internal/net/http/http_connection.h"

namespace vocari_client {
namespace media {

using vocari::PlaybackState;
using vocari::TrackType;

struct StreamInfo {
  TrackType track_type = vocari::MEDIA_TRACK_NONE;
  std::string url;
  int64_t offset_ms = 0;  // Where playback starts; 0 = from the beginning.
};

// One source per stream that starts, owned by the media stream that plays it.
class MediaSource {
 public:
  using UrlsCallback = base::OnceCallback<void(const std::vector<std::string>&)>;

  virtual ~MediaSource() = default;
  // Resolves the chunk URLs to play (an empty list is an error), at once or later.
  virtual void GetUrls(UrlsCallback done) = 0;
  virtual StreamInfo GetInfo() = 0;

  // The factory the stream fetches with; null for the stream factory's default.
  net::HttpConnectionFactory* http_factory = nullptr;
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_MEDIA_TYPES_H_
