// Test support: Kestrel frames and message bodies encoded by hand, independent of the
// client's framing code and of the generated serializers, for tests to feed as what a
// server sends.
#ifndef INTERNAL_RELAYON_TESTING_KESTREL_GOLDEN_FRAMES_H_
#define INTERNAL_RELAYON_TESTING_KESTREL_GOLDEN_FRAMES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vocari_client {
namespace relayon {
namespace test {

// Golden bytes, encoded by hand.
std::string KestrelVarint(uint64_t value);
// Tag, varint size, body.
std::string KestrelFrame(uint8_t tag, const std::string& body);
// A LoginResponse {id, heartbeat_config {interval_ms}}.
std::string GoldenLoginResponse(const std::string& id, int32_t heartbeat_interval_ms);
// A DataMessageStanza {id, from, category, app_data..., raw_data}.
std::string GoldenDataMessage(const std::string& id,
                              const std::string& from,
                              const std::string& category,
                              const std::vector<std::pair<std::string, std::string>>& app_data,
                              const std::string& raw_data);

struct KestrelTestFrame {
  uint8_t tag;
  std::string body;
};
// Cuts bytes a client wrote into frames; a cut-short last frame keeps what there is.
std::vector<KestrelTestFrame> SplitKestrelFrames(const std::string& bytes);

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_TESTING_KESTREL_GOLDEN_FRAMES_H_
