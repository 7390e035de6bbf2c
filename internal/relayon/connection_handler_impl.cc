/*
 * Runs one framed stream over a TLS socket. The version byte and the login go out first, then the
 * peer's version byte is read, and after it a loop of tag, varint size and body. Unparsed bytes
 * sit at the front of read_buffer_, read_start_ counts them, and Consume drops them before the
 * next step. A parsed message is counted and acknowledged before the owner gets it. Output goes
 * through SendData, which keeps one write outstanding and gathers later frames for the next.
 * Errors are only reported: the owner calls Stop, which clears the stream state for a new Connect.
 */
#include "internal/relayon/connection_handler_impl.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "internal/relayon/kestrel.pb.h"
#include "internal/relayon/relayon_util.h"

namespace vocari_client {
namespace relayon {

namespace {

constexpr char kDomain[] = "ConnectionHandler";
// The longest varint form of a 32-bit size.
constexpr size_t kMaxVarint32Bytes = 5;
// The extension id of a stream acknowledgement.
constexpr int kStreamAckExtensionId = 13;

// Writes seven bits per byte, lowest group first, with the top bit set on all but the last. 300
// becomes AC 02: 44 with the top bit set, then 300 >> 7 = 2. Zero still takes one byte.
void AppendVarint32(uint32_t value, std::string* output) {
  while (value >= 0x80) {
    output->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  output->push_back(static_cast<char>(value));
}

// kIncomplete asks for more input, while kMalformed means that five bytes all had the top bit set,
// which no further byte can mend. The outputs are written only for kDone.
enum class VarintResult { kDone, kIncomplete, kMalformed };

// Decodes a varint of at most five bytes from |data|; |*length| gets its byte count.
VarintResult DecodeVarint32(const unsigned char* data, size_t size, uint64_t* value,
                            size_t* length) {
  uint64_t result = 0;
  for (size_t i = 0; i < kMaxVarint32Bytes; ++i) {
    if (i >= size)
      return VarintResult::kIncomplete;
    // Five groups hold up to 35 bits, so the sum is kept in 64 bits. An oversized length then
    // reaches the caller's limit check whole instead of wrapping to a small number. AC 02 gives 44
    // + (2 << 7) = 300.
    result |= static_cast<uint64_t>(data[i] & 0x7F) << (7 * i);
    if (!(data[i] & 0x80)) {
      *value = result;
      *length = i + 1;
      return VarintResult::kDone;
    }
  }
  return VarintResult::kMalformed;
}

}  // namespace

// The read buffer gets its full size here, and that size is also the limit for a message body. The
// socket reads straight into it, so it must not be reallocated while a read is outstanding.
ConnectionHandlerImpl::ConnectionHandlerImpl(RelayonTlsSocketFactory* socket_factory,
                                             size_t max_pending_send_bytes)
    : socket_factory_(socket_factory),
      max_pending_send_bytes_(max_pending_send_bytes),
      read_buffer_(kReadBufferSize, 0) {}

ConnectionHandlerImpl::~ConnectionHandlerImpl() {
  // Weak pointers go first, so that no completion can enter a handler that is being torn down.
  weak_factory_.InvalidateWeakPtrs();
  // The socket goes before the buffers it may still point into.
  socket_.reset();
}

void ConnectionHandlerImpl::Init(LoginRequestBuilder login_request_builder,
                                 MessageCallback message_callback,
                                 ErrorCallback error_callback) {
  login_request_builder_ = std::move(login_request_builder);
  message_callback_ = std::move(message_callback);
  error_callback_ = std::move(error_callback);
}

// Assigning the new socket destroys the old one. The completion is bound weakly, so it does
// nothing once Stop or the destructor has run.
void ConnectionHandlerImpl::Connect(const std::string& host, uint16_t port, uint8_t version) {
  socket_ = socket_factory_->CreateSocket();
  socket_->Connect(host, port,
                   base::BindOnce(&ConnectionHandlerImpl::OnConnectDone,
                                  weak_factory_.GetWeakPtr(), host, port, version));
}

void ConnectionHandlerImpl::Stop() {
  LOG(INFO) << "Stop connection handler...";
  ResetConnection();
  // Drops the completions still bound to the old connection. It also makes the weak pointer held
  // by a running OnGotMessageBytes or OnWriteDone null, which is how those notice that the owner
  // stopped the handler from inside a callback.
  weak_factory_.InvalidateWeakPtrs();
}

void ConnectionHandlerImpl::SendMessage(uint8_t tag, google::protobuf::MessageLite* message) {
  QueueMessage(tag, message);
}

// Writes the number of messages received so far into the caller's message, if its type has that
// field, so ordinary traffic acknowledges as well. This must precede serialization. False means
// that the pending limit was hit and the error has been reported.
bool ConnectionHandlerImpl::QueueMessage(uint8_t tag, google::protobuf::MessageLite* message) {
  SetLastStreamIdReceived(last_stream_id_received_, message);
  LogOutgoingMessage(tag, *message);
  std::string frame;
  SerializeWithTag(tag, *message, &frame);
  return SendData(std::move(frame), base::OnceClosure());
}

// static
std::unique_ptr<google::protobuf::MessageLite> ConnectionHandlerImpl::BuildMessageFromTag(
    uint8_t tag) {
  // Null for an unknown tag doubles as the validity test when a frame header is read.
  switch (tag) {
    case kHeartbeatPingTag:
      return std::make_unique<kestrel_proto::HeartbeatPing>();
    case kHeartbeatAckTag:
      return std::make_unique<kestrel_proto::HeartbeatAck>();
    case kLoginRequestTag:
      return std::make_unique<kestrel_proto::LoginRequest>();
    case kLoginResponseTag:
      return std::make_unique<kestrel_proto::LoginResponse>();
    case kCloseTag:
      return std::make_unique<kestrel_proto::Close>();
    case kIqStanzaTag:
      return std::make_unique<kestrel_proto::IqStanza>();
    case kDataMessageStanzaTag:
      return std::make_unique<kestrel_proto::DataMessageStanza>();
    default:
      return nullptr;
  }
}

// static
void ConnectionHandlerImpl::SerializeWithTag(uint8_t tag,
                                             const google::protobuf::MessageLite& message,
                                             std::string* output) {
  // The frame is tag, varint size, body, so the size has to be known before the body is written.
  // An empty HeartbeatAck becomes the two bytes 01 00.
  const size_t size = message.ByteSizeLong();
  CHECK(size <= UINT32_MAX) << "Message too large to frame";
  output->push_back(static_cast<char>(tag));
  AppendVarint32(static_cast<uint32_t>(size), output);
  CHECK(message.AppendToString(output)) << "Failed to serialize " << message.GetTypeName();
}

// static
size_t ConnectionHandlerImpl::GetVarintSize(uint32_t value) {
  // Counts the bytes AppendVarint32 would write: 1 for 0 to 127, 2 from 128 on, so 300 gives 2.
  size_t bytes = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++bytes;
  }
  return bytes;
}

// static
void ConnectionHandlerImpl::SetLastStreamIdReceived(int32_t id,
                                                    google::protobuf::MessageLite* message) {
  // The type is told by its full name, and each cast is valid only because that name matched.
  // Renaming a message or its package would silently stop the stamping. Other types, such as the
  // login, pass through unchanged.
  const std::string name = message->GetTypeName();
  if (name == "kestrel_proto.IqStanza") {
    static_cast<kestrel_proto::IqStanza*>(message)->set_last_stream_id_received(id);
  } else if (name == "kestrel_proto.HeartbeatPing") {
    static_cast<kestrel_proto::HeartbeatPing*>(message)->set_last_stream_id_received(id);
  } else if (name == "kestrel_proto.HeartbeatAck") {
    static_cast<kestrel_proto::HeartbeatAck*>(message)->set_last_stream_id_received(id);
  } else if (name == "kestrel_proto.DataMessageStanza") {
    static_cast<kestrel_proto::DataMessageStanza*>(message)->set_last_stream_id_received(id);
  }
}

void ConnectionHandlerImpl::OnConnectDone(const std::string& host,
                                          uint16_t port,
                                          uint8_t version,
                                          std::unique_ptr<RelayonError> error) {
  if (error) {
    LOG(ERROR) << "Failed: " << error->message;
    ConnectionHandlerError(std::move(error));
    return;
  }
  LOG(INFO) << "Connection setup: hostname=" << host << ", port=" << port;
  kestrel_proto::LoginRequest login;
  // A missing builder is fatal here, so Init has to come before the connection completes.
  CHECK(!login_request_builder_.is_null()) << "No request builder";
  login_request_builder_.Run(&login);
  LogOutgoingMessage(kLoginRequestTag, login);
  SendLogin(version, login);
}

void ConnectionHandlerImpl::SendLogin(uint8_t version, const kestrel_proto::LoginRequest& login) {
  // The version byte precedes the login frame in the same buffer, so both leave in one write and
  // nothing can come between them.
  std::string data(1, static_cast<char>(version));
  SerializeWithTag(kLoginRequestTag, login, &data);
  SendData(std::move(data), base::BindOnce(&ConnectionHandlerImpl::OnLoginSent,
                                           weak_factory_.GetWeakPtr()));
}

void ConnectionHandlerImpl::OnLoginSent() {
  // Reading begins only once the login is written, and from an empty buffer. Bytes left from an
  // earlier stream would be taken for the server's version.
  CHECK_EQ(read_start_, 0u);
  ReadAtLeast(1, base::BindOnce(&ConnectionHandlerImpl::OnGotVersion, base::Unretained(this)));
}

void ConnectionHandlerImpl::OnGotVersion() {
  LOG(INFO) << "Server version: " << static_cast<int>(static_cast<uint8_t>(read_buffer_[0]));
  Consume(1);
  // Two bytes are the shortest possible frame, a tag and a one-byte size of zero, so waiting for
  // two never stalls on a complete frame.
  ReadAtLeast(2, base::BindOnce(&ConnectionHandlerImpl::OnGotMessageTagAndSize,
                                base::Unretained(this)));
}

// Continuations are bound unretained: they run either at once or from OnRefresh,
// which itself runs only through a weak pointer.
void ConnectionHandlerImpl::ReadAtLeast(size_t count, base::OnceClosure continuation) {
  // The count is the total wanted at the front of the buffer, not an addition to it. With 1 byte
  // held and a count of 2, one more is requested. Since no more than the shortfall is asked for,
  // bytes of a following frame stay in the socket.
  if (read_start_ >= count) {
    std::move(continuation).Run();
    return;
  }
  if (!socket_) {
    LOG(WARNING) << "Connection already reset.";
    return;
  }
  // One read at a time: a second would fill the same bytes of the buffer. The later request is
  // dropped together with its continuation.
  if (read_pending_) {
    VLOG(1) << "Abort read request";
    return;
  }
  CHECK_LE(count, read_buffer_.size());
  read_pending_ = true;
  socket_->Read(read_buffer_.data() + read_start_, static_cast<int>(count - read_start_),
                base::BindOnce(&ConnectionHandlerImpl::OnRefresh, weak_factory_.GetWeakPtr(),
                               count, std::move(continuation)));
}

void ConnectionHandlerImpl::OnRefresh(size_t count,
                                      base::OnceClosure continuation,
                                      int bytes_read,
                                      std::unique_ptr<RelayonError> error) {
  // Cleared before anything else, because the ReadAtLeast call below would otherwise take this
  // finished read for one in progress. On the error paths the continuation is dropped, which ends
  // the read loop.
  read_pending_ = false;
  if (error) {
    LOG(ERROR) << "OnRefresh: " << error->message;
    ConnectionHandlerError(std::move(error));
    return;
  }
  if (bytes_read <= 0) {
    // Without an error this is the end of the stream; asking again would spin.
    ConnectionHandlerError(RelayonError::Create(FROM_HERE, kDomain, "CONNECTION_CLOSED_ERROR",
                                                "Connection closed by peer"));
    return;
  }
  CHECK_LE(static_cast<size_t>(bytes_read), count - read_start_);
  read_start_ += static_cast<size_t>(bytes_read);
  ReadAtLeast(count, std::move(continuation));
}

// Parsing starts at index 0 each time, so what is left moves to the front. The ranges may overlap,
// hence memmove.
void ConnectionHandlerImpl::Consume(size_t count) {
  CHECK_LE(count, read_start_);
  std::memmove(read_buffer_.data(), read_buffer_.data() + count, read_start_ - count);
  read_start_ -= count;
}

void ConnectionHandlerImpl::OnGotMessageTagAndSize() {
  if (read_start_ < 1) {
    LOG(ERROR) << "Unable to read proto type";
    OnCorruptedDataError("TAG");
    return;
  }
  const unsigned char* data = reinterpret_cast<const unsigned char*>(read_buffer_.data());
  const uint8_t tag = data[0];
  // A tag that names no message can never be parsed; the stream is out of step.
  if (!BuildMessageFromTag(tag)) {
    LOG(ERROR) << "Unable to read proto type";
    OnCorruptedDataError("TAG");
    return;
  }
  uint64_t size = 0;
  size_t size_bytes = 0;
  const VarintResult result = DecodeVarint32(data + 1, read_start_ - 1, &size, &size_bytes);
  if (result == VarintResult::kIncomplete) {
    // Asks for one more byte and decodes again from the tag. For a size of 300, tag and AC are
    // incomplete, and the third byte 02 completes it. With six bytes held the varint is either
    // done or malformed, so this ends.
    ReadAtLeast(read_start_ + 1, base::BindOnce(&ConnectionHandlerImpl::OnGotMessageTagAndSize,
                                                base::Unretained(this)));
    return;
  }
  // A body must fit the read buffer; the size is checked before any body byte is read.
  if (result == VarintResult::kMalformed || size > kReadBufferSize) {
    LOG(ERROR) << "Unable to read message length";
    OnCorruptedDataError("LENGTH");
    return;
  }
  // The header is dropped first so that the body starts at index 0, where OnGotMessageBytes parses
  // it. A size of zero needs no read: the continuation runs at once and parses an empty message.
  Consume(1 + size_bytes);
  ReadAtLeast(size, base::BindOnce(&ConnectionHandlerImpl::OnGotMessageBytes,
                                   base::Unretained(this), tag, static_cast<size_t>(size)));
}

void ConnectionHandlerImpl::OnGotMessageBytes(uint8_t tag, size_t size) {
  std::unique_ptr<google::protobuf::MessageLite> message = BuildMessageFromTag(tag);
  if (!message || !message->ParseFromArray(read_buffer_.data(), static_cast<int>(size))) {
    LOG(ERROR) << "Unable to parse message protobuf";
    OnCorruptedDataError("MESSAGE");
    return;
  }
  Consume(size);
  // Counted before the acknowledgement is built, so that it covers this message: after the third
  // one it carries 3. Every parsed type counts, the login response included.
  ++last_stream_id_received_;
  // The message is not handed on when its acknowledgement broke the connection: it
  // stays unacknowledged, and the server sends it again after the reconnect.
  if (!SendStreamAck())
    return;
  LogIncomingMessage(tag, *message);
  // Taken before the callback, since afterwards the members may no longer be touched without it.
  base::WeakPtr<ConnectionHandlerImpl> self = weak_factory_.GetWeakPtr();
  if (!message_callback_.is_null())
    message_callback_.Run(tag, std::move(message));
  // The owner may have stopped or destroyed the handler while handling the message.
  if (!self)
    return;
  // The next frame is requested only after the callback has returned, so the owner gets messages
  // one at a time and in order of arrival.
  ReadAtLeast(2, base::BindOnce(&ConnectionHandlerImpl::OnGotMessageTagAndSize,
                                base::Unretained(this)));
}

// Builds the acknowledgement without the received count, which QueueMessage fills in. A false
// result tells OnGotMessageBytes to stop reading.
bool ConnectionHandlerImpl::SendStreamAck() {
  kestrel_proto::IqStanza ack;
  ack.set_type(kestrel_proto::IQ_TYPE_1);
  ack.set_string_3("");
  kestrel_proto::Extension* extension = ack.mutable_extension();
  extension->set_id(kStreamAckExtensionId);
  extension->set_data("");
  return QueueMessage(kIqStanzaTag, &ack);
}

// True means only that the limit was not hit: without a socket the data is dropped and the result
// is still true. The on_sent closure is kept only when this call starts the write itself.
bool ConnectionHandlerImpl::SendData(std::string data, base::OnceClosure on_sent) {
  if (!socket_) {
    LOG(WARNING) << "Connection already reset.";
    return true;
  }
  // The limit is tested in two comparisons so that neither a sum nor a difference can wrap. With a
  // limit of 100, 70 bytes pending and 40 new ones, 70 > 100 - 40 refuses the frame.
  if (write_pending_) {
    // A write that does not finish while frames keep arriving (each one
    // acknowledged) means a peer that has stopped reading.
    if (data.size() > max_pending_send_bytes_ ||
        pending_send_buffer_.size() > max_pending_send_bytes_ - data.size()) {
      LOG(ERROR) << "Outgoing data exceeds " << max_pending_send_bytes_
                 << " bytes behind a stalled write";
      ConnectionHandlerError(RelayonError::Create(FROM_HERE, kDomain, "SEND_BUFFER_FULL_ERROR",
                                                  "The connection stopped taking data"));
      return false;
    }
    VLOG(1) << "Buffer messages to send";
    pending_send_buffer_.append(data);
    return true;
  }
  write_pending_ = true;
  // Pending bytes go ahead of the new data to keep the order of sending. The socket holds a
  // pointer into write_buffer_, which therefore stays untouched until OnWriteDone; later frames
  // collect in the other buffer.
  write_buffer_ = std::move(pending_send_buffer_);
  pending_send_buffer_.clear();
  write_buffer_.append(data);
  socket_->Write(write_buffer_.data(), static_cast<int>(write_buffer_.size()),
                 base::BindOnce(&ConnectionHandlerImpl::OnWriteDone, weak_factory_.GetWeakPtr(),
                                std::move(on_sent)));
  return true;
}

void ConnectionHandlerImpl::OnWriteDone(base::OnceClosure on_sent,
                                        std::unique_ptr<RelayonError> error) {
  // Cleared first so that on_sent or the flush below can start a write. Frames B and C queued
  // behind A then leave together, through a SendData call that adds no data of its own.
  write_pending_ = false;
  if (error) {
    LOG(ERROR) << "Send message error:" << error->message;
    ConnectionHandlerError(std::move(error));
    return;
  }
  base::WeakPtr<ConnectionHandlerImpl> self = weak_factory_.GetWeakPtr();
  if (on_sent)
    std::move(on_sent).Run();
  if (self && !pending_send_buffer_.empty())
    SendData(std::string(), base::OnceClosure());
}

// Prefixes the failed part to the code, as in TAG_CORRUPTED_DATA_ERROR. No further read is issued
// after it, because the frame boundary is lost.
void ConnectionHandlerImpl::OnCorruptedDataError(const std::string& name) {
  ConnectionHandlerError(RelayonError::Create(FROM_HERE, kDomain, name + "_CORRUPTED_DATA_ERROR",
                                              "Unable to parse received data"));
}

// The owner may stop or destroy the handler inside this callback, so nothing follows it here, and
// callers return without touching members. Code added after a call to this method has to keep to
// that.
void ConnectionHandlerImpl::ConnectionHandlerError(std::unique_ptr<RelayonError> error) {
  LOG(ERROR) << "ConnectionHandlerError: code=" << error->code << ", message=" << error->message;
  if (!error_callback_.is_null())
    error_callback_.Run(std::move(error));
}

void ConnectionHandlerImpl::ResetConnection() {
  LOG(INFO) << "Restart stream...";
  // The socket goes first because an outstanding read or write points into the buffers. The rest
  // returns to its starting state: the received count begins at zero for each stream, and both
  // pending flags are cleared by hand since the old completions will not arrive to do it.
  socket_.reset();
  last_stream_id_received_ = 0;
  std::fill(read_buffer_.begin(), read_buffer_.end(), 0);
  read_pending_ = false;
  read_start_ = 0;
  pending_send_buffer_.clear();
  write_pending_ = false;
}

}  // namespace relayon
}  // namespace vocari_client
