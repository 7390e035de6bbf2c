// Where the media providers reach the maker's cloud: the progress-sync endpoint of the
// list provider and the play-queue REST API. One record with the built-in defaults;
// tests point it at loopback stand-ins. A plain value, copied into each provider.
#ifndef INTERNAL_VOCARI_MEDIA_MEDIA_SERVICE_OPTIONS_H_
#define INTERNAL_VOCARI_MEDIA_MEDIA_SERVICE_OPTIONS_H_

#include <string>

namespace vocari_client {
namespace media {

struct MediaServiceOptions {
  // The URL prefix to which the base64 text of a progress-sync request is appended.
  std::string progress_sync_url =
      "https://progress-sync.vocari.invalid/async/pcps?async=sm:au707363204,pb:";
  // Base of the play-queue REST API ("/version", "/itemWindow", "/timePlayed" follow).
  std::string music_queue_base_url = "https://musicqueue.vocari.invalid/musicqueue/v1.0";
  // The play-queue API key, sent as the query value "key" (percent-encoded). A secret:
  // never logged.
  std::string music_queue_api_key;
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_MEDIA_SERVICE_OPTIONS_H_
