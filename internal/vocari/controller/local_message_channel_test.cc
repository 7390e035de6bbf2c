// Local messages: their bytes, peer addressing, and the channel over real UDP inside a
// private network namespace (peers listen on the fixed port 10003).
#include "internal/vocari/controller/local_message_channel.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/net/socket/udp_socket_wrapper.h"
#include "internal/net/testing/network_namespace.h"
#include "internal/vocari/controller/local_message.pb.h"

namespace vocari_client {
namespace {

// Runs during static initialization, before any test starts a thread: a Linux network namespace
// belongs to a thread and is inherited by the threads it creates later. The string is empty on
// success and otherwise holds the error that SetUp reports when it skips. It is never freed, so it
// stays valid until the process ends.
const std::string* const g_netns_error =
    new std::string(net::test::EnterPrivateNetworkNamespace());

// A literal that does not parse is a mistake in the test and stops the process, rather than
// passing an empty address on.
net::IPAddress Ip(const char* literal) {
  net::IPAddress address;
  CHECK(address.AssignFromIPLiteral(literal));
  return address;
}

TEST(LocalMessageTest, WireBytesAndUnknownFields) {
  GenericLocalMessage duck;
  duck.mutable_duck()->set_uuid("ab");
  // The outer tag 0x12 is field 2 with a length of 4, the inner tag 0x0A is field 1 with a length
  // of 2. The literal is split before "ab" because a and b are hex digits and would otherwise be
  // read as part of the \x02 escape.
  EXPECT_EQ(duck.SerializeAsString(), std::string("\x12\x04\x0a\x02" "ab", 6));
  GenericLocalMessage start;
  start.mutable_start_of_synchronous_playback()->set_start_time(1);
  // The start time takes eight bytes, lowest first. The explicit length of 11 is needed because
  // the literal contains zero bytes, at which a plain C string would end.
  EXPECT_EQ(start.SerializeAsString(),
            std::string("\x0a\x09\x11\x01\x00\x00\x00\x00\x00\x00\x00", 11));
  // The added bytes are field 9 with the varint 7. They must survive parsing and serializing, so a
  // message from a peer with more fields is not stripped.
  const std::string with_unknown = duck.SerializeAsString() + std::string("\x48\x07", 2);
  GenericLocalMessage parsed;
  ASSERT_TRUE(parsed.ParseFromString(with_unknown));
  EXPECT_EQ(parsed.SerializeAsString(), with_unknown);
  EXPECT_EQ(parsed.GetTypeName(), "vocari_client.GenericLocalMessage");
}

TEST(LocalMessageTest, HostFragmentsCompleteWithTheLocalNetwork) {
  EXPECT_EQ(GetPeerUdpPort(), 10003);
  // The first three bytes come from the local address through the netmask, the last one from the
  // fragment: 20 is masked to 0 and 37 is put in.
  EXPECT_EQ(CombineHostFragment(Ip("0.0.0.37"), Ip("192.168.1.20"), Ip("255.255.255.0")),
            Ip("192.168.1.37"));
  EXPECT_EQ(CombineHostFragment(Ip("::5"), Ip("fd00::20"), Ip("ffff:ffff:ffff:ffff::")),
            Ip("fd00::5"));
  // The first two rows differ between fragment and netmask. In the third those two agree at 16
  // bytes and only the local address has 4, so it needs the second comparison in
  // CombineHostFragment.
  const struct {
    const char* fragment;
    const char* local;
    const char* netmask;
  } mismatches[] = {{"::17", "192.168.1.20", "255.255.255.0"},
                    {"0.0.0.17", "192.168.1.20", "ffff:ffff:ffff:ffff::"},
                    {"::17", "192.168.1.20", "ffff:ffff:ffff:ffff::"}};
  for (const auto& m : mismatches) {
    // A new capture per row, so each mismatch has to log the line itself.
    base::test::ScopedLogCapture log(false);
    EXPECT_TRUE(CombineHostFragment(Ip(m.fragment), Ip(m.local), Ip(m.netmask)).empty());
    EXPECT_TRUE(log.Contains("IP host fragment is a different size from local IP"));
  }
  EXPECT_EQ(ConvertIPv4ToIPv4MappedIPv6(Ip("10.1.2.3")), Ip("::ffff:10.1.2.3"));
}

// Keeps serialized bytes instead of the message, which is a local of OnReceive and gone after the
// call. Bytes can also be compared directly with what was sent.
class Recorder : public LocalMessageChannel::Observer {
 public:
  void OnLocalMessage(const net::IPAddress& sender, const GenericLocalMessage& message) override {
    senders.push_back(sender);
    messages.push_back(message.SerializeAsString());
  }
  std::vector<net::IPAddress> senders;
  std::vector<std::string> messages;
};

class LocalMessageChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns_error->empty())
      GTEST_SKIP() << "no private network namespace: " << *g_netns_error;
    // In a new network namespace the loopback interface is down, and no datagram would arrive
    // before it is brought up.
    ASSERT_TRUE(net::test::RunIp({"link", "set", "lo", "up"}));
  }

  // Uses the constructor rather than Create so that a test can choose the port and use the small
  // pool. Port 0 lets the kernel pick a free one, which suits a channel that only sends.
  std::unique_ptr<LocalMessageChannel> Channel(const char* address, uint16_t port) {
    auto socket = std::make_unique<net::UdpSocketWrapper>(pool_);
    EXPECT_TRUE(socket->Bind(net::IPEndpoint(Ip(address), port)));
    return std::make_unique<LocalMessageChannel>(base::ThreadTaskRunnerHandle::Get(), pool_,
                                                 std::move(socket));
  }

  // Declared first, so the task runner the channels are given exists before them. The I/O type
  // lets the main thread watch sockets.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};
  // 64-byte buffers make the limit easy to reach: the longest message that passes has 63 bytes.
  base::scoped_refptr<net::IOBufferPool> pool_ = base::MakeRefCounted<net::IOBufferPool>(64);
};

