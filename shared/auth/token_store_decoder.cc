/*
 * Decodes the token store with the protobuf parser first and, if that fails, walks the top-level
 * wire format by hand to rescue whole user records. The walk stops at the first fault, and the
 * result stays false even if it reaches the end.
 */
#include "shared/auth/token_store_decoder.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "shared/auth/token_store.pb.h"

namespace vocari {

using vocari_client::auth::TokenStore;
using vocari_client::auth::UserInfo;

namespace {

// Collects seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300.
bool ReadVarint(const std::string& bytes, size_t* pos, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 64 && *pos < bytes.size(); shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(bytes[(*pos)++]);
    *value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

}  // namespace

bool DecodeTokenStore(const std::string& bytes, TokenStore* store) {
  store->Clear();
  if (store->ParseFromString(bytes)) return true;
  store->Clear();
  size_t pos = 0;
  while (pos < bytes.size()) {
    uint64_t tag = 0;
    if (!ReadVarint(bytes, &pos, &tag)) break;
    const uint64_t wire_type = tag & 7;
    if (wire_type == 2) {
      uint64_t length = 0;
      // Comparing with the bytes left, rather than adding length to pos, cannot overflow.
      if (!ReadVarint(bytes, &pos, &length) || length > bytes.size() - pos ||
          length > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        break;
      }
      const size_t start = pos;
      pos += static_cast<size_t>(length);
      if ((tag >> 3) != 1) continue;
      UserInfo user;
      // Parsing into a local keeps a half-read record out of the store.
      if (!user.ParseFromArray(bytes.data() + start, static_cast<int>(length))) break;
      *store->add_users() = std::move(user);
    } else if (wire_type == 0) {
      uint64_t ignored = 0;
      if (!ReadVarint(bytes, &pos, &ignored)) break;
    } else if (wire_type == 1 || wire_type == 5) {
      const size_t size = wire_type == 1 ? 8 : 4;
      if (bytes.size() - pos < size) break;
      pos += size;
    } else {
      break;
    }
  }
  return false;
}

}  // namespace vocari
