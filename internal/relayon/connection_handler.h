// The byte layer of the Kestrel push connection as its owner (the Kestrel client)
// sees it: open a connection and log in, send framed messages, and receive every
// parsed message and every error through the callbacks given to Init.
//
// Lives on the push client's thread; every call and every callback runs there.
#ifndef INTERNAL_RELAYON_CONNECTION_HANDLER_H_
#define INTERNAL_RELAYON_CONNECTION_HANDLER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/callback.h"
#include "internal/relayon/relayon_error.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace kestrel_proto {
class LoginRequest;
class LoginResponse;
}  // namespace kestrel_proto

namespace vocari_client {
namespace relayon {

// The one-byte wire tags of the Kestrel message types. No other tag names a type.
enum KestrelTag : uint8_t {
  kHeartbeatPingTag = 0,
  kHeartbeatAckTag = 1,
  kLoginRequestTag = 2,
  kLoginResponseTag = 3,
  kCloseTag = 4,
  kIqStanzaTag = 7,
  kDataMessageStanzaTag = 8,
};

class ConnectionHandler {
 public:
  // Fills the login message of a new connection.
  using LoginRequestBuilder = base::RepeatingCallback<void(kestrel_proto::LoginRequest*)>;
  // Gets every parsed message with its wire tag; the callee owns the message.
  using MessageCallback =
      base::RepeatingCallback<void(uint8_t, std::unique_ptr<google::protobuf::MessageLite>)>;
  // Gets every error of the connection; the connection is left as it was, and the
  // owner decides what follows (normally Stop and a later Connect).
  using ErrorCallback = base::RepeatingCallback<void(std::unique_ptr<RelayonError>)>;

  virtual ~ConnectionHandler() = default;

  // Stores the three callbacks, replacing earlier ones. Called before every Connect.
  virtual void Init(LoginRequestBuilder login_request_builder,
                    MessageCallback message_callback,
                    ErrorCallback error_callback) = 0;
  // Opens a new connection (dropping any previous one), sends |version| and the
  // login, then reads frames until an error or Stop.
  virtual void Connect(const std::string& host, uint16_t port, uint8_t version) = 0;
  // Ends the connection; no completion of it reaches the handler afterwards.
  virtual void Stop() = 0;
  // Frames |message| under |tag| and writes it; messages sent while a write is
  // outstanding go out together in the next write.
  virtual void SendMessage(uint8_t tag, google::protobuf::MessageLite* message) = 0;
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_CONNECTION_HANDLER_H_
