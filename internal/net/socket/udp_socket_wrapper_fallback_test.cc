// The IPv6-to-IPv4 fallback of UdpSocketWrapper::Bind, on a system made to look
// as if it had no IPv6: each case runs in a child process whose seccomp filter
// fails socket(AF_INET6, ...) with EAFNOSUPPORT. The binary runs in a private
// network namespace, so even the unspecified address binds nothing reachable.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "internal/net/base/io_buffer.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/socket/udp_socket_wrapper.h"
#include "internal/net/testing/network_namespace.h"

namespace vocari_client {
namespace net {
namespace {

// Entered before main, while the process has one thread.
const std::string* const g_netns_error = new std::string(test::EnterPrivateNetworkNamespace());

IPAddress Literal(const char* text) {
  IPAddress address;
  CHECK(address.AssignFromIPLiteral(text));
  return address;
}

class UdpFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns_error->empty()) GTEST_SKIP() << *g_netns_error;
    // The child must share this namespace, so it is forked, not re-executed.
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_TRUE(test::RunIp({"link", "set", "lo", "up"}));
  }
};

// In the child: binds |requested| with IPv6 refused and prints the bound address
// to stderr, then exits 0 when Bind returned |expect_bound|.
void BindWithoutIPv6(const IPEndpoint& requested, bool expect_bound) {
  const std::string error = test::DenySocketFamily(AF_INET6);
  if (!error.empty()) {
    fprintf(stderr, "filter: %s\n", error.c_str());
    _exit(2);
  }
  UdpSocketWrapper wrapper(base::MakeRefCounted<IOBufferPool>(16));
  const bool bound = wrapper.Bind(requested);
  IPEndpoint local;
  if (bound && wrapper.GetLocalAddress(&local) == OK) {
    fprintf(stderr, "bound to %s\n", local.ToString().c_str());
  }
  _exit(bound == expect_bound ? 0 : 1);
}

TEST_F(UdpFallbackTest, UnspecifiedAddressFallsBackToIPv4) {
  const std::string no_filter = test::SeccompFilterUnavailableReason();
  if (!no_filter.empty()) GTEST_SKIP() << no_filter;
  EXPECT_EXIT(BindWithoutIPv6(IPEndpoint(IPAddress::IPv6AllZeros(), 45123), true),
              ::testing::ExitedWithCode(0),
              "IPv6 is not supported on this device. Falling back to IPv4.(.|\n)*"
              "bound to 0.0.0.0:45123");
}

TEST_F(UdpFallbackTest, MappedAddressFallsBackToEmbeddedIPv4) {
  const std::string no_filter = test::SeccompFilterUnavailableReason();
  if (!no_filter.empty()) GTEST_SKIP() << no_filter;
  EXPECT_EXIT(BindWithoutIPv6(IPEndpoint(Literal("::ffff:127.0.0.1"), 45124), true),
              ::testing::ExitedWithCode(0),
              "IPv6 is not supported on this device. Falling back to IPv4.(.|\n)*"
              "bound to 127.0.0.1:45124");
}

TEST_F(UdpFallbackTest, OtherIPv6AddressFails) {
  const std::string no_filter = test::SeccompFilterUnavailableReason();
  if (!no_filter.empty()) GTEST_SKIP() << no_filter;
  EXPECT_EXIT(BindWithoutIPv6(IPEndpoint(Literal("fe80::1"), 45125), false),
              ::testing::ExitedWithCode(0),
              "Failed to open UDP socket: ERR_ADDRESS_UNREACHABLE");
}

TEST_F(UdpFallbackTest, WithIPv6NothingFallsBack) {
  // Without the filter the IPv6 socket opens; a mapped address binds as IPv6.
  UdpSocketWrapper wrapper(base::MakeRefCounted<IOBufferPool>(16));
  ASSERT_TRUE(wrapper.Bind(IPEndpoint(IPAddress::IPv6AllZeros(), 0)));
  IPEndpoint local;
  ASSERT_EQ(wrapper.GetLocalAddress(&local), OK);
  EXPECT_TRUE(local.address().IsIPv6());
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
