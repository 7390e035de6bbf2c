/*
 * Sends and receives real datagrams over loopback to check byte counts, late completion through
 * the message loop, option values read back from the descriptor, and the state after Close. The
 * parameter is a bool, true for IPv6, which Loopback and Family turn into an address and a family.
 * Binding asks for port 0 and GetLocalAddress tells the port chosen, so tests need no fixed ports.
 * A receive that returns ERR_IO_PENDING finishes only when the test turns the loop.
 */
#include "internal/net/socket/udp_socket_posix.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "internal/net/base/io_buffer.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/testing/network_namespace.h"

namespace vocari_client {
namespace net {
namespace {

// Bounds the wait for a pending receive. The result of RunUntil is asserted, so a datagram that
// never arrives fails the test instead of hanging it.
constexpr base::TimeDelta kIoTimeout = base::Seconds(10);

IPAddress Loopback(bool ipv6) {
  IPAddress address;
  EXPECT_TRUE(address.AssignFromIPLiteral(ipv6 ? "::1" : "127.0.0.1"));
  return address;
}

AddressFamily Family(bool ipv6) { return ipv6 ? ADDRESS_FAMILY_IPV6 : ADDRESS_FAMILY_IPV4; }

// Whether this machine has a loopback address of the family.
bool HasLoopback(bool ipv6) {
  UDPSocketPosix socket;
  // Opening alone is not enough: a system may create IPv6 sockets and still have no ::1 to bind.
  // The probe socket closes on return.
  return socket.Open(Family(ipv6)) == OK && socket.Bind(IPEndpoint(Loopback(ipv6), 0)) == OK;
}

class UDPSocketPosixTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!HasLoopback(GetParam())) GTEST_SKIP() << "no loopback address of this family here";
  }
  bool ipv6() const { return GetParam(); }

  // As a fixture member it exists before the probe in SetUp and outlives the sockets local to a
  // test body.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};
};

INSTANTIATE_TEST_SUITE_P(Families, UDPSocketPosixTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("IPv6") : std::string("IPv4");
                         });

TEST_P(UDPSocketPosixTest, BindSendAndReceive) {
  UDPSocketPosix receiver;
  ASSERT_EQ(receiver.Open(Family(ipv6())), OK);
  IPEndpoint local;
  EXPECT_EQ(receiver.GetLocalAddress(&local), ERR_SOCKET_NOT_CONNECTED);
  ASSERT_EQ(receiver.Bind(IPEndpoint(Loopback(ipv6()), 0)), OK);
  ASSERT_EQ(receiver.GetLocalAddress(&local), OK);
  EXPECT_EQ(local.address(), Loopback(ipv6()));
  EXPECT_NE(local.port(), 0);

  // Nothing waiting: the receive completes later, through the loop.
  auto read_buf = base::MakeRefCounted<IOBuffer>(64);
  // The socket keeps this raw pointer while the receive is pending, and the callback writes
  // through &received, so both must stay in scope until the loop has delivered the result.
  IPEndpoint sender_seen;
  std::optional<int> received;
  ASSERT_EQ(receiver.RecvFrom(read_buf.get(), 64, &sender_seen,
                              base::BindOnce([](std::optional<int>* out, int rv) { *out = rv; },
                                             &received)),
            ERR_IO_PENDING);

  UDPSocketPosix sender;
  ASSERT_EQ(sender.Open(Family(ipv6())), OK);
  // Bound explicitly so that its address is known before sending and can be compared with the one
  // the receiver reports.
  ASSERT_EQ(sender.Bind(IPEndpoint(Loopback(ipv6()), 0)), OK);
  IPEndpoint sender_address;
  ASSERT_EQ(sender.GetLocalAddress(&sender_address), OK);
  auto write_buf = base::MakeRefCounted<IOBuffer>(5);
  memcpy(write_buf->data(), "hello", 5);
  // The send is expected to finish at once, so its callback has nothing to do. The receiver's
  // callback waits until RunUntil turns the loop.
  EXPECT_EQ(sender.SendTo(write_buf.get(), 5, &local, base::BindOnce([](int) {})), 5);

  ASSERT_TRUE(base::test::RunUntil([&] { return received.has_value(); }, kIoTimeout));
  EXPECT_EQ(*received, 5);
  EXPECT_EQ(std::string(read_buf->data(), 5), "hello");
  EXPECT_EQ(sender_seen.ToString(), sender_address.ToString());

  // A connected socket sends without a destination; a long datagram is cut.
  ASSERT_EQ(sender.Connect(local), OK);
  auto long_buf = base::MakeRefCounted<IOBuffer>(100);
  memset(long_buf->data(), 'y', 100);
  EXPECT_EQ(sender.SendTo(long_buf.get(), 100, nullptr, base::BindOnce([](int) {})), 100);
  auto small = base::MakeRefCounted<IOBuffer>(10);
  // Without the reset, the 5 from the first receive would satisfy the wait below before the second
  // one completed.
  received.reset();
  int rv = receiver.RecvFrom(small.get(), 10, nullptr,
                             base::BindOnce([](std::optional<int>* out, int r) { *out = r; },
                                            &received));
  // The datagram may already be queued, in which case the count is returned directly and the
  // callback is not used. Both ways end in rv: 10 of the 100 bytes sent.
  if (rv == ERR_IO_PENDING) {
    ASSERT_TRUE(base::test::RunUntil([&] { return received.has_value(); }, kIoTimeout));
    rv = *received;
  }
  EXPECT_EQ(rv, 10);
}

