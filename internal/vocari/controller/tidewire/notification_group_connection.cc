/*
 * Builds the JSON POST that adds an instance-id token to a push device group, and sorts the reply
 * into log lines. SendNotificationGroupRequest fills in the body, chooses the base URL and leaves
 * sending to the shared bearer-token helper. The reply comes back through a callback to
 * OnNotificationGroupResponse, which checks for a network error, then the HTTP status, then the
 * notification key. The two functions share no state.
 */
#include "internal/vocari/controller/tidewire/notification_group_connection.h"

#include <optional>

#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/values.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/net/http_connection_utils.h"

namespace vocari_client {

const char kDefaultDeviceGroupBaseUrl[] = "https://device-groups.vocari.invalid";

namespace {

constexpr char kAppId[] = "com.orvane.vocari.tidewire";
constexpr char kProjectId[] = "749708704966";

}  // namespace

void SendNotificationGroupRequest(net::HttpConnectionFactory* factory,
                                  const std::string& access_token, const std::string& iid_token,
                                  const UserConfig::PushServerOverrides& push_server_overrides) {
  base::Value ids(base::Value::Type::LIST);
  ids.Append(base::Value(iid_token));
  base::Value body(base::Value::Type::DICTIONARY);
  body.SetStringKey("operation", "add");
  // The same constant goes out for each user, so the body does not identify the user; the access
  // token does that.
  body.SetStringKey("notification_key_name", kAppId);
  body.SetKey("registration_ids", std::move(ids));

  // One snapshot supplies both the flag and the value, so the two belong to the same reading of
  // the setting.
  const ConfigValue<std::string>::Snapshot override_url =
      push_server_overrides.device_group_base_url.Get();
  const std::string base_url =
      override_url.has_value ? override_url.value : std::string(kDefaultDeviceGroupBaseUrl);

  vocari::HttpRequest request;
  request.factory = factory;
  request.url = base_url + "/tidewire/groups";
  request.method = net::HttpConnection::POST;
  request.content_type = "application/json";
  request.body = base::JSONWriter::Write(body);
  request.headers.emplace_back("Project_id", kProjectId);
  // The callback captures nothing, so it needs nothing from this function's stack when the reply
  // arrives.
  vocari::SendHttpRequestWithBearerToken(
      request, access_token, base::BindOnce([](vocari::HttpResponse response) {
        OnNotificationGroupResponse(response.network_error_code, response.http_status,
                                    response.body);
      }));
  // Reports that the request was handed over, not that it succeeded.
  LOG(INFO) << "Sent registration request to URL : " << base_url;
}

void OnNotificationGroupResponse(int network_error_code, int http_status,
                                 const std::string& body) {
  // Tested first, so the status is not consulted after a network error; the body is then logged as
  // the error message.
  if (network_error_code != 0) {
    LOG(WARNING) << "Failed to send notification group: Error code=" << network_error_code
                 << ", message=" << body;
    return;
  }
  if (http_status != 200) {
    LOG(WARNING) << "Fail to store notification group: status=" << http_status
                 << ", response=" << body;
    return;
  }
  std::optional<base::Value> reply = base::JSONReader::Read(body);
  // Text that does not parse, a non-dictionary reply and a missing or non-string key all end as
  // null. Otherwise key points into reply, which must stay alive until the last use below.
  const std::string* key = reply && reply->is_dict() ? reply->FindStringKey("notification_key")
                                                     : nullptr;
  if (!key) {
    LOG(WARNING) << "Failed to register the iid_token to the notification group.";
    return;
  }
  LOG(INFO) << "Successfully registered iid_token to the notification group.";
  if (vocari::IsPiiLoggingEnabled()) LOG(INFO) << "Notification_id=" << *key;
}

}  // namespace vocari_client
