// The speech service's HTTP download stream as the client's unpacker sees it: bytes
// in arbitrary pieces, frames of any declared length, messages that do not parse.
// Input: two bytes choose the unpacker's cap (1 to 4096 bytes), then pieces, each a
// length byte and that many stream bytes.
#include <google/protobuf/empty.pb.h>

#include <cstddef>
#include <cstdint>

#include "base/logging.h"
#include "internal/sonderclient/transport/payload_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const int cap = 1 + ((data[0] << 8 | data[1]) % 4096);
  const int max_buffered = 2 * (cap + 4);
  vocari::PayloadUnpacker unpacker(cap);
  size_t offset = 2;
  while (offset < size) {
    const size_t piece = data[offset++];
    const size_t take = piece < size - offset ? piece : size - offset;
    const int before = unpacker.buffered_bytes();
    if (!unpacker.Append(reinterpret_cast<const char*>(data + offset), take)) {
      // A refused piece buffers nothing of itself.
      CHECK_EQ(unpacker.buffered_bytes(), before);
    }
    offset += take;
    CHECK_LE(unpacker.buffered_bytes(), max_buffered);
    for (;;) {
      google::protobuf::Empty message;
      const vocari::PayloadUnpacker::Result result = unpacker.Unpack(&message);
      if (result == vocari::PayloadUnpacker::kMessage) continue;
      if (result == vocari::PayloadUnpacker::kMalformed) unpacker.Reset();
      if (result == vocari::PayloadUnpacker::kEmpty) CHECK_EQ(unpacker.buffered_bytes(), 0);
      break;
    }
  }
  return 0;
}
