// Adds the device's push registration (its instance-id token) to a signed-in user's
// push device group, so that messages the cloud sends to the user's group reach this
// device: one JSON POST per user, authorized by the user's access token (sent over
// TLS only, never logged). Nothing is retried; the outcome is only logged.
#ifndef INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_NOTIFICATION_GROUP_CONNECTION_H_
#define INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_NOTIFICATION_GROUP_CONNECTION_H_

#include <string>

#include "internal/net/http/http_connection.h"
#include "internal/vocari/config/config_string.h"

namespace vocari_client {

// The built-in device-group base URL, used unless the push-server group sets one.
extern const char kDefaultDeviceGroupBaseUrl[];

// Sends the request and returns at once; the reply is logged on the calling
// sequence (which must have a task runner). |factory| is borrowed and must outlive
// the request. The group's device-group base URL, when present (even empty),
// replaces the built-in one.
void SendNotificationGroupRequest(net::HttpConnectionFactory* factory,
                                  const std::string& access_token, const std::string& iid_token,
                                  const UserConfig::PushServerOverrides& push_server_overrides);

// Logs the outcome of one request.
void OnNotificationGroupResponse(int network_error_code, int http_status,
                                 const std::string& body);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_NOTIFICATION_GROUP_CONNECTION_H_
