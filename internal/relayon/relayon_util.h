// Helpers around the Kestrel messages: the login request that opens a connection,
// the upstream event notification, the type name of a wire tag, and the verbose
// message log (verbose level 1 of this file's module, "relayon_util").
//
// Secrets never reach the log: the login token, a data message's token (only its
// length is written), its raw data and its app data. Free functions; any thread.
#ifndef INTERNAL_RELAYON_RELAYON_UTIL_H_
#define INTERNAL_RELAYON_RELAYON_UTIL_H_

#include <cstdint>
#include <string>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace kestrel_proto {
class DataMessageStanza;
class LoginRequest;
}  // namespace kestrel_proto

namespace vocari_client {
namespace relayon {

// Fills |request| for a login with the check-in credentials. |checkin_string| is set
// only when not empty; every other field written is present even when empty.
void BuildLoginRequest(uint64_t login_id,
                       uint64_t login_token,
                       const std::string& checkin_string,
                       const std::string& login_request_id,
                       int32_t heartbeat_interval_ms,
                       kestrel_proto::LoginRequest* request);

// Fills |message| as the upstream notification of an application's event, addressed
// to the event tracker.
void BuildEventTrackerMessage(const std::string& sender_id,
                              const std::string& iid_token,
                              const std::string& category,
                              const std::string& type,
                              const std::string& notify,
                              kestrel_proto::DataMessageStanza* message);

// The full type name of the message a wire tag carries; "kestrel_proto.Unknown" for
// a tag that names none.
const char* GetTypeNameFromTag(uint8_t tag);

// With verbose level 1 on for this module: "TIDEWIRE-IN: " or "TIDEWIRE-OUT: ", then
// the message's entries. Otherwise nothing.
void LogIncomingMessage(uint8_t tag, const google::protobuf::MessageLite& message);
void LogOutgoingMessage(uint8_t tag, const google::protobuf::MessageLite& message);
void LogKestrelMessage(uint8_t tag, const google::protobuf::MessageLite& message);

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_RELAYON_UTIL_H_
