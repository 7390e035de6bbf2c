// Value types with which every socket names a peer: an IP address held as raw bytes,
// an endpoint (address and port), their text forms, literal parsing, conversion to
// and from the system's socket-address records, and a thin wrapper over the system
// resolver. Plain values with no shared state; usable on any thread.
#ifndef INTERNAL_NET_BASE_ADDRESS_UTIL_POSIX_H_
#define INTERNAL_NET_BASE_ADDRESS_UTIL_POSIX_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct addrinfo;

namespace vocari_client {
namespace net {

// An IP address as bytes in network order: empty (no address), 4 bytes (IPv4) or
// 16 bytes (IPv6). The byte constructor takes any length; the predicates answer false
// for lengths other than 4 and 16.
class IPAddress {
 public:
  static constexpr size_t kIPv4AddressSize = 4;
  static constexpr size_t kIPv6AddressSize = 16;

  IPAddress();
  // Copies exactly |count| bytes from |bytes|.
  IPAddress(const uint8_t* bytes, size_t count);
  IPAddress(const IPAddress& other);
  IPAddress& operator=(const IPAddress& other);
  ~IPAddress();

  // The unspecified addresses (4 or 16 zero bytes), used to bind to every interface.
  static IPAddress IPv4AllZeros();
  static IPAddress IPv6AllZeros();

  bool IsIPv4() const { return bytes_.size() == kIPv4AddressSize; }
  bool IsIPv6() const { return bytes_.size() == kIPv6AddressSize; }
  // 16 bytes: ten zero bytes, then 0xFF 0xFF, then the IPv4 address.
  bool IsIPv4MappedIPv6() const;

  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // Dotted decimal for IPv4; RFC 4291 text for IPv6 (lowercase, longest zero run
  // compressed, never a dotted tail); "" for any other length.
  std::string ToString() const;

  // Parses an IPv4 or IPv6 literal into this address. On failure returns false and
  // leaves the address as it was. The IPv4 reading is lenient by design: pieces are
  // trimmed of ASCII whitespace and empty pieces are dropped, so "1..2.3.4" is
  // 1.2.3.4; leading zeros are decimal. IPv6 literals take no zone, bracket or port.
  bool AssignFromIPLiteral(std::string_view ip_literal);

  bool operator==(const IPAddress& other) const { return bytes_ == other.bytes_; }
  bool operator!=(const IPAddress& other) const { return bytes_ != other.bytes_; }
  // Shorter addresses first (every IPv4 before every IPv6), then unsigned bytes.
  bool operator<(const IPAddress& other) const;

 private:
  std::vector<uint8_t> bytes_;
};

enum AddressFamily {
  ADDRESS_FAMILY_UNSPECIFIED = 0,
  ADDRESS_FAMILY_IPV4 = 1,
  ADDRESS_FAMILY_IPV6 = 2,
};

// IPV4 for 4 bytes, IPV6 for 16 bytes, UNSPECIFIED otherwise.
AddressFamily GetAddressFamily(const IPAddress& address);

// AF_INET, AF_INET6 or AF_UNSPEC, for the system's socket call.
int ToSocketAddressFamily(AddressFamily family);

// The last four bytes of an IPv4-mapped IPv6 address. Does not test its input: the
// caller checks IsIPv4MappedIPv6() first.
IPAddress ConvertIPv4MappedIPv6ToIPv4(const IPAddress& address);

// An address and a port (host byte order).
class IPEndpoint {
 public:
  IPEndpoint();
  IPEndpoint(const IPAddress& address, uint16_t port);
  IPEndpoint(const IPEndpoint& other);
  IPEndpoint& operator=(const IPEndpoint& other);
  ~IPEndpoint();

  const IPAddress& address() const { return address_; }
  uint16_t port() const { return port_; }

  AddressFamily GetFamily() const;

  // Fills |address| with a sockaddr_in (16 bytes) or sockaddr_in6 (28 bytes) and sets
  // |*address_length| to that size. Returns false, writing nothing, when the address
  // is neither IPv4 nor IPv6 or |*address_length| is too small.
  bool ToSockAddr(struct sockaddr* address, socklen_t* address_length) const;

  // Reads an AF_INET or AF_INET6 record. Returns false, leaving this endpoint as it
  // was, for any other family or a length shorter than the family's record.
  bool FromSockAddr(const struct sockaddr* address, socklen_t address_length);

  // "10.0.0.1:80", "[::1]:443", or "" when there is no address.
  std::string ToString() const;

 private:
  IPAddress address_;
  uint16_t port_ = 0;
};

// Room for any socket address, to hand to system calls through |addr| with
// |addr_len|. A copy points at its own storage.
struct SockaddrStorage {
  SockaddrStorage();
  SockaddrStorage(const SockaddrStorage& other);
  SockaddrStorage& operator=(const SockaddrStorage& other);

  struct sockaddr_storage addr_storage;
  socklen_t addr_len;
  struct sockaddr* const addr;
};

// Resolves |host| (a name or a literal) with the system resolver and the caller's
// |hints|, appending one endpoint per usable result to |endpoints| after emptying it.
// Blocks. Returns false, with a "Failed to resolve host=" error line, when the
// resolver fails; true otherwise, also when no usable entry came back.
bool ResolveHost(const std::string& host,
                 int port,
                 const struct addrinfo& hints,
                 std::vector<IPEndpoint>* endpoints);

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_BASE_ADDRESS_UTIL_POSIX_H_
