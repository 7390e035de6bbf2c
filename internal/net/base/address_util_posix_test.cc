/*
 * Checks the address types, literal parser, socket-record conversions and resolver wrapper against
 * tables of input and expected result. Addresses are built from hex and compared as raw bytes or
 * as text, so parsing and printing are first tested separately and then against each other in a
 * seeded random round trip. Tests of refused input start from a recognisable value or fill pattern
 * and check that it survives, which pins the promise that failure changes nothing. The resolver
 * tests use literals, localhost and a name refused without a lookup, so they need no outside name
 * server.
 */
#include "internal/net/base/address_util_posix.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace vocari_client {
namespace net {
namespace {

// Takes any byte count, which lets the tables build addresses of 0 or 5 bytes that no literal
// could produce. A malformed string records a failure, but the test carries on.
IPAddress FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(base::HexStringToBytes(hex, &bytes)) << hex;
  return IPAddress(bytes.data(), bytes.size());
}

// Gives the parser tests a view of the bytes that does not pass through ToString(), so a printing
// error cannot hide a parsing error. The digits come out in lowercase, so expected values must be
// written that way.
std::string ToHex(const IPAddress& address) {
  return base::HexEncodeLower(address.bytes().data(), address.size());
}

// A refused literal records a failure and yields the empty address, because parsing leaves its
// target untouched.
IPAddress Literal(const std::string& literal) {
  IPAddress address;
  EXPECT_TRUE(address.AssignFromIPLiteral(literal)) << literal;
  return address;
}

TEST(IPAddressTest, ToString) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // Worked row: 00010000000000020000000000000003 holds the groups 1,0,0,2,0,0,0,3. The run of
  // three zeros beats the run of two, giving 1:0:0:2::3. With two runs of equal length the first
  // is shortened. A lone zero group is shortened too, unlike the RFC 5952 form, so text from this
  // class may differ from that of other tools.
  const Case kCases[] = {
      {"", ""},
      {"0102030405", ""},  // Neither IPv4 nor IPv6.
      {"01020304", "1.2.3.4"},
      {"00000000", "0.0.0.0"},
      {"ffffffff", "255.255.255.255"},
      {"0a000001", "10.0.0.1"},
      {"00000000000000000000000000000000", "::"},
      {"00000000000000000000000000000001", "::1"},
      {"00010000000000000000000000000000", "1::"},
      {"00010000000000020000000000000003", "1:0:0:2::3"},
      {"00010000000000020000000000030004", "1::2:0:0:3:4"},   // First of two runs.
      {"00010000000200030004000500060007", "1::2:3:4:5:6:7"}, // A single zero group.
      {"00000000000100000000000000000001", "0:0:1::1"},       // Longer run wins.
      {"0abc0001000200030004000500060007", "abc:1:2:3:4:5:6:7"},
      {"ffffffffffffffffffffffffffffffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"fe800000000000000000000000000001", "fe80::1"},
      {"00000000000000000000ffffc0a80101", "::ffff:c0a8:101"},  // No dotted tail.
      {"00000000000000000000000001020304", "::102:304"},
      {"00010002000300040005000600070000", "1:2:3:4:5:6:7::"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.text, FromHex(c.hex).ToString()) << c.hex;
  }
}

TEST(IPAddressTest, AssignFromIPLiteral) {
  struct Case {
    const char* literal;
    const char* hex;  // nullptr: the literal must be refused.
  };
  const Case kCases[] = {
      // IPv4, lenient on purpose.
      {"1.2.3.4", "01020304"},
      {"0.0.0.0", "00000000"},
      {"255.255.255.255", "ffffffff"},
      {"1..2.3.4", "01020304"},
      {".1.2.3.4.", "01020304"},
      {"1. 2.3.4", "01020304"},
      {" 1.2.3.4\t", "01020304"},
      {"+1.2.3.4", "01020304"},
      {"-0.1.2.3", "00010203"},
      {"010.0.0.1", "0a000001"},
      {"256.1.1.1", nullptr},
      {"-1.2.3.4", nullptr},
      {"0x1.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"", nullptr},
      {"1.2.3.4 5", nullptr},
      {"a.b.c.d", nullptr},
      {"+-1.2.3.4", nullptr},
      {"99999999999.1.1.1", nullptr},
      {"localhost", nullptr},
      // IPv6.
      {"::", "00000000000000000000000000000000"},
      {"::1", "00000000000000000000000000000001"},
      {"1::", "00010000000000000000000000000000"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"1:2:3:4:5:6::7", "00010002000300040005000600000007"},
      {"FE80::1", "fe800000000000000000000000000001"},
      {"aBcD:0001:02::", "abcd0001000200000000000000000000"},
      {"::ffff:1.2.3.4", "00000000000000000000ffff01020304"},
      {"::1.2.3.4", "00000000000000000000000001020304"},
      {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
      {"::ffff:1..2.3.4", "00000000000000000000ffff01020304"},  // Tail is lenient.
      {"1:2:3:4:5:6:7::8", nullptr},   // The run would stand for no group.
      {"1:2:3:4:5:6:7:8:9", nullptr},  // Nine groups.
      {"1:2:3:4:5:6:7", nullptr},      // Seven groups without a run.
      {"::1:2:3:4:5:6:7:8", nullptr},
      {"1::2::3", nullptr},
      {":1::2", nullptr},
      {"1::2:", nullptr},
      {"1:2:3:4:5:6:7:", nullptr},
      {":", nullptr},
      {":::", nullptr},
      {"1:::2", nullptr},
      {"12345::1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"[::1]:443", nullptr},
      {"1.2.3.4:80", nullptr},
      {"::1.2.3.4.5", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"g::1", nullptr},
      {":: 1", nullptr},
      {"+1::", nullptr},
      {"1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4", nullptr},
  };
  const IPAddress sentinel = FromHex("09090909");
  for (const Case& c : kCases) {
    // A fresh copy for each row keeps one row's result from reaching the next.
    IPAddress address = sentinel;
    const bool ok = address.AssignFromIPLiteral(c.literal);
    if (c.hex) {
      EXPECT_TRUE(ok) << "'" << c.literal << "'";
      EXPECT_EQ(c.hex, ToHex(address)) << "'" << c.literal << "'";
    } else {
      EXPECT_FALSE(ok) << "'" << c.literal << "'";
      // A refused literal leaves the address as it was.
      EXPECT_EQ(sentinel, address) << "'" << c.literal << "'";
    }
  }
}

TEST(IPAddressTest, MappedLiteralPrintsInHex) {
  EXPECT_EQ("::ffff:102:304", Literal("::ffff:1.2.3.4").ToString());
}

TEST(IPAddressTest, RandomAddressesRoundTripThroughText) {
  // The fixed seed makes a failure repeat on the next run, since the standard defines this
  // generator's output exactly.
  std::mt19937 random(20240611);
  for (int i = 0; i < 4000; ++i) {
    // One address in four is IPv4: 1000 of the 4000, against 3000 IPv6.
    const bool v6 = i % 4 != 0;
    std::vector<uint8_t> bytes(v6 ? 16 : 4);
    // Each step covers one 16-bit IPv6 group. Both sizes are even, so g + 1 stays in bounds.
    for (size_t g = 0; g < bytes.size(); g += 2) {
      // Zero groups often, so that runs of every length and position appear.
      const bool zero = v6 && random() % 5 < 2;
      // Remainders 0 and 1 of 5 select a zero group, about 40 percent, or roughly three of the
      // eight. Both bytes must be zero together, or the group would not join a run.
      bytes[g] = zero ? 0 : static_cast<uint8_t>(random());
      bytes[g + 1] = zero ? 0 : static_cast<uint8_t>(random());
    }
    const IPAddress original(bytes.data(), bytes.size());
    IPAddress parsed;
    // Stops at the first mismatch instead of reporting up to 4000 of them.
    ASSERT_TRUE(parsed.AssignFromIPLiteral(original.ToString())) << original.ToString();
    ASSERT_EQ(original, parsed) << original.ToString();
  }
}

TEST(IPAddressTest, ShorterAddressesOrderFirstThenUnsignedBytes) {
  // In ascending order.
  const std::vector<IPAddress> kOrdered = {
      IPAddress(),
      FromHex("00000000"),
      FromHex("01020304"),
      FromHex("7fffffff"),
      FromHex("80000000"),  // Bytes compare unsigned.
      FromHex("ffffffff"),
      FromHex("00000000000000000000000000000000"),
      FromHex("00000000000000000000000000000001"),
      FromHex("00000000000000000000ffff00000000"),
      FromHex("7fff0000000000000000000000000000"),
      FromHex("80000000000000000000000000000000"),
      FromHex("ffffffffffffffffffffffffffffffff"),
  };
  // Compares each of the 66 pairs in both directions, so an ordering that holds for neighbours but
  // breaks further apart is caught. ffffffff standing before the all-zero IPv6 address shows that
  // length outranks the bytes.
  for (size_t i = 0; i < kOrdered.size(); ++i) {
    EXPECT_FALSE(kOrdered[i] < kOrdered[i]) << i;
    EXPECT_TRUE(kOrdered[i] == kOrdered[i]) << i;
    for (size_t j = i + 1; j < kOrdered.size(); ++j) {
      EXPECT_TRUE(kOrdered[i] < kOrdered[j]) << i << " < " << j;
      EXPECT_FALSE(kOrdered[j] < kOrdered[i]) << j << " < " << i;
      EXPECT_TRUE(kOrdered[i] != kOrdered[j]) << i << " != " << j;
    }
  }
}

TEST(IPAddressTest, FamiliesAndPredicates) {
  struct Case {
    const char* hex;
    bool v4;
    bool v6;
    bool mapped;
    AddressFamily family;
    int socket_family;
  };
  // The last three rows each spoil the mapped prefix in one place: byte 11 is fe, byte 1 is 01,
  // byte 9 is ff. A test that looked at just the ffff marker, or skipped some of the leading
  // zeros, would accept one of them.
  const Case kCases[] = {
      {"", false, false, false, ADDRESS_FAMILY_UNSPECIFIED, AF_UNSPEC},
      {"0102030405", false, false, false, ADDRESS_FAMILY_UNSPECIFIED, AF_UNSPEC},
      {"01020304", true, false, false, ADDRESS_FAMILY_IPV4, AF_INET},
      {"00000000000000000000000000000001", false, true, false, ADDRESS_FAMILY_IPV6,
       AF_INET6},
      {"00000000000000000000ffff01020304", false, true, true, ADDRESS_FAMILY_IPV6,
       AF_INET6},
      {"00000000000000000000fffe01020304", false, true, false, ADDRESS_FAMILY_IPV6,
       AF_INET6},
      {"00010000000000000000ffff01020304", false, true, false, ADDRESS_FAMILY_IPV6,
       AF_INET6},
      {"000000000000000000ffffff01020304", false, true, false, ADDRESS_FAMILY_IPV6,
       AF_INET6},
  };
  for (const Case& c : kCases) {
    const IPAddress address = FromHex(c.hex);
    EXPECT_EQ(c.v4, address.IsIPv4()) << c.hex;
    EXPECT_EQ(c.v6, address.IsIPv6()) << c.hex;
    EXPECT_EQ(c.mapped, address.IsIPv4MappedIPv6()) << c.hex;
    EXPECT_EQ(c.family, GetAddressFamily(address)) << c.hex;
    EXPECT_EQ(c.socket_family, ToSocketAddressFamily(GetAddressFamily(address))) << c.hex;
  }
  // 3 has no enumerator but still lies in the range this enum can hold (0 to 3, as its largest
  // value 2 needs two bits), so the cast is well defined. A larger number would not be.
  EXPECT_EQ(AF_UNSPEC, ToSocketAddressFamily(static_cast<AddressFamily>(3)));

  EXPECT_EQ("0.0.0.0", IPAddress::IPv4AllZeros().ToString());
  EXPECT_EQ("::", IPAddress::IPv6AllZeros().ToString());
  EXPECT_EQ(FromHex("01020304"),
            ConvertIPv4MappedIPv6ToIPv4(FromHex("00000000000000000000ffff01020304")));
}

TEST(IPEndpointTest, ToString) {
  struct Case {
    const char* hex;
    uint16_t port;
    const char* text;
  };
  // Brackets keep the port's colon apart from those of an IPv6 address. Port 0 is printed like any
  // other, and an address of unusable length gives "" even when a port is set.
  const Case kCases[] = {
      {"00000000000000000000000000000001", 443, "[::1]:443"},
      {"0a000001", 80, "10.0.0.1:80"},
      {"", 80, ""},
      {"0102030405", 80, ""},
      {"00000000000000000000ffff01020304", 0, "[::ffff:102:304]:0"},
      {"00000000", 65535, "0.0.0.0:65535"},
  };
  for (const Case& c : kCases) {
    const IPEndpoint endpoint(FromHex(c.hex), c.port);
    EXPECT_EQ(c.text, endpoint.ToString()) << c.hex;
  }
  EXPECT_EQ("", IPEndpoint().ToString());
  EXPECT_EQ(0, IPEndpoint().port());
}

TEST(IPEndpointTest, ToSockAddrAndBackForBothFamilies) {
  {
    const IPEndpoint endpoint(Literal("192.168.1.20"), 8080);
    SockaddrStorage storage;
    // Filling with 0xAA exposes a field that the conversion fails to write. Over zeroed memory a
    // forgotten sin_zero or scope id would look correct.
    memset(&storage.addr_storage, 0xAA, sizeof(storage.addr_storage));
    // addr_len works both ways: it goes in as the room available and comes back as the size of the
    // record written.
    ASSERT_TRUE(endpoint.ToSockAddr(storage.addr, &storage.addr_len));
    ASSERT_EQ(sizeof(sockaddr_in), storage.addr_len);
    sockaddr_in record;
    // Copying into a typed record reads the fields without casting the generic pointer.
    memcpy(&record, storage.addr, sizeof(record));
    EXPECT_EQ(AF_INET, record.sin_family);
    // The endpoint keeps its port in host order and the record in network order: 8080 is 0x1F90,
    // stored as the bytes 1F 90. The address bytes are in network order already and are compared
    // unswapped.
    EXPECT_EQ(htons(8080), record.sin_port);
    EXPECT_EQ(0, memcmp(&record.sin_addr, endpoint.address().bytes().data(), 4));
    const char kZero[sizeof(record.sin_zero)] = {};
    EXPECT_EQ(0, memcmp(record.sin_zero, kZero, sizeof(kZero)));
    EXPECT_EQ(ADDRESS_FAMILY_IPV4, endpoint.GetFamily());

    IPEndpoint back;
    ASSERT_TRUE(back.FromSockAddr(storage.addr, storage.addr_len));
    EXPECT_EQ(endpoint.address(), back.address());
    EXPECT_EQ(8080, back.port());
  }
  {
    const IPEndpoint endpoint(Literal("fe80::1:2"), 443);
    SockaddrStorage storage;
    memset(&storage.addr_storage, 0xAA, sizeof(storage.addr_storage));
    ASSERT_TRUE(endpoint.ToSockAddr(storage.addr, &storage.addr_len));
    ASSERT_EQ(sizeof(sockaddr_in6), storage.addr_len);
    sockaddr_in6 record;
    memcpy(&record, storage.addr, sizeof(record));
    EXPECT_EQ(AF_INET6, record.sin6_family);
    EXPECT_EQ(htons(443), record.sin6_port);
    EXPECT_EQ(0u, record.sin6_flowinfo);
    // IPAddress has no place for a zone, so even a link-local address such as this one yields
    // scope id 0.
    EXPECT_EQ(0u, record.sin6_scope_id);
    EXPECT_EQ(0, memcmp(&record.sin6_addr, endpoint.address().bytes().data(), 16));
    EXPECT_EQ(ADDRESS_FAMILY_IPV6, endpoint.GetFamily());

    IPEndpoint back;
    ASSERT_TRUE(back.FromSockAddr(storage.addr, storage.addr_len));
    EXPECT_EQ(endpoint.address(), back.address());
    EXPECT_EQ(443, back.port());
  }
}

TEST(IPEndpointTest, ToSockAddrRefusesWithoutWriting) {
  struct Case {
    const char* hex;
    socklen_t space;
  };
  // Lengths 27 and 15 fall one byte short of their records. 16 would suffice for IPv4, so the
  // first row shows that the limit follows the family. The 128-byte rows have ample room and are
  // refused for the address itself.
  const Case kCases[] = {
      {"00000000000000000000000000000001", 16},  // IPv6 needs 28.
      {"00000000000000000000000000000001", 27},
      {"01020304", 15},  // IPv4 needs 16.
      {"", 128},
      {"0102030405", 128},
  };
  for (const Case& c : kCases) {
    const IPEndpoint endpoint(FromHex(c.hex), 80);
    // The buffer has its full 128 bytes whatever length the row claims, so a write past the
    // claimed length lands in owned memory and is found by the scan below.
    unsigned char space[128];
    memset(space, 0xAA, sizeof(space));
    socklen_t length = c.space;
    EXPECT_FALSE(endpoint.ToSockAddr(reinterpret_cast<sockaddr*>(space), &length)) << c.hex;
    EXPECT_EQ(c.space, length) << c.hex;
    for (unsigned char byte : space) ASSERT_EQ(0xAA, byte) << c.hex;
  }
}

TEST(IPEndpointTest, FromSockAddrRefusesWithoutChanging) {
  sockaddr_in v4 = {};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(80);
  sockaddr_in6 v6 = {};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  sockaddr_un local = {};
  local.sun_family = AF_UNIX;

  struct Case {
    const void* record;
    socklen_t length;
  };
  // The third row offers an IPv6 record with a length that would satisfy IPv4. The AF_UNIX record
  // is long enough for either family, so its family has to be what refuses it.
  const Case kCases[] = {
      {&v4, sizeof(v4) - 1},
      {&v6, sizeof(v6) - 1},
      {&v6, sizeof(sockaddr_in)},
      {&local, sizeof(local)},
      {&v4, 0},
  };
  // Differs from both records in address and port, so a partial read would be noticed.
  const IPEndpoint original(Literal("10.1.2.3"), 99);
  for (const Case& c : kCases) {
    IPEndpoint endpoint = original;
    EXPECT_FALSE(endpoint.FromSockAddr(static_cast<const sockaddr*>(c.record), c.length))
        << c.length;
    EXPECT_EQ(original.address(), endpoint.address());
    EXPECT_EQ(original.port(), endpoint.port());
  }
}

TEST(SockaddrStorageTest, CopiesPointAtTheirOwnStorage) {
  SockaddrStorage original;
  EXPECT_EQ(sizeof(sockaddr_storage), original.addr_len);
  EXPECT_EQ(reinterpret_cast<sockaddr*>(&original.addr_storage), original.addr);

  const IPEndpoint endpoint(Literal("::1"), 443);
  // Shrinks addr_len from the whole storage to the 28 bytes of an IPv6 record, so the length
  // checks below can tell a copied length from a default one.
  ASSERT_TRUE(endpoint.ToSockAddr(original.addr, &original.addr_len));

  // A memberwise copy would take over the pointer and leave copy.addr aimed at the original's
  // storage.
  SockaddrStorage copy(original);
  EXPECT_EQ(reinterpret_cast<sockaddr*>(&copy.addr_storage), copy.addr);
  EXPECT_NE(original.addr, copy.addr);
  EXPECT_EQ(original.addr_len, copy.addr_len);
  EXPECT_EQ(0, memcmp(original.addr, copy.addr, original.addr_len));

  SockaddrStorage assigned;
  // addr is a const pointer, so assignment has to carry over the bytes and length while the target
  // keeps pointing at itself.
  assigned = original;
  EXPECT_EQ(reinterpret_cast<sockaddr*>(&assigned.addr_storage), assigned.addr);
  EXPECT_EQ(original.addr_len, assigned.addr_len);

  // The copies are independent of the original.
  memset(&original.addr_storage, 0, sizeof(original.addr_storage));
  // The original is wiped by now, so a copy that still shared its storage would read family 0 and
  // be refused.
  IPEndpoint from_copy;
  ASSERT_TRUE(from_copy.FromSockAddr(copy.addr, copy.addr_len));
  EXPECT_EQ("[::1]:443", from_copy.ToString());
  IPEndpoint from_assigned;
  ASSERT_TRUE(from_assigned.FromSockAddr(assigned.addr, assigned.addr_len));
  EXPECT_EQ("[::1]:443", from_assigned.ToString());
}

addrinfo StreamHints(int family) {
  // getaddrinfo requires the hint fields that are not set here to be zero or null.
  addrinfo hints = {};
  hints.ai_family = family;
  // Naming one socket type avoids repeated entries for the same address, one per type.
  hints.ai_socktype = SOCK_STREAM;
  // The service is taken strictly as a number, with no lookup of service names.
  hints.ai_flags = AI_NUMERICSERV;
  return hints;
}

TEST(ResolveHostTest, ResolvesLiteralsAndLocalhost) {
  struct Case {
    const char* host;
    int family;
    std::vector<std::string> allowed;  // Every result must be one of these.
  };
  // localhost may map to either loopback address or both, depending on the machine, so the rows
  // list what is permitted, not an exact result. With AF_INET the IPv6 one is no longer
  // acceptable.
  const Case kCases[] = {
      {"127.0.0.1", AF_UNSPEC, {"127.0.0.1:443"}},
      {"::1", AF_UNSPEC, {"[::1]:443"}},
      {"localhost", AF_UNSPEC, {"127.0.0.1:443", "[::1]:443"}},
      {"localhost", AF_INET, {"127.0.0.1:443"}},
  };
  for (const Case& c : kCases) {
    // A leftover default endpoint prints as "", which no row allows, so failing to empty the list
    // is detected.
    std::vector<IPEndpoint> endpoints(3);  // Emptied first.
    ASSERT_TRUE(ResolveHost(c.host, 443, StreamHints(c.family), &endpoints)) << c.host;
    // Success may come with an empty list, and the loop below would then pass without checking
    // anything.
    ASSERT_FALSE(endpoints.empty()) << c.host;
    for (const IPEndpoint& endpoint : endpoints) {
      EXPECT_NE(c.allowed.end(),
                std::find(c.allowed.begin(), c.allowed.end(), endpoint.ToString()))
          << c.host << " gave " << endpoint.ToString();
    }
  }
}

TEST(ResolveHostTest, FailureLogsOneLineAndEmptiesTheList) {
  addrinfo hints = StreamHints(AF_UNSPEC);
  hints.ai_flags |= AI_NUMERICHOST;  // A name is then refused without any lookup.
  // Two old entries must disappear even though the call fails.
  std::vector<IPEndpoint> endpoints(2);
  // Has to exist before the call so that its log line is captured.
  base::test::ScopedLogCapture capture;
  EXPECT_FALSE(ResolveHost("speech.example.invalid", 8443, hints, &endpoints));
  EXPECT_TRUE(endpoints.empty());
  const std::vector<std::string> errors = capture.MessagesAt(base::LOG_ERROR);
  // Counting the messages of all levels as well as the errors shows that the single line logged is
  // the error. Both counts are asserted before errors[0] is read.
  ASSERT_EQ(1u, capture.messages().size());
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(0u,
            errors[0].find("Failed to resolve host=speech.example.invalid port=8443 rv="))
      << errors[0];
  // Requires some text after "rv=" without fixing it, as resolver error codes differ between
  // systems.
  EXPECT_GT(errors[0].size(), strlen("Failed to resolve host=speech.example.invalid "
                                     "port=8443 rv="));
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
