// The Kestrel connection's framing: opens a PushSocket from the factory, writes the
// version byte with the login frame, reads the server's version byte, cuts the
// incoming bytes into tag/varint-size/body frames, parses each into the message its
// tag names, acknowledges it and hands it to the owner; frames outgoing messages and
// joins those sent during a write into the next write.
//
// Owned by the Kestrel client; the socket factory is borrowed and must outlive the
// handler. Lives on the push client's thread; every socket completion runs there and
// is bound to a weak pointer, so after Stop or destruction none of them runs.
//
// Failures reach the error callback as RelayonError (domain "ConnectionHandler" for
// framing errors, the socket's own error otherwise); after one, no further read is
// requested. Frame bodies are at most kReadBufferSize bytes: a larger declared size
// is an error, found before any body byte is read. Bytes waiting behind a write in
// progress (acknowledgements of every inbound frame among them) are capped: past the
// cap the connection counts as broken ("SEND_BUFFER_FULL_ERROR"). Programming errors (no login
// builder, a failed serialization, consuming more than is buffered) are CHECKs.
#ifndef INTERNAL_RELAYON_CONNECTION_HANDLER_IMPL_H_
#define INTERNAL_RELAYON_CONNECTION_HANDLER_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "internal/relayon/connection_handler.h"
#include "internal/relayon/push_socket.h"

namespace vocari_client {
namespace relayon {

class ConnectionHandlerImpl : public ConnectionHandler {
 public:
  static constexpr size_t kReadBufferSize = 8192;
  // Far more than the acknowledgements and pings of a healthy connection ever
  // queue behind one write.
  static constexpr size_t kDefaultMaxPendingSendBytes = 64 * 1024;

  // |socket_factory| is not owned. |max_pending_send_bytes| caps what waits
  // behind a write in progress.
  explicit ConnectionHandlerImpl(RelayonTlsSocketFactory* socket_factory,
                                 size_t max_pending_send_bytes = kDefaultMaxPendingSendBytes);
  ConnectionHandlerImpl(const ConnectionHandlerImpl&) = delete;
  ConnectionHandlerImpl& operator=(const ConnectionHandlerImpl&) = delete;
  ~ConnectionHandlerImpl() override;

  // ConnectionHandler:
  void Init(LoginRequestBuilder login_request_builder,
            MessageCallback message_callback,
            ErrorCallback error_callback) override;
  void Connect(const std::string& host, uint16_t port, uint8_t version) override;
  void Stop() override;
  void SendMessage(uint8_t tag, google::protobuf::MessageLite* message) override;

  // A new empty message of the type |tag| names; null for any other tag.
  static std::unique_ptr<google::protobuf::MessageLite> BuildMessageFromTag(uint8_t tag);
  // Appends the tag byte, the varint of the serialized size and the serialization.
  static void SerializeWithTag(uint8_t tag,
                               const google::protobuf::MessageLite& message,
                               std::string* output);
  // Length of the minimal varint form of |value|: 1 to 5.
  static size_t GetVarintSize(uint32_t value);
  // Sets last_stream_id_received on the message types that carry it.
  static void SetLastStreamIdReceived(int32_t id, google::protobuf::MessageLite* message);

 private:
  friend class ConnectionHandlerImplTestPeer;

  void OnConnectDone(const std::string& host,
                     uint16_t port,
                     uint8_t version,
                     std::unique_ptr<RelayonError> error);
  void SendLogin(uint8_t version, const kestrel_proto::LoginRequest& login);
  void OnLoginSent();
  void OnGotVersion();

  // Runs |continuation| once at least |count| bytes are buffered, reading only the
  // bytes still missing.
  void ReadAtLeast(size_t count, base::OnceClosure continuation);
  void OnRefresh(size_t count,
                 base::OnceClosure continuation,
                 int bytes_read,
                 std::unique_ptr<RelayonError> error);
  // Drops the first |count| buffered bytes.
  void Consume(size_t count);

  void OnGotMessageTagAndSize();
  void OnGotMessageBytes(uint8_t tag, size_t size);
  // False when the connection broke on it (the error went out already).
  bool SendStreamAck();
  bool QueueMessage(uint8_t tag, google::protobuf::MessageLite* message);

  // False when the data did not fit behind a stalled write; the error went out.
  bool SendData(std::string data, base::OnceClosure on_sent);
  void OnWriteDone(base::OnceClosure on_sent, std::unique_ptr<RelayonError> error);

  // |name| is "TAG", "LENGTH" or "MESSAGE".
  void OnCorruptedDataError(const std::string& name);
  void ConnectionHandlerError(std::unique_ptr<RelayonError> error);
  void ResetConnection();

  RelayonTlsSocketFactory* const socket_factory_;
  const size_t max_pending_send_bytes_;
  std::unique_ptr<PushSocket> socket_;
  int32_t last_stream_id_received_ = 0;
  std::vector<char> read_buffer_;
  size_t read_start_ = 0;
  bool read_pending_ = false;
  std::string pending_send_buffer_;
  bool write_pending_ = false;
  std::string write_buffer_;
  LoginRequestBuilder login_request_builder_;
  MessageCallback message_callback_;
  ErrorCallback error_callback_;
  base::WeakPtrFactory<ConnectionHandlerImpl> weak_factory_{this};
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_CONNECTION_HANDLER_IMPL_H_
