/*
 * Resolves a track's stream URL with one HTTP request and parses the JSON reply into a list of
 * chunk URLs. GetUrls() picks the URL form and sends the request; OnUrlsResponse() checks the
 * transport result, then the JSON, and runs the callback. An unsupported URL is answered before
 * GetUrls() returns, without a request.
 */
#include "internal/vocari/media/tunewell/tunewell_media_source.h"

#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/logging.h"
#include "base/strings/escape.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace media {

TunewellMediaSource::TunewellMediaSource(std::shared_ptr<TunewellHttpConnectionFactory> factory,
                                         const StreamInfo& info, const std::string& api_key)
    : factory_(std::move(factory)), info_(info), api_key_(api_key) {
  // The inherited pointer does not own the factory; |factory_| keeps it alive.
  http_factory = factory_.get();
}

TunewellMediaSource::~TunewellMediaSource() = default;

StreamInfo TunewellMediaSource::GetInfo() { return info_; }

void TunewellMediaSource::GetUrls(UrlsCallback done) {
  const std::string& url = info_.url;
  const bool cwplay = url.find("cwplay") != std::string::npos;
  if (!cwplay && url.find("mplay") == std::string::npos) {
    LOG(WARNING) << "URL: '" << (vocari::IsPiiLoggingEnabled() ? url : "[Redacted PII]")
                 << "' is not supported.";
    std::move(done).Run({});
    return;
  }
  vocari::HttpRequest request;
  request.factory = factory_.get();
  // Joined with "&", so the stream URL must already have a query: /mplay?id=a becomes
  // /mplay?id=a&mse=true&output=json.
  request.url = url + "&mse=true&output=json";
  if (cwplay) request.url += "&key=" + base::EscapeUnreserved(api_key_);
  vocari::SendHttpRequest(request, base::BindOnce(&TunewellMediaSource::OnUrlsResponse,
                                                  weak_factory_.GetWeakPtr(), std::move(done)));
}

void TunewellMediaSource::OnUrlsResponse(UrlsCallback done, vocari::HttpResponse response) {
  std::vector<std::string> urls;
  if (response.network_error_code != 0 || response.http_status != 200 ||
      response.body.empty()) {
    std::move(done).Run(urls);
    return;
  }
  std::optional<base::Value> root = base::JSONReader::Read(response.body);
  if (!root || !root->is_dict()) {
    LOG(WARNING) << "Failed to parse JSON: "
                 << (vocari::IsPiiLoggingEnabled() ? response.body : "[Redacted PII]");
    std::move(done).Run(urls);
    return;
  }
  const base::Value* list = root->FindListKey("urls");
  if (!list) {
    LOG(WARNING) << "Failed to find 'urls' as list.";
    std::move(done).Run(urls);
    return;
  }
  for (const base::Value& element : list->GetList()) {
    // Other element types are skipped and the order is kept: ["x", 5, "y"] gives "x", "y".
    if (element.is_string()) urls.push_back(element.GetString());
  }
  std::move(done).Run(urls);
}

}  // namespace media
}  // namespace vocari_client
