// The shared-clock packet: 20 bytes, big-endian. type (u16: 1 delay request, 2 delay
// response), reserved (u16, written 0, ignored), request_time (i64), response_time
// (i64), all in µs of the sender's audio timestamp clock.
#ifndef INTERNAL_VOCARI_ACTION_COMMON_CLOCK_TIME_SYNC_PACKET_H_
#define INTERNAL_VOCARI_ACTION_COMMON_CLOCK_TIME_SYNC_PACKET_H_

#include <cstddef>
#include <cstdint>

namespace vocari_client {

constexpr size_t kTimeSyncPacketSize = 20;
constexpr uint16_t kTimeSyncPort = 10001;
// The DSCP both sides mark their datagrams with.
constexpr int kTimeSyncDscp = 48;

struct TimeSyncPacket {
  static constexpr uint16_t kDelayRequest = 1;
  static constexpr uint16_t kDelayResponse = 2;

  uint16_t type = 0;
  int64_t request_time = 0;
  int64_t response_time = 0;

  // False, writing nothing, when |size| is under 20 bytes.
  bool Write(char* buffer, size_t size) const;
  // False when |size| is under 20 bytes; bytes after the 20th are ignored.
  bool Read(const char* data, size_t size);
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_COMMON_CLOCK_TIME_SYNC_PACKET_H_
