/*
 * Converts a TimeSyncPacket to its wire form and back, field by field in the same order, so Write
 * and Read have to be changed together.
 */
#include "internal/vocari/action/common_clock/time_sync_packet.h"

#include "base/big_endian.h"

namespace vocari_client {

bool TimeSyncPacket::Write(char* buffer, size_t size) const {
  if (size < kTimeSyncPacketSize)
    return false;
  base::BigEndianWriter writer(buffer, kTimeSyncPacketSize);
  return writer.WriteU16(type) && writer.WriteU16(0) && writer.WriteI64(request_time) &&
         writer.WriteI64(response_time);
}

bool TimeSyncPacket::Read(const char* data, size_t size) {
  if (size < kTimeSyncPacketSize)
    return false;
  base::BigEndianReader reader(data, kTimeSyncPacketSize);
  uint16_t reserved = 0;
  // Does not check the type's value; the requester and the responder do that after a successful
  // read.
  return reader.ReadU16(&type) && reader.ReadU16(&reserved) && reader.ReadI64(&request_time) &&
         reader.ReadI64(&response_time);
}

}  // namespace vocari_client
