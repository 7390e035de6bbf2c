/*
 * Finds the outbound source address by connecting a UDP socket towards a fixed public address and
 * reading back the local address the system gave it, and turns a stored prefix length into a mask
 * as wide as its address. Both functions report failure alike, with an error line and an empty
 * IPAddress, so a caller tests the result for empty.
 */
#include "internal/net/util/ip_address_util.h"

#include <cstdint>
#include <vector>

#include "base/logging.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/socket/udp_socket_posix.h"

namespace vocari_client {
namespace net {

const char kLocalAddressProbeIPv4[] = "198.41.0.4";
const char kLocalAddressProbeIPv6[] = "2001:503:ba3e::2:30";

namespace {
constexpr uint16_t kProbePort = 53;
}  // namespace

IPAddress GetLocalIPAddress() {
  UDPSocketPosix socket;
  IPAddress target;
  // IPv6 is tried only when the IPv4 socket cannot be opened. An IPv4 socket that opens but has no
  // route ends in the Connect failure below, with no second attempt.
  if (socket.Open(ADDRESS_FAMILY_IPV4) == OK) {
    CHECK(target.AssignFromIPLiteral(kLocalAddressProbeIPv4));
  } else if (socket.Open(ADDRESS_FAMILY_IPV6) == OK) {
    CHECK(target.AssignFromIPLiteral(kLocalAddressProbeIPv6));
  } else {
    LOG(ERROR) << "Failed to open UDP socket";
    return IPAddress();
  }
  // Connecting a datagram socket sends nothing: the system only picks a route
  // and, with it, a source address.
  if (socket.Connect(IPEndpoint(target, kProbePort)) != OK) {
    LOG(ERROR) << "Failed to connect UDP socket";
    return IPAddress();
  }
  IPEndpoint local;
  if (socket.GetLocalAddress(&local) != OK) {
    LOG(ERROR) << "Failed to get local address";
    return IPAddress();
  }
  return local.address();
}

IPAddress GetNetmaskForAddress(const IPAddress& address, const AddressMap& addresses) {
  const auto it = addresses.find(address);
  if (it == addresses.end()) {
    LOG(ERROR) << "Failed to get netmask";
    return IPAddress();
  }
  std::vector<uint8_t> mask(address.size(), 0);
  int remaining = it->second.prefix_length;
  size_t i = 0;
  for (; i < mask.size() && remaining >= 8; ++i, remaining -= 8) mask[i] = 0xFF;
  if (i < mask.size() && remaining > 0) {
    // The shift leaves the leading bits of the partial byte. A /20 fills two bytes and leaves 4
    // bits: 0xFF << 4 is 0xFF0, cut to 0xF0, so the mask is 255.255.240.0.
    mask[i] = static_cast<uint8_t>(0xFF << (8 - remaining));
  }
  return IPAddress(mask.data(), mask.size());
}

}  // namespace net
}  // namespace vocari_client