TEST_P(UDPSocketPosixTest, DiffServCodePointSetsTrafficClass) {
  // The code point fills the upper six bits of the traffic-class byte, so 48 gives 48 * 4 = 192
  // and 63 gives 252. With -1 a fresh socket keeps its 0.
  const struct Case {
    int dscp;
    int expected;  // Read back as IP_TOS, and as IPV6_TCLASS on an IPv6 socket.
  } cases[] = {{48, 192}, {-1, 0}, {0, 0}, {63, 252}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dscp);
    UDPSocketPosix socket;
    ASSERT_EQ(socket.Open(Family(ipv6())), OK);
    EXPECT_EQ(socket.SetDiffServCodePoint(c.dscp), OK);
    int value = -1;
    socklen_t len = sizeof(value);
    // Checked on IPv6 sockets too, since those can also carry IPv4 traffic to mapped addresses,
    // which is marked through IP_TOS.
    ASSERT_EQ(getsockopt(socket.socket_fd(), IPPROTO_IP, IP_TOS, &value, &len), 0);
    EXPECT_EQ(value, c.expected);
    if (ipv6()) {
      // Reset so that the value read for IP_TOS cannot pass for this one; no case expects -1.
      value = -1;
      len = sizeof(value);
      ASSERT_EQ(getsockopt(socket.socket_fd(), IPPROTO_IPV6, IPV6_TCLASS, &value, &len), 0);
      EXPECT_EQ(value, c.expected);
    }
  }
}

TEST_P(UDPSocketPosixTest, SocketIsCloseOnExecAndCloseResets) {
  // Taken before Open so that the new descriptor counts as new, while those of the task
  // environment do not.
  const std::set<int> before = test::OpenDescriptors();
  UDPSocketPosix socket;
  ASSERT_EQ(socket.Open(Family(ipv6())), OK);
  EXPECT_TRUE(test::NewDescriptorsWithoutCloseOnExec(before).empty());
  // Close-on-exec is a descriptor flag (F_GETFD) and non-blocking a file status flag (F_GETFL),
  // hence two queries.
  const int flags = fcntl(socket.socket_fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(socket.socket_fd(), F_GETFL) & O_NONBLOCK);

  ASSERT_EQ(socket.Bind(IPEndpoint(Loopback(ipv6()), 0)), OK);
  // Bind alone sets this; no Connect is needed.
  EXPECT_TRUE(socket.is_connected());
  socket.Close();
  EXPECT_EQ(socket.socket_fd(), -1);
  EXPECT_FALSE(socket.is_connected());
  IPEndpoint local;
  // Close has to drop the cached address as well, or the old one would still be returned here.
  EXPECT_EQ(socket.GetLocalAddress(&local), ERR_SOCKET_NOT_CONNECTED);
}

