// The speech service's HTTP payload framing: every message is a 4-byte big-endian
// length followed by that many bytes of the serialized message; frames follow
// each other without padding.
//
// PayloadPacker appends frames to a byte string. PayloadUnpacker collects bytes as
// they arrive and hands out whole messages. A frame longer than the unpacker's
// cap is refused as soon as its length is known, and the buffer never grows past
// what the cap allows, so a peer cannot make the client hold more than a few
// frames' worth of bytes; nothing is allocated from a declared length.
//
// Both are plain values used on one thread.
#ifndef INTERNAL_SONDERCLIENT_TRANSPORT_PAYLOAD_FRAMING_H_
#define INTERNAL_SONDERCLIENT_TRANSPORT_PAYLOAD_FRAMING_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/memory/ref_counted.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vocari_client {
namespace net {
class GrowingReadBuffer;
}  // namespace net
}  // namespace vocari_client

namespace vocari {

// The same as gRPC's default receive limit, which the gRPC channel sets too.
constexpr int kDefaultMaxSonderFrameBytes = 4 * 1024 * 1024;

class PayloadPacker {
 public:
  // Appends to |buffer| (borrowed; a null buffer is a programming error).
  explicit PayloadPacker(std::string* buffer);
  // Appends |message|'s length and bytes. False, with nothing appended, when the
  // message cannot be serialized.
  bool Pack(const google::protobuf::MessageLite& message);

 private:
  std::string* const buffer_;
};

class PayloadUnpacker {
 public:
  enum Result {
    kMessage = 0,     // A message was parsed and its frame consumed.
    kEmpty = 1,       // No bytes are buffered.
    kIncomplete = 2,  // A frame has started but is not complete.
    kMalformed = 3,   // A frame did not parse (consumed), or declares more than the cap.
  };

  explicit PayloadUnpacker(int max_frame_bytes = kDefaultMaxSonderFrameBytes);
  PayloadUnpacker(const PayloadUnpacker&) = delete;
  PayloadUnpacker& operator=(const PayloadUnpacker&) = delete;
  ~PayloadUnpacker();

  // Buffers |size| bytes. False, buffering nothing of them, when they would take
  // the buffer past its maximum (room for one frame at the cap, twice over).
  bool Append(const char* data, size_t size);
  // Parses the next frame into |message| (a null message is a programming error).
  // A length above the cap gives kMalformed and consumes nothing; the caller
  // drops the stream with Reset().
  Result Unpack(google::protobuf::MessageLite* message);
  // Drops every buffered byte.
  void Reset();

  int buffered_bytes() const;
  int max_frame_bytes() const { return max_frame_bytes_; }

 private:
  const int max_frame_bytes_;
  base::scoped_refptr<vocari_client::net::GrowingReadBuffer> buffer_;
};

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TRANSPORT_PAYLOAD_FRAMING_H_
