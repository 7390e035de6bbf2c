// This device's outbound address and the netmask of an address, for features that
// talk to peers on the local network. Plain functions; any thread. They block only
// on local system calls.
#ifndef INTERNAL_NET_UTIL_IP_ADDRESS_UTIL_H_
#define INTERNAL_NET_UTIL_IP_ADDRESS_UTIL_H_

#include "internal/net/base/address_tracker.h"
#include "internal/net/base/address_util_posix.h"

namespace vocari_client {
namespace net {

// Targets of the route look-up in GetLocalIPAddress: globally routed addresses
// (a root name server's); nothing is ever sent to them.
extern const char kLocalAddressProbeIPv4[];
extern const char kLocalAddressProbeIPv6[];

// The source address the system would choose for outbound IPv4 traffic, or for
// IPv6 traffic when no IPv4 socket can be opened. Empty, with an error line, on
// failure (for example when no route leads out).
IPAddress GetLocalIPAddress();

// The netmask for the prefix length stored for |address| in |addresses|: empty,
// with the error line "Failed to get netmask", when the address is not there.
// Prefix lengths beyond the address width give all ones.
IPAddress GetNetmaskForAddress(const IPAddress& address, const AddressMap& addresses);

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_UTIL_IP_ADDRESS_UTIL_H_