TEST_P(UDPSocketPosixTest, CloseWithPendingReceiveRunsNothing) {
  UDPSocketPosix socket;
  ASSERT_EQ(socket.Open(Family(ipv6())), OK);
  ASSERT_EQ(socket.Bind(IPEndpoint(Loopback(ipv6()), 0)), OK);
  auto buf = base::MakeRefCounted<IOBuffer>(16);
  bool ran = false;
  // Nothing is sent to this port, so the receive has to stay pending.
  ASSERT_EQ(socket.RecvFrom(buf.get(), 16, nullptr,
                            base::BindOnce([](bool* r, int) { *r = true; }, &ran)),
            ERR_IO_PENDING);
  socket.Close();
  // Gives a wrongly posted callback the chance to run; without it the next check would prove
  // little.
  env_.RunUntilIdle();
  EXPECT_FALSE(ran);
  // Only the test's own reference is left, so Close released the one held for the receive.
  EXPECT_TRUE(buf->HasOneRef());
}

TEST(UDPSocketPosixErrorTest, UnconvertibleEndpointsAreInvalid) {
  base::test::TaskEnvironment env{base::test::TaskEnvironment::MainThreadType::IO};
  UDPSocketPosix socket;
  // Opened first, so the errors below come from the address conversion and not from a missing
  // descriptor.
  ASSERT_EQ(socket.Open(ADDRESS_FAMILY_IPV4), OK);
  EXPECT_EQ(socket.Bind(IPEndpoint()), ERR_ADDRESS_INVALID);
  EXPECT_EQ(socket.Connect(IPEndpoint()), ERR_ADDRESS_INVALID);
  EXPECT_FALSE(socket.is_connected());
  auto buf = base::MakeRefCounted<IOBuffer>(1);
  const IPEndpoint nowhere;
  // A pointer to an empty endpoint is not the same as null, which would mean the connected
  // destination.
  EXPECT_EQ(socket.SendTo(buf.get(), 1, &nowhere, base::BindOnce([](int) {})),
            ERR_ADDRESS_INVALID);
}

using UDPSocketPosixDeathTest = UDPSocketPosixTest;
// IPv4 alone is enough, as the check on a second receive does not depend on the family. The
// DeathTest suffix makes googletest run the suite ahead of the others.
INSTANTIATE_TEST_SUITE_P(Families, UDPSocketPosixDeathTest, ::testing::Values(false));

TEST_P(UDPSocketPosixDeathTest, SecondPendingReceiveIsFatal) {
  // This style runs the test binary anew for the child instead of only forking, which matters once
  // the task environment may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first receive stays pending and the second hits the CHECK. A failed Open or Bind would
  // also end the child, but with a message the pattern does not match.
  EXPECT_DEATH(
      {
        UDPSocketPosix socket;
        CHECK_EQ(socket.Open(ADDRESS_FAMILY_IPV4), OK);
        CHECK_EQ(socket.Bind(IPEndpoint(Loopback(false), 0)), OK);
        auto buf = base::MakeRefCounted<IOBuffer>(16);
        socket.RecvFrom(buf.get(), 16, nullptr, base::BindOnce([](int) {}));
        socket.RecvFrom(buf.get(), 16, nullptr, base::BindOnce([](int) {}));
      },
      "read_callback_.is_null\\(\\)");
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
