/*
 * Converts addresses between text, raw bytes in network order and the socket API's sockaddr
 * records. IPAddress holds only the bytes, and their number, 4 or 16, tells IPv4 from IPv6; with
 * another size the conversions give an empty string, an unspecified family or false. Parsing and
 * reading check their input before they store a result, so a failed call leaves the object as it
 * was. ResolveHost passes each record from getaddrinfo through IPEndpoint::FromSockAddr and keeps
 * those that convert.
 */
#include "internal/net/base/address_util_posix.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"

namespace vocari_client {
namespace net {

namespace {

constexpr size_t kIPv6GroupCount = 8;
constexpr size_t kMaxGroupDigits = 4;

// Reads dotted-decimal IPv4. Lenient on purpose: pieces are trimmed and empty pieces
// dropped, each piece is a signed decimal number in 0..255.
bool ParseIPv4(std::string_view literal, std::vector<uint8_t>* out) {
  // " 1 . 2..3.4" therefore yields the four pieces 1, 2, 3 and 4 and is accepted.
  const std::vector<std::string_view> pieces = base::SplitStringPiece(
      literal, ".", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
  if (pieces.size() != IPAddress::kIPv4AddressSize) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(IPAddress::kIPv4AddressSize);
  for (std::string_view piece : pieces) {
    int value = 0;
    if (!base::StringToInt(piece, &value)) return false;
    // Checked while the value is still an int; a cast first would turn 256 into 0.
    if (value < 0 || value > 255) return false;
    bytes.push_back(static_cast<uint8_t>(value));
  }
  *out = std::move(bytes);
  return true;
}

// Reads an IPv6 literal: up to eight groups of at most four hex digits, at most one
// "::" standing for one or more zero groups, and an optional dotted IPv4 tail that
// counts as two groups.
bool ParseIPv6(std::string_view literal, std::vector<uint8_t>* out) {
  // Views into |literal|, not copies, so they are usable only while the caller's text lives.
  std::vector<std::string_view> groups;
  // Index in |groups| before which the zeros belong, or -1 without a "::". For "2001:db8::5" the
  // groups are 2001, db8 and 5, and the position is 2.
  int zero_run_position = -1;
  std::vector<uint8_t> tail;
  bool has_tail = false;

  // A literal with more than eight groups fails as soon as that shows, so the list
  // stays small whatever the input's length.
  auto add_group = [&groups](std::string_view group) {
    groups.push_back(group);
    return groups.size() <= kIPv6GroupCount;
  };

  const size_t length = literal.size();
  size_t group_start = 0;
  size_t i = 0;
  while (i < length) {
    const char c = literal[i];
    if (c == ':') {
      if (i + 1 < length && literal[i + 1] == ':') {
        if (zero_run_position >= 0) return false;  // A second "::".
        // At the start of a literal, as in "::1", no group is pending before the colons.
        if (i > group_start && !add_group(literal.substr(group_start, i - group_start))) {
          return false;
        }
        // Taken after the pending group has been added, so that the zeros land behind it.
        zero_run_position = static_cast<int>(groups.size());
        i += 2;
        group_start = i;
        continue;
      }
      // A single colon ends a group, which must not be empty, and must not end the
      // literal.
      if (i == group_start || i + 1 == length) return false;
      if (!add_group(literal.substr(group_start, i - group_start))) return false;
      ++i;
      group_start = i;
      continue;
    }
    if (c == '.') {
      // Starts at the group, not at the dot, because the digits of the first piece have already
      // been passed. The whole rest goes to ParseIPv4, so a colon after the tail fails there as
      // part of a piece.
      if (!ParseIPv4(literal.substr(group_start), &tail)) return false;
      has_tail = true;
      // Keeps the code after the loop from adding the tail as a hex group too.
      group_start = length;
      break;
    }
    ++i;
  }
  // The last group has no colon behind it to end it. After a trailing "::" nothing is left to add.
  if (group_start < length && !add_group(literal.substr(group_start))) return false;

  const size_t group_count = groups.size() + (has_tail ? 2 : 0);
  size_t zero_groups = 0;
  if (zero_run_position < 0) {
    if (group_count != kIPv6GroupCount) return false;
  } else {
    // A "::" has to stand for at least one group, so at most seven may be written out.
    if (group_count > kIPv6GroupCount - 1) return false;
    zero_groups = kIPv6GroupCount - group_count;
  }

  // Each group is padded to four digits; the zero run goes in at its place. The
  // joined digits then become the bytes, and a non-hex character fails the literal.
  std::string hex_digits;
  hex_digits.reserve(2 * IPAddress::kIPv6AddressSize);
  // Runs one step past the last group so that a zero run at the end, as in "1::", is still
  // written.
  for (size_t g = 0; g <= groups.size(); ++g) {
    if (static_cast<int>(g) == zero_run_position) hex_digits.append(4 * zero_groups, '0');
    if (g == groups.size()) break;
    if (groups[g].size() > kMaxGroupDigits) return false;
    // "db8" becomes "0db8"; without the padding the digits of later groups would shift into the
    // wrong bytes.
    hex_digits.append(kMaxGroupDigits - groups[g].size(), '0');
    hex_digits.append(groups[g]);
  }
  std::vector<uint8_t> bytes;
  if (!base::HexStringToBytes(hex_digits, &bytes)) return false;
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  if (bytes.size() != IPAddress::kIPv6AddressSize) return false;
  *out = std::move(bytes);
  return true;
}

std::string IPv4ToString(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(bytes[i]);
  }
  return out;
}

// Needs exactly 16 bytes, which ToString ensures by testing IsIPv6 first.
std::string IPv6ToString(const std::vector<uint8_t>& bytes) {
  constexpr int kGroups = static_cast<int>(kIPv6GroupCount);
  uint16_t groups[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    groups[g] = static_cast<uint16_t>((bytes[2 * g] << 8) | bytes[2 * g + 1]);
  }

  // The longest run of zero groups; the leftmost one wins a tie.
  int best_start = -1;
  int best_length = 0;
  int current_start = -1;
  int current_length = 0;
  for (int g = 0; g < kGroups; ++g) {
    if (groups[g] == 0) {
      if (current_start < 0) current_start = g;
      ++current_length;
    } else {
      // Strictly greater, so an equally long later run does not replace the first:
      // 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
      if (current_length > best_length) {
        best_start = current_start;
        best_length = current_length;
      }
      current_start = -1;
      current_length = 0;
    }
  }
  // A run that reaches the last group is not closed by a nonzero group inside the loop, so it is
  // compared here.
  if (current_length > best_length) {
    best_start = current_start;
    best_length = current_length;
  }

  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Eight groups of four digits and seven colons.
  out.reserve(39);
  for (int g = 0; g < kGroups;) {
    if (g == best_start) {
      // A group before the run has already written its own colon, so the run adds one; at the very
      // start it has to write both.
      if (g == 0) out += ':';
      out += ':';
      g += best_length;
      continue;
    }
    const uint16_t value = groups[g];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (value >> shift) & 0xF;
      // Drops leading zeros but keeps the last digit, so 0x0db8 prints as "db8" and a zero group
      // outside the run as "0".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
    if (g != kGroups - 1) out += ':';
    ++g;
  }
  return out;
}

}  // namespace

// IPAddress -------------------------------------------------------------------------

IPAddress::IPAddress() = default;

// Accepts whatever number of bytes it is given; the length is not checked here.
IPAddress::IPAddress(const uint8_t* bytes, size_t count) : bytes_(bytes, bytes + count) {}

IPAddress::IPAddress(const IPAddress& other) = default;
IPAddress& IPAddress::operator=(const IPAddress& other) = default;
IPAddress::~IPAddress() = default;

// static
IPAddress IPAddress::IPv4AllZeros() {
  static const uint8_t kZeros[kIPv4AddressSize] = {};
  return IPAddress(kZeros, kIPv4AddressSize);
}

// static
IPAddress IPAddress::IPv6AllZeros() {
  static const uint8_t kZeros[kIPv6AddressSize] = {};
  return IPAddress(kZeros, kIPv6AddressSize);
}

// True for addresses of the form ::ffff:a.b.c.d: ten zero bytes, two bytes of 0xFF, then the IPv4
// address.
bool IPAddress::IsIPv4MappedIPv6() const {
  if (!IsIPv6()) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

std::string IPAddress::ToString() const {
  if (IsIPv4()) return IPv4ToString(bytes_);
  if (IsIPv6()) return IPv6ToString(bytes_);
  return std::string();
}

bool IPAddress::AssignFromIPLiteral(std::string_view ip_literal) {
  std::vector<uint8_t> parsed;
  const bool ok = ip_literal.find(':') == std::string_view::npos
                      ? ParseIPv4(ip_literal, &parsed)
                      : ParseIPv6(ip_literal, &parsed);
  if (!ok) return false;
  bytes_ = std::move(parsed);
  return true;
}

bool IPAddress::operator<(const IPAddress& other) const {
  if (bytes_.size() != other.bytes_.size()) return bytes_.size() < other.bytes_.size();
  return bytes_ < other.bytes_;
}

// Free functions --------------------------------------------------------------------

AddressFamily GetAddressFamily(const IPAddress& address) {
  if (address.IsIPv4()) return ADDRESS_FAMILY_IPV4;
  if (address.IsIPv6()) return ADDRESS_FAMILY_IPV6;
  return ADDRESS_FAMILY_UNSPECIFIED;
}

int ToSocketAddressFamily(AddressFamily family) {
  switch (family) {
    case ADDRESS_FAMILY_IPV4:
      return AF_INET;
    case ADDRESS_FAMILY_IPV6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

IPAddress ConvertIPv4MappedIPv6ToIPv4(const IPAddress& address) {
  const std::vector<uint8_t>& bytes = address.bytes();
  constexpr size_t kPrefix = IPAddress::kIPv6AddressSize - IPAddress::kIPv4AddressSize;
  // Takes whatever lies from index 12 on; an input that is too short gives an empty
  // address rather than a read past its end.
  if (bytes.size() <= kPrefix) return IPAddress();
  return IPAddress(bytes.data() + kPrefix, bytes.size() - kPrefix);
}

// IPEndpoint ------------------------------------------------------------------------

IPEndpoint::IPEndpoint() = default;
IPEndpoint::IPEndpoint(const IPAddress& address, uint16_t port)
    : address_(address), port_(port) {}
IPEndpoint::IPEndpoint(const IPEndpoint& other) = default;
IPEndpoint& IPEndpoint::operator=(const IPEndpoint& other) = default;
IPEndpoint::~IPEndpoint() = default;

AddressFamily IPEndpoint::GetFamily() const {
  return GetAddressFamily(address_);
}

// |address_length| holds the buffer's capacity on entry and the size of the written record on
// success. On failure neither the buffer nor the length is touched.
bool IPEndpoint::ToSockAddr(struct sockaddr* address, socklen_t* address_length) const {
  if (address_.IsIPv6()) {
    if (*address_length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
    sockaddr_in6 record;
    // Also zeroes the fields not set below, among them the IPv6 scope id.
    memset(&record, 0, sizeof(record));
    record.sin6_family = AF_INET6;
    record.sin6_port = htons(port_);
    memcpy(&record.sin6_addr, address_.bytes().data(), IPAddress::kIPv6AddressSize);
    // The record is built locally and copied as bytes, so the caller's buffer need not be aligned
    // for it.
    memcpy(address, &record, sizeof(record));
    *address_length = sizeof(record);
    return true;
  }
  if (address_.IsIPv4()) {
    if (*address_length < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
    sockaddr_in record;
    memset(&record, 0, sizeof(record));
    record.sin_family = AF_INET;
    record.sin_port = htons(port_);
    memcpy(&record.sin_addr, address_.bytes().data(), IPAddress::kIPv4AddressSize);
    memcpy(address, &record, sizeof(record));
    *address_length = sizeof(record);
    return true;
  }
  return false;
}

bool IPEndpoint::FromSockAddr(const struct sockaddr* address, socklen_t address_length) {
  // The length is checked before the family is read, and again for the full record once the family
  // is known.
  if (address_length < static_cast<socklen_t>(sizeof(sa_family_t))) return false;
  sa_family_t family;
  memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family),
         sizeof(family));
  if (family == AF_INET6) {
    if (address_length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
    sockaddr_in6 record;
    memcpy(&record, address, sizeof(record));
    // Only address and port are kept; an IPv6 scope id in the record is not carried over.
    address_ = IPAddress(reinterpret_cast<const uint8_t*>(&record.sin6_addr),
                         IPAddress::kIPv6AddressSize);
    port_ = ntohs(record.sin6_port);
    return true;
  }
  if (family == AF_INET) {
    if (address_length < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
    sockaddr_in record;
    memcpy(&record, address, sizeof(record));
    address_ = IPAddress(reinterpret_cast<const uint8_t*>(&record.sin_addr),
                         IPAddress::kIPv4AddressSize);
    port_ = ntohs(record.sin_port);
    return true;
  }
  return false;
}

std::string IPEndpoint::ToString() const {
  const std::string address_text = address_.ToString();
  if (address_text.empty()) return std::string();
  // The brackets separate the port from the address's own colons, as in "[2001:db8::5]:80".
  if (address_.IsIPv6()) return "[" + address_text + "]:" + std::to_string(port_);
  return address_text + ":" + std::to_string(port_);
}

// SockaddrStorage -------------------------------------------------------------------

SockaddrStorage::SockaddrStorage()
    : addr_len(sizeof(addr_storage)), addr(reinterpret_cast<struct sockaddr*>(&addr_storage)) {
  memset(&addr_storage, 0, sizeof(addr_storage));
}

// |addr| has to point at this object's own storage; a memberwise copy would leave it pointing into
// |other|.
SockaddrStorage::SockaddrStorage(const SockaddrStorage& other)
    : addr_len(other.addr_len), addr(reinterpret_cast<struct sockaddr*>(&addr_storage)) {
  memset(&addr_storage, 0, sizeof(addr_storage));
  // |addr_len| may exceed the storage, for instance after a system call reported a longer address,
  // so the copy is capped.
  memcpy(&addr_storage, &other.addr_storage,
         std::min<size_t>(addr_len, sizeof(addr_storage)));
}

SockaddrStorage& SockaddrStorage::operator=(const SockaddrStorage& other) {
  // Copying the storage onto itself would give memcpy overlapping ranges.
  if (this == &other) return *this;
  addr_len = other.addr_len;
  // |addr| is left alone, as it already points at this object's storage. Bytes beyond |addr_len|
  // keep their old content.
  memcpy(&addr_storage, &other.addr_storage,
         std::min<size_t>(addr_len, sizeof(addr_storage)));
  return *this;
}

// ResolveHost -----------------------------------------------------------------------

bool ResolveHost(const std::string& host,
                 int port,
                 const struct addrinfo& hints,
                 std::vector<IPEndpoint>* endpoints) {
  // Emptied first, so a failed lookup does not leave earlier results behind.
  endpoints->clear();
  const std::string port_text = std::to_string(port);
  struct addrinfo* results = nullptr;
  // Blocks the calling thread until the lookup is finished.
  const int rv = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &results);
  if (rv != 0) {
    LOG(ERROR) << "Failed to resolve host=" << host << " port=" << port
               << " rv=" << gai_strerror(rv);
    return false;
  }
  for (const struct addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    IPEndpoint endpoint;
    // Records of other families or with too short a length are logged and skipped, so the function
    // can return true with an empty list. Duplicates are kept: without a socket type in |hints|,
    // getaddrinfo may list one address several times.
    if (entry->ai_addr != nullptr && endpoint.FromSockAddr(entry->ai_addr, entry->ai_addrlen)) {
      endpoints->push_back(endpoint);
    } else {
      LOG(ERROR) << "Encountered invalid address info. Ignoring...";
    }
  }
  freeaddrinfo(results);
  return true;
}

}  // namespace net
}  // namespace vocari_client