TEST_F(LocalMessageChannelTest, SendsToEveryPeerAndObserversReceive) {
  auto sender = Channel("127.0.0.1", 0);
  auto peer_a = Channel("127.0.0.5", GetPeerUdpPort());
  auto peer_b = Channel("127.0.0.6", GetPeerUdpPort());
  Recorder a, b, removed;
  peer_a->AddObserver(&a);
  peer_a->AddObserver(&a);  // Once only.
  peer_b->AddObserver(&b);
  peer_b->AddObserver(&removed);
  peer_b->RemoveObserver(&removed);
  GenericLocalMessage message;
  message.mutable_duck()->set_uuid("election-1");
  ASSERT_TRUE(sender->Send(message, {net::IPEndpoint(Ip("127.0.0.5"), GetPeerUdpPort()),
                                     net::IPEndpoint(Ip("127.0.0.6"), GetPeerUdpPort())}));
  // Exactly one message each: an observer registered twice would raise the count to 2.
  ASSERT_TRUE(base::test::RunUntil([&] { return a.messages.size() == 1 && b.messages.size() == 1; }));
  EXPECT_EQ(a.messages[0], message.SerializeAsString());
  EXPECT_EQ(a.senders[0], Ip("127.0.0.1"));
  EXPECT_EQ(b.messages[0], message.SerializeAsString());
  // |removed| was registered on the same channel as |b|, so the dispatch that reached |b| would
  // have reached it too.
  EXPECT_TRUE(removed.messages.empty());
}

