#include "base/guid.h"

#include <cstdint>

#include "base/rand_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"

namespace base {

std::string GenerateGUID() {
  uint8_t b[16];
  RandBytes(b, sizeof(b));
  // RFC 4122 section 4.4: version 4 in the high nibble of byte 6, variant 10 in the
  // two high bits of byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = HexEncodeLower(b, sizeof(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

bool IsValidGUID(std::string_view guid) {
  if (guid.size() != 36) return false;
  for (size_t i = 0; i < guid.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? guid[i] != '-' : !IsHexDigit(guid[i])) return false;
  }
  return true;
}

}  // namespace base
