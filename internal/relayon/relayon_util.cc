/*
 * Builds two kinds of outgoing Kestrel message and writes messages to the verbose log in readable
 * form. The builders fill a message supplied by the caller and take the login domain and event
 * tracker address from GetRelayonServiceSettings(). For logging, the incoming and outgoing entry
 * points write a direction line and pass on to LogKestrelMessage, which compares the tag with the
 * message's own type name before handing it to the helper for that type. No state is kept here
 * between calls.
 */
#include "internal/relayon/relayon_util.h"

#include <inttypes.h>

#include <sstream>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/stringprintf.h"
#include "internal/relayon/kestrel.pb.h"
#include "internal/relayon/relayon_client_config.h"

namespace vocari_client {
namespace relayon {

namespace {

// Both GetTypeNameFromTag and the switch in LogKestrelMessage work from these values. 5 and 6 are
// not assigned here and end in the unknown case.
enum KestrelTag : uint8_t {
  kHeartbeatPingTag = 0,
  kHeartbeatAckTag = 1,
  kLoginRequestTag = 2,
  kLoginResponseTag = 3,
  kCloseTag = 4,
  kIqStanzaTag = 7,
  kDataMessageStanzaTag = 8,
};

// Each field gets its own log entry, and only when present: a ping with just stream_id 4 and
// status 9 gives two entries.
void LogHeartbeatPing(const kestrel_proto::HeartbeatPing& ping) {
  if (ping.has_stream_id())
    VLOG(1) << "stream_id: " << ping.stream_id();
  if (ping.has_last_stream_id_received())
    VLOG(1) << "last_stream_id_received: " << ping.last_stream_id_received();
  if (ping.has_status())
    VLOG(1) << "status: " << ping.status();
}

void LogLoginRequest(const kestrel_proto::LoginRequest& request) {
  // The login token is a secret: its value is never written.
  VLOG(1) << "id: " << request.id() << "\ndomain: " << request.domain()
          << "\nuser: " << request.user() << "\nresource: " << request.resource();
  if (request.has_device_id())
    VLOG(1) << "device_id: " << request.device_id();
  if (request.has_heartbeat_stat()) {
    const kestrel_proto::HeartbeatStat& stat = request.heartbeat_stat();
    VLOG(1) << "heartbeat_stat_ip: " << stat.ip()
            << "\nheartbeat_stat_timeout: " << (stat.timeout() ? 1 : 0)
            << "\nheartbeat_stat_interval_ms: " << stat.interval_ms();
  }
}

void LogLoginResponse(const kestrel_proto::LoginResponse& response) {
  VLOG(1) << "id: " << response.id();
  // Written without a presence check, so a response lacking a jid still logs "jid: " with nothing
  // after it.
  VLOG(1) << "jid: " << response.jid();
  if (response.has_error()) {
    const kestrel_proto::ErrorInfo& error = response.error();
    VLOG(1) << "error_code: " << error.code() << "\nerror_message: " << error.message()
            << "\nerror_type: " << error.type();
  }
  if (response.has_stream_id())
    VLOG(1) << "stream_id: " << response.stream_id();
  if (response.has_heartbeat_config()) {
    const kestrel_proto::HeartbeatConfig& config = response.heartbeat_config();
    VLOG(1) << "heartbeat_config_upload_stat:" << (config.upload_stat() ? 1 : 0)
            << "\nheartbeat_config_ip: " << config.ip()
            << "\nheartbeat_config_interval_ms: " << config.interval_ms();
  }
}

// A single entry holds all the fields on separate lines; unset ones show their defaults, for
// example "token: (0 bytes)".
void LogDataMessage(const kestrel_proto::DataMessageStanza& message) {
  // The token is a credential of the sender: only its length is written. Raw data
  // and app data are the application's and stay out of the log.
  VLOG(1) << "id: " << message.id() << "\nfrom: " << message.from() << "\nto: " << message.to()
          << "\ncategory: " << message.category() << "\ntoken: (" << message.token().size()
          << " bytes)"
          << "\nfrom_trusted_server: " << (message.from_trusted_server() ? 1 : 0)
          << "\npersistent_id: " << message.persistent_id()
          << "\nstream_id: " << message.stream_id()
          << "\nlast_stream_id_received: " << message.last_stream_id_received();
}

}  // namespace

// Expects a fresh |request|: nothing is cleared first and the setting is appended, so filling the
// same message twice would leave two "new_vc" settings. The login id goes out in two notations,
// decimal for user and resource, and lower-case hex without padding for the device id: 305441741
// gives "305441741" and "talora-1234abcd".
void BuildLoginRequest(uint64_t login_id,
                       uint64_t login_token,
                       const std::string& checkin_string,
                       const std::string& login_request_id,
                       int32_t heartbeat_interval_ms,
                       kestrel_proto::LoginRequest* request) {
  const std::string login_id_text = base::NumberToString(login_id);
  request->set_id(login_request_id);
  request->set_domain(GetRelayonServiceSettings().login_domain);
  request->set_user(login_id_text);
  request->set_resource(login_id_text);
  request->set_auth_token(base::NumberToString(login_token));
  request->set_device_id(base::StringPrintf("talora-%" PRIx64, login_id));
  kestrel_proto::Setting* setting = request->add_setting();
  setting->set_name("new_vc");
  setting->set_value("1");
  // Setting a field to false or to an empty string still marks it present, so it is serialized;
  // without the call it would be missing from the wire.
  request->set_bool_12(false);
  kestrel_proto::HeartbeatStat* stat = request->mutable_heartbeat_stat();
  stat->set_ip("");
  stat->set_timeout(false);
  stat->set_interval_ms(heartbeat_interval_ms);
  request->set_bool_14(true);
  request->set_login_variant(kestrel_proto::LOGIN_VARIANT_2);
  request->set_int32_17(1);
  if (!checkin_string.empty())
    request->set_string_19(checkin_string);

  // Testing the level first spares the copy and the hex encoding when the entry would not be
  // written.
  if (VLOG_IS_ON(1)) {
    // The token is cleared on a copy because |request| must keep it for the login, and before
    // serializing because the hex text would otherwise contain it. The partial serializer does not
    // insist on required fields, so the gap is accepted.
    kestrel_proto::LoginRequest loggable(*request);
    loggable.clear_auth_token();
    VLOG(1) << "LoginRequest: " << base::HexEncode(loggable.SerializePartialAsString());
  }
}

void BuildEventTrackerMessage(const std::string& sender_id,
                              const std::string& iid_token,
                              const std::string& category,
                              const std::string& type,
                              const std::string& notify,
                              kestrel_proto::DataMessageStanza* message) {
  message->set_to(GetRelayonServiceSettings().event_tracker_url);
  message->set_from(sender_id);
  message->set_category(category);
  // The pointers refer to the parameters and are used only within this call, which avoids copying
  // the strings. This list also fixes the order in which the entries are appended.
  const std::pair<const char*, const std::string*> entries[] = {
      {"notify", &notify}, {"type", &type}, {"registration_id", &iid_token}};
  for (const auto& entry : entries) {
    kestrel_proto::AppData* app_data = message->add_app_data();
    app_data->set_key(entry.first);
    app_data->set_value(*entry.second);
  }
}

// The returned literals stay valid for the whole program, so a caller may keep the pointer.
const char* GetTypeNameFromTag(uint8_t tag) {
  switch (tag) {
    case kHeartbeatPingTag:
      return "kestrel_proto.HeartbeatPing";
    case kHeartbeatAckTag:
      return "kestrel_proto.HeartbeatAck";
    case kLoginRequestTag:
      return "kestrel_proto.LoginRequest";
    case kLoginResponseTag:
      return "kestrel_proto.LoginResponse";
    case kCloseTag:
      return "kestrel_proto.Close";
    case kIqStanzaTag:
      return "kestrel_proto.IqStanza";
    case kDataMessageStanzaTag:
      return "kestrel_proto.DataMessageStanza";
    default:
      return "kestrel_proto.Unknown";
  }
}

void LogIncomingMessage(uint8_t tag, const google::protobuf::MessageLite& message) {
  if (!VLOG_IS_ON(1))
    return;
  VLOG(1) << "TIDEWIRE-IN: ";
  LogKestrelMessage(tag, message);
}

void LogOutgoingMessage(uint8_t tag, const google::protobuf::MessageLite& message) {
  if (!VLOG_IS_ON(1))
    return;
  VLOG(1) << "TIDEWIRE-OUT: ";
  LogKestrelMessage(tag, message);
}

// Can be called directly, giving the same entries without a direction line. The name belonging to
// the tag is logged even when the message turns out to be of another type; in that case nothing
// more follows.
void LogKestrelMessage(uint8_t tag, const google::protobuf::MessageLite& message) {
  if (!VLOG_IS_ON(1))
    return;
  VLOG(1) << GetTypeNameFromTag(tag);
  // The tag decides the type; a message of another type is not cast to it.
  if (message.GetTypeName() != GetTypeNameFromTag(tag))
    return;
  // These casts are unchecked and rely on the name comparison above. HeartbeatAck and Close have
  // no case, so the type name is all that is logged for them.
  switch (tag) {
    case kHeartbeatPingTag:
      LogHeartbeatPing(static_cast<const kestrel_proto::HeartbeatPing&>(message));
      break;
    case kLoginRequestTag:
      LogLoginRequest(static_cast<const kestrel_proto::LoginRequest&>(message));
      break;
    case kLoginResponseTag:
      LogLoginResponse(static_cast<const kestrel_proto::LoginResponse&>(message));
      break;
    case kIqStanzaTag:
      VLOG(1) << "type: " << static_cast<const kestrel_proto::IqStanza&>(message).type();
      break;
    case kDataMessageStanzaTag:
      LogDataMessage(static_cast<const kestrel_proto::DataMessageStanza&>(message));
      break;
    default:
      break;
  }
}

}  // namespace relayon
}  // namespace vocari_client