TEST_F(LocalMessageChannelTest, NoSocketOrAnOversizedMessageSendsNothing) {
  auto peer = Channel("127.0.0.5", GetPeerUdpPort());
  Recorder recorder;
  peer->AddObserver(&recorder);
  const std::vector<net::IPEndpoint> peers = {net::IPEndpoint(Ip("127.0.0.5"), GetPeerUdpPort())};

  // This stands for a channel whose bind failed: it must refuse the send without touching the
  // missing socket.
  LocalMessageChannel no_socket(base::ThreadTaskRunnerHandle::Get(), pool_, nullptr);
  GenericLocalMessage message;
  message.mutable_start_of_synchronous_playback()->set_playback_id("p");
  EXPECT_FALSE(no_socket.Send(message, peers));

  auto sender = Channel("127.0.0.1", 0);
  base::test::ScopedLogCapture log(false);
  // The id alone has 100 bytes, so the message cannot fit a 64-byte buffer whatever its tags add.
  message.mutable_start_of_synchronous_playback()->set_playback_id(std::string(100, 'x'));
  EXPECT_FALSE(sender->Send(message, peers));
  EXPECT_TRUE(log.Contains("exceeds the buffer size"));

  // A message that fits goes through after the refusal: nothing else was queued.
  message.mutable_start_of_synchronous_playback()->set_playback_id("fits");
  ASSERT_TRUE(sender->Send(message, peers));
  ASSERT_TRUE(base::test::RunUntil([&] { return !recorder.messages.empty(); }));
  EXPECT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0], message.SerializeAsString());
}

TEST_F(LocalMessageChannelTest, CreateBindsThePeerPortCloseOnExec) {
  // Taken before the channel exists, so the check below looks at descriptors opened since then and
  // not at those the test process already had.
  const std::set<int> before = net::test::OpenDescriptors();
  auto channel = LocalMessageChannel::Create(base::ThreadTaskRunnerHandle::Get(), Ip("127.0.0.7"));
  ASSERT_TRUE(channel->has_socket());
  EXPECT_TRUE(net::test::NewDescriptorsWithoutCloseOnExec(before).empty());
  // Address reuse lets a second channel bind the same address and port.
  auto second = LocalMessageChannel::Create(base::ThreadTaskRunnerHandle::Get(), Ip("127.0.0.7"));
  EXPECT_TRUE(second->has_socket());
  // While two sockets share an address and port, a unicast datagram is delivered to one of them.
  // Closing the second makes sure that |channel| receives it.
  second.reset();

  Recorder recorder;
  channel->AddObserver(&recorder);
  auto sender = Channel("127.0.0.1", 0);
  GenericLocalMessage message;
  message.mutable_unduck()->set_uuid("u");
  ASSERT_TRUE(sender->Send(message, {net::IPEndpoint(Ip("127.0.0.7"), GetPeerUdpPort())}));
  ASSERT_TRUE(base::test::RunUntil([&] { return !recorder.messages.empty(); }));
  EXPECT_EQ(recorder.messages[0], message.SerializeAsString());

  // An address the device does not have: no socket, nothing sent.
  base::test::ScopedLogCapture log(false);
  auto unbound = LocalMessageChannel::Create(base::ThreadTaskRunnerHandle::Get(), Ip("192.0.2.1"));
  EXPECT_FALSE(unbound->has_socket());
  EXPECT_TRUE(log.Contains("cannot bind the UDP socket"));
  EXPECT_FALSE(unbound->Send(message, {net::IPEndpoint(Ip("127.0.0.7"), GetPeerUdpPort())}));
}

TEST_F(LocalMessageChannelTest, AMessageThatFillsABufferIsRefused) {
  auto sender = Channel("127.0.0.1", 0);
  GenericLocalMessage message;
  // 64-byte buffers: a 64-byte message could not be told from a cut one.
  message.mutable_duck()->set_uuid(std::string(60, 'u'));
  // 60 bytes of id, two for its tag and length, and two more for the enclosing field's tag and
  // length. This is exactly the buffer size, the smallest message that is refused.
  ASSERT_EQ(message.ByteSizeLong(), 64u);
  base::test::ScopedLogCapture log(false);
  EXPECT_FALSE(sender->Send(message, {net::IPEndpoint(Ip("127.0.0.5"), GetPeerUdpPort())}));
  EXPECT_TRUE(log.Contains("exceeds the buffer size"));
}

}  // namespace
}  // namespace vocari_client
