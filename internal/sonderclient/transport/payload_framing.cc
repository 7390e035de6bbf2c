/*
 * Writes protobuf messages as length-prefixed frames and cuts a received byte stream back into
 * messages. A receiver passes bytes to Append as they come and calls Unpack until it stops
 * returning kMessage; a partial frame waits in the shared buffer for the next Append. Append
 * limits the total held, while Unpack limits the length a single frame may declare.
 */
#include "internal/sonderclient/transport/payload_framing.h"

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/logging.h"
#include "internal/net/base/io_buffer.h"

namespace vocari {

namespace {

constexpr size_t kLengthBytes = 4;

uint32_t ReadBigEndian32(const char* data) {
  // Read through plain char, a byte such as 0xFF could turn negative and set all the higher bits.
  // The bytes 00 00 01 2C give 300.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

}  // namespace

PayloadPacker::PayloadPacker(std::string* buffer) : buffer_(buffer) { CHECK(buffer_); }

bool PayloadPacker::Pack(const google::protobuf::MessageLite& message) {
  // Serializing into a local first leaves buffer_ untouched on failure.
  std::string bytes;
  if (!message.SerializeToString(&bytes) ||
      bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  const char header[kLengthBytes] = {static_cast<char>(length >> 24),
                                     static_cast<char>(length >> 16),
                                     static_cast<char>(length >> 8), static_cast<char>(length)};
  buffer_->append(header, kLengthBytes);
  buffer_->append(bytes);
  return true;
}

PayloadUnpacker::PayloadUnpacker(int max_frame_bytes)
    : max_frame_bytes_(max_frame_bytes), buffer_(new vocari_client::net::GrowingReadBuffer()) {
  CHECK_GT(max_frame_bytes_, 0);
  // One whole frame at the cap plus as much again of what follows it: an Append
  // never needs more while every frame keeps to the cap.
  const int64_t limit = 2 * (static_cast<int64_t>(max_frame_bytes_) + kLengthBytes);
  // The sum is made in 64 bits and then clamped, because twice a large cap would overflow int. The
  // default cap gives 8388616.
  buffer_->set_max_buffer_size(
      static_cast<int>(std::min<int64_t>(limit, std::numeric_limits<int>::max())));
}

PayloadUnpacker::~PayloadUnpacker() = default;

int PayloadUnpacker::buffered_bytes() const { return buffer_->ReadSize(); }

bool PayloadUnpacker::Append(const char* data, size_t size) {
  // Held bytes count against the maximum too: the first capacity the buffer takes can
  // be larger than a small maximum.
  const size_t held = static_cast<size_t>(buffer_->ReadSize());
  // Subtracting instead of adding held and size avoids overflow for a huge size; held never
  // exceeds the maximum, so the difference cannot wrap.
  if (size > static_cast<size_t>(buffer_->max_buffer_size()) - held) return false;
  while (static_cast<size_t>(buffer_->RemainingCapacity()) < size) {
    if (!buffer_->IncreaseCapacity()) return false;
  }
  if (size > 0) memcpy(buffer_->data(), data, size);
  buffer_->DidRead(static_cast<int>(size));
  return true;
}

PayloadUnpacker::Result PayloadUnpacker::Unpack(google::protobuf::MessageLite* message) {
  CHECK(message);
  const size_t held = static_cast<size_t>(buffer_->ReadSize());
  if (held == 0) return kEmpty;
  if (held < kLengthBytes) return kIncomplete;
  const char* start = buffer_->StartOfBuffer();
  const uint32_t length = ReadBigEndian32(start);
  // Checked before waiting for the body, so four bytes are enough to refuse. Nothing is consumed,
  // and further calls give the same result until Reset.
  if (length > static_cast<uint32_t>(max_frame_bytes_)) return kMalformed;
  // At least four bytes are held here, so the subtraction cannot wrap.
  if (held - kLengthBytes < length) return kIncomplete;
  const bool parsed = message->ParseFromArray(start + kLengthBytes, static_cast<int>(length));
  // Consumed only after parsing, which reads straight from the buffer, and even when parsing
  // failed, so the next frame starts at the front.
  buffer_->DidConsume(static_cast<int>(kLengthBytes + length));
  return parsed ? kMessage : kMalformed;
}

void PayloadUnpacker::Reset() {
  if (buffer_->ReadSize() > 0) buffer_->DidConsume(buffer_->ReadSize());
}

}  // namespace vocari
