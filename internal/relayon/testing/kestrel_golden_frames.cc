/*
 * Builds protobuf wire bytes from two primitives, a base-128 varint and a length-delimited field,
 * and wraps a finished body in a tag and size. SplitKestrelFrames goes the other way, turning a
 * byte string back into tags and bodies without parsing the bodies.
 */
#include "internal/relayon/testing/kestrel_golden_frames.h"

namespace vocari_client {
namespace relayon {
namespace test {

namespace {

// The key is the field number shifted left by three, plus wire type 2. Field 7 gives 0x3A; field
// 21 gives 170, which itself takes two bytes, 0xAA 0x01.
std::string LengthDelimited(int field, const std::string& bytes) {
  return KestrelVarint(static_cast<uint64_t>(field) << 3 | 2) + KestrelVarint(bytes.size()) +
         bytes;
}

}  // namespace

// Seven bits per byte, lowest group first, with the high bit set on all but the last: 300 becomes
// 0xAC 0x02. Zero still yields one byte.
std::string KestrelVarint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::string KestrelFrame(uint8_t tag, const std::string& body) {
  return std::string(1, static_cast<char>(tag)) + KestrelVarint(body.size()) + body;
}

std::string GoldenLoginResponse(const std::string& id, int32_t heartbeat_interval_ms) {
  // heartbeat_config (7) { interval_ms (3) }.
  const std::string config =
      "\x18" + KestrelVarint(static_cast<uint64_t>(static_cast<uint32_t>(heartbeat_interval_ms)));
  return LengthDelimited(1, id) + LengthDelimited(7, config);
}

std::string GoldenDataMessage(const std::string& id,
                              const std::string& from,
                              const std::string& category,
                              const std::vector<std::pair<std::string, std::string>>& app_data,
                              const std::string& raw_data) {
  std::string body = LengthDelimited(2, id) + LengthDelimited(3, from) + LengthDelimited(5, category);
  for (const auto& entry : app_data)
    body += LengthDelimited(7, LengthDelimited(1, entry.first) + LengthDelimited(2, entry.second));
  body += LengthDelimited(21, raw_data);
  return body;
}

// Never fails: substr clamps a body shorter than its declared size, and advancing by the bytes
// actually taken ends the loop exactly at the end of the input.
std::vector<KestrelTestFrame> SplitKestrelFrames(const std::string& bytes) {
  std::vector<KestrelTestFrame> frames;
  size_t at = 0;
  while (at < bytes.size()) {
    KestrelTestFrame frame{static_cast<uint8_t>(bytes[at++]), ""};
    uint64_t size = 0;
    // Reads at most five size bytes, at shifts 0 to 28.
    for (int shift = 0; at < bytes.size() && shift <= 28; shift += 7) {
      const uint8_t b = static_cast<uint8_t>(bytes[at++]);
      size |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80))
        break;
    }
    frame.body = bytes.substr(at, size);
    at += frame.body.size();
    frames.push_back(frame);
  }
  return frames;
}

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client
