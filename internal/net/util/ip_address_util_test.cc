/*
 * Checks the mask arithmetic with a plain table, and the source address look-up against routes
 * built in a private network namespace. The look-up tests skip when that namespace could not be
 * entered, and remove the test links first so that none inherits the links of an earlier one.
 * Cases in which a socket family must fail run in a forked child, because a seccomp filter cannot
 * be taken off a process again.
 */
#include "internal/net/util/ip_address_util.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "internal/net/testing/network_namespace.h"

namespace vocari_client {
namespace net {
namespace {

// Entered before main, while the process has one thread: nothing these tests do
// to routes or addresses can reach the machine's own network.
const std::string* const g_netns_error = new std::string(test::EnterPrivateNetworkNamespace());

IPAddress Literal(const char* text) {
  IPAddress address;
  CHECK(address.AssignFromIPLiteral(text));
  return address;
}

// Covers whole bytes (8, 32, 64), partial bytes (1, 20, 127), no bits at all, and lengths beyond
// the address width (33 and 200), which must stop at the last byte.
TEST(GetNetmaskForAddressTest, PrefixLengths) {
  const struct Case {
    const char* address;
    int prefix_length;
    const char* netmask;
  } cases[] = {
      {"10.1.2.3", 20, "255.255.240.0"},
      {"10.1.2.3", 0, "0.0.0.0"},
      {"10.1.2.3", 32, "255.255.255.255"},
      {"10.1.2.3", 33, "255.255.255.255"},
      {"10.1.2.3", 8, "255.0.0.0"},
      {"10.1.2.3", 1, "128.0.0.0"},
      {"2001:db8::2", 64, "ffff:ffff:ffff:ffff::"},
      {"2001:db8::2", 127, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"2001:db8::2", 200, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.prefix_length));
    AddressMap map;
    AddressInfo info;
    info.prefix_length = c.prefix_length;
    map[Literal(c.address)] = info;
    EXPECT_EQ(GetNetmaskForAddress(Literal(c.address), map).ToString(), c.netmask);
  }
}

TEST(GetNetmaskForAddressTest, MissingAddressGivesEmptyAndLogs) {
  base::test::ScopedLogCapture log;
  AddressMap map;
  // The map is not empty, so the look-up fails on the address itself. The second query shows that
  // an empty address is a plain miss too, which makes two log lines in all.
  map[Literal("10.0.0.1")] = AddressInfo();
  EXPECT_TRUE(GetNetmaskForAddress(Literal("10.0.0.2"), map).empty());
  EXPECT_TRUE(GetNetmaskForAddress(IPAddress(), map).empty());
  EXPECT_EQ(log.CountContaining("Failed to get netmask"), 2);
}

TEST(GetLocalIPAddressTest, ProbeTargetsParse) {
  EXPECT_TRUE(Literal(kLocalAddressProbeIPv4).IsIPv4());
  EXPECT_TRUE(Literal(kLocalAddressProbeIPv6).IsIPv6());
}

class GetLocalIPAddressNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns_error->empty()) GTEST_SKIP() << *g_netns_error;
    test::RemoveTestLinks();
  }
};

TEST_F(GetLocalIPAddressNamespaceTest, NoRouteGivesEmpty) {
  // With only loopback up, the IPv4 socket opens but nothing leads to the probe target, so the
  // failure must come from the connect step, as the log line confirms.
  ASSERT_TRUE(test::RunIp({"link", "set", "lo", "up"}));
  base::test::ScopedLogCapture log;
  EXPECT_TRUE(GetLocalIPAddress().empty());
  EXPECT_TRUE(log.Contains("Failed to connect UDP socket"));
}

TEST_F(GetLocalIPAddressNamespaceTest, SourceOfTheIPv4DefaultRoute) {
  ASSERT_TRUE(test::SetUpVethWithDefaultRoutes());
  ASSERT_TRUE(test::RunIp({"addr", "add", "10.1.2.3/20", "dev", "vt0"}));
  // The nodad option skips duplicate address detection, so the address is usable at once. Having
  // it here shows that IPv4 wins when both families work.
  ASSERT_TRUE(test::RunIp({"-6", "addr", "add", "2001:db8::2/64", "dev", "vt0", "nodad"}));
  EXPECT_EQ(GetLocalIPAddress().ToString(), "10.1.2.3");
}

TEST_F(GetLocalIPAddressNamespaceTest, IPv6WhenNoIPv4SocketOpens) {
  const std::string no_filter = test::SeccompFilterUnavailableReason();
  if (!no_filter.empty()) GTEST_SKIP() << no_filter;
  ASSERT_TRUE(test::SetUpVethWithDefaultRoutes());
  ASSERT_TRUE(test::RunIp({"addr", "add", "10.1.2.3/20", "dev", "vt0"}));
  ASSERT_TRUE(test::RunIp({"-6", "addr", "add", "2001:db8::2/64", "dev", "vt0", "nodad"}));
  // The child shares this namespace, so it is forked, not re-executed.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The parent sees only the exit code and stderr of the child, so the child prints the address
  // for the pattern to match. Exit code 2 tells a filter that could not be installed from a wrong
  // address.
  EXPECT_EXIT(
      {
        const std::string error = test::DenySocketFamily(AF_INET);
        if (!error.empty()) {
          fprintf(stderr, "filter: %s\n", error.c_str());
          _exit(2);
        }
        fprintf(stderr, "local address %s\n", GetLocalIPAddress().ToString().c_str());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "local address 2001:db8::2\n");
}

TEST_F(GetLocalIPAddressNamespaceTest, NoSocketAtAllGivesEmpty) {
  const std::string no_filter = test::SeccompFilterUnavailableReason();
  if (!no_filter.empty()) GTEST_SKIP() << no_filter;
  GTEST_FLAG_SET(death_test_style, "fast");
  // The error line must come before the result. The group in the pattern also matches newlines, so
  // other output may stand between the two.
  EXPECT_EXIT(
      {
        if (!test::DenySocketFamily(AF_INET).empty() ||
            !test::DenySocketFamily(AF_INET6).empty()) {
          _exit(2);
        }
        fprintf(stderr, "empty %d\n", GetLocalIPAddress().empty() ? 1 : 0);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "Failed to open UDP socket(.|\n)*empty 1");
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
