// Opus-in-Ogg bytes from a download or a built-in clip through the stream parser and
// the multistream decoder, run to the end as playback runs them.
//
// The first input byte picks the form of the rest: even, the rest is the raw stream;
// odd, it is a list of packets (a 16-bit little-endian length, then the bytes) that is
// paged with valid checksums first, so that mutations reach the Opus headers and the
// decoder rather than stopping at libogg's page check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/test/task_environment.h"
#include "internal/vocari/audio_output/testing/opus_test_support.h"

namespace {

std::string PagedPackets(const uint8_t* data, size_t size) {
  std::vector<vocari_client::test::OggPacketData> packets;
  size_t at = 0;
  int64_t granule = 0;
  while (at + 2 <= size) {
    const size_t length = data[at] | (data[at + 1] << 8);
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    vocari_client::test::OggPacketData packet;
    packet.data.assign(data + at, data + at + take);
    at += take;
    // Header packets carry no position; audio packets advance by a 20 ms frame.
    if (packets.size() >= 2) packet.granule = granule += 960;
    packets.push_back(std::move(packet));
  }
  if (packets.empty()) return std::string();
  return vocari_client::test::BuildOggStream(1, packets);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::test::TaskEnvironment* environment = [] {
    base::SetMinLogLevel(base::LOG_FATAL);  // Every bad input logs its ERROR line.
    return new base::test::TaskEnvironment(base::test::TaskEnvironment::TimeSource::MOCK_TIME);
  }();
  if (size == 0) return 0;
  const std::string bytes = (data[0] & 1)
                                ? PagedPackets(data + 1, size - 1)
                                : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  vocari_client::test::DecodeAll(bytes, [] { environment->RunUntilIdle(); });
  return 0;
}
