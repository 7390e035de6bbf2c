// The synchronous-playback requester with the real common-clock module and real UDP
// peers, inside a private network namespace (peers listen on the fixed port 10003).
#include "internal/vocari/controller/synchronous_playback_requester.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/net/socket/udp_socket_wrapper.h"
#include "internal/net/testing/network_namespace.h"
#include "internal/vocari/action/common_clock/common_clock_module.h"
#include "internal/vocari/action/common_clock/time_sync_requester.h"
#include "internal/vocari/action/common_clock/time_sync_responder.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/local_message.pb.h"
#include "internal/vocari/controller/local_message_channel.h"
#include "shared/proto/common_clock_source_args.pb.h"
#include "shared/proto/tts_args.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari_client {
namespace {

// Runs during static initialization, before main and so before any test starts a thread. An empty
// string means the process is in its own namespace; otherwise it holds the error that SetUp prints
// when it skips. The string is left allocated, so it stays valid until the process ends.
const std::string* const g_netns_error =
    new std::string(net::test::EnterPrivateNetworkNamespace());

// For literals written in the tests: a mistyped one stops the run here instead of producing an
// empty address further on.
net::IPAddress Ip(const char* literal) {
  net::IPAddress address;
  CHECK(address.AssignFromIPLiteral(literal));
  return address;
}

class Tracker : public net::AddressTracker {
 public:
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
  void Init() override {}
  net::AddressList GetAddresses() override { return {}; }
  net::IPAddress GetLocalAddress() override { return Ip("127.0.0.1"); }
  net::IPAddress GetNetmask() override { return Ip("255.0.0.0"); }
};

class Checker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return net::ConnectionStatus::CONNECTED; }
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
  void CheckNow() override {}
};

// The module's own responder is not needed here.
class NoResponderFactory : public CommonClockIo::Factory {
 public:
  class Responder : public TimeSyncResponder {
   public:
    // Reports success without opening anything, so the module carries on as if its responder were
    // listening.
    bool Start() override { return true; }
  };
  std::unique_ptr<TimeSyncResponder> CreateResponder(const net::IPEndpoint&,
                                                     CommonClockIo::Clock) override {
    return std::make_unique<Responder>();
  }
};

// Keeps whole serialized messages, so a test can compare exact bytes. The sender's address is
// ignored.
class Recorder : public LocalMessageChannel::Observer {
 public:
  void OnLocalMessage(const net::IPAddress&, const GenericLocalMessage& message) override {
    messages.push_back(message.SerializeAsString());
  }
  std::vector<std::string> messages;
};

// Wires one requester to a sending channel and two listening channels, all on the test's own
// thread. A test normally makes the module a clock source, calls the requester, then uses Flush to
// know that everything sent has been delivered.
class SynchronousPlaybackRequesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns_error->empty())
      GTEST_SKIP() << "no private network namespace: " << *g_netns_error;
    // Loopback starts out down in a new network namespace, and the binds and sends below need it
    // up.
    ASSERT_TRUE(net::test::RunIp({"link", "set", "lo", "up"}));
    module_ = std::make_unique<CommonClockModule>(
        &checker_, &tracker_, base::BindRepeating([] { return int64_t{7}; }),
        base::ThreadTaskRunnerHandle::Get(), CommonClockModule::VoicelessSender(),
        std::make_unique<NoResponderFactory>());
    // Port 0 lets the system pick a free port for the sender. The two peers share the fixed peer
    // port, which works because each binds a different loopback address.
    sender_ = Channel("127.0.0.1", 0);
    peer_5_ = Channel("127.0.0.5", GetPeerUdpPort());
    peer_6_ = Channel("127.0.0.6", GetPeerUdpPort());
    peer_5_->AddObserver(&at_5_);
    peer_6_->AddObserver(&at_6_);
    // The runner is the test thread's own, so direct calls from a test run inline and their
    // effects can be checked on the next line.
    requester_ = std::make_unique<SynchronousPlaybackRequester>(
        sender_.get(), module_.get(), &tracker_, base::ThreadTaskRunnerHandle::Get());
    env_.RunUntilIdle();
  }
  void TearDown() override {
    // The requester goes first because it borrows the module. The last spin lets tasks posted
    // during teardown run while the channels still exist.
    requester_.reset();
    module_.reset();
    env_.RunUntilIdle();
  }

  std::unique_ptr<LocalMessageChannel> Channel(const char* address, uint16_t port) {
    auto socket = std::make_unique<net::UdpSocketWrapper>(pool_);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
    // void.
    EXPECT_TRUE(socket->Bind(net::IPEndpoint(Ip(address), port)));
    return std::make_unique<LocalMessageChannel>(base::ThreadTaskRunnerHandle::Get(), pool_,
                                                 std::move(socket));
  }

  // The module takes its own host fragment as the source: common time is local time.
  void BecomeSource() {
    vocari::api::ClientOp::Args args;
    vocari::api::client_op::CommonClockSourceArgs source;
    source.set_host_ip_fragment("0.0.0.1");
    vocari::AppendTypedValue("common_clock_source_args", source, args.mutable_entries());
    std::unique_ptr<ActionContext> context = ActionContext::Builder().SetArgs(args).Build();
    module_->CreateAction("common_clock.SET_SOURCE", *context)
        ->Execute(base::BindRepeating([](const ActionResult&) {}));
    env_.RunUntilIdle();
    int64_t common = 0, error = 0;
    // Proves that conversion now works, so a later test failure is not just a clock that was never
    // set up.
    ASSERT_TRUE(module_->ConvertToCommonTime(1, &common, &error));
  }

  static vocari::api::client_op::SynchronousPlaybackArgs Args(
      const std::string& id, std::vector<std::string> peers, int delay_ms = -1) {
    vocari::api::client_op::SynchronousPlaybackArgs args;
    args.set_playback_id(id);
    for (const std::string& peer : peers)
      args.add_peer_host_fragments(peer);
    // The default of -1 leaves the field unset and selects the requester's 100 ms. Passing 0 sets
    // an explicit zero delay.
    if (delay_ms >= 0)
      args.set_start_delay_ms(delay_ms);
    return args;
  }
  // Sends a marker to both peers directly, then waits for it: whatever the requester
  // sent before has arrived by then.
  void Flush() {
    // Uses the requester's own sending channel, so the marker follows the earlier messages out of
    // the same socket. This is also how tests prove that nothing was sent: after the marker
    // arrives, an empty recorder means no message came before it.
    GenericLocalMessage marker;
    marker.mutable_duck()->set_uuid("marker");
    const std::string bytes = marker.SerializeAsString();
    for (const char* peer : {"127.0.0.5", "127.0.0.6"}) {
      Recorder* recorder = std::string(peer) == "127.0.0.5" ? &at_5_ : &at_6_;
      ASSERT_TRUE(sender_->Send(marker, {net::IPEndpoint(Ip(peer), GetPeerUdpPort())}));
      ASSERT_TRUE(base::test::RunUntil([&] {
        return !recorder->messages.empty() && recorder->messages.back() == bytes;
      }));
      // Takes the marker off again, so tests see just what the requester sent.
      recorder->messages.pop_back();
    }
  }

  // The main thread is of the IO type because the sockets are served on it.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};
  // Small buffers on purpose: the 80-character id used in the failure test cannot fit in one.
  base::scoped_refptr<net::IOBufferPool> pool_ = base::MakeRefCounted<net::IOBufferPool>(64);
  Tracker tracker_;
  Checker checker_;
  std::unique_ptr<CommonClockModule> module_;
  std::unique_ptr<LocalMessageChannel> sender_;
  std::unique_ptr<LocalMessageChannel> peer_5_;
  std::unique_ptr<LocalMessageChannel> peer_6_;
  Recorder at_5_;
  Recorder at_6_;
  std::unique_ptr<SynchronousPlaybackRequester> requester_;
};

TEST_F(SynchronousPlaybackRequesterTest, PeersGetTheStartInCommonTime) {
  BecomeSource();
  // The start is 1000000 + 250 * 1000 = 1250000, and since this device is the source the common
  // time has the same value.
  requester_->SendSynchronousPlaybackArgs(Args("id", {"0.0.0.5", "0.0.0.6"}, 250), 1000000);
  Flush();
  // The explicit length keeps the zero bytes at the end; a constructor taking a plain C string
  // would stop at the first one.
  const std::string pinned("\x0a\x0d\x0a\x02id\x11\xd0\x12\x13\x00\x00\x00\x00\x00", 15);
  EXPECT_EQ(at_5_.messages, std::vector<std::string>{pinned});
  EXPECT_EQ(at_6_.messages, std::vector<std::string>{pinned});
  EXPECT_EQ(requester_->GetStartTime("id"), 1250000);

  // Without a delay: 100 ms. An earlier start replaces, a later one does not.
  requester_->SendSynchronousPlaybackArgs(Args("other", {}), 5000000);
  EXPECT_EQ(requester_->GetStartTime("other"), 5100000);
  // 1200000 is before the recorded 1250000 and replaces it. The 1300000 requested next is later
  // and is dropped.
  requester_->SendSynchronousPlaybackArgs(Args("id", {}, 0), 1200000);
  EXPECT_EQ(requester_->GetStartTime("id"), 1200000);
  requester_->SendSynchronousPlaybackArgs(Args("id", {}, 0), 1300000);
  EXPECT_EQ(requester_->GetStartTime("id"), 1200000);
  EXPECT_EQ(requester_->GetStartTime("unknown"), 0);
}

TEST_F(SynchronousPlaybackRequesterTest, BadPeersReachNobodyWhileTheOthersStillDo) {
  BecomeSource();
  // "::6" parses, but as a 16-byte address that does not match the 4-byte local one. "not-an-ip"
  // and the empty string do not parse. All three become empty endpoints around the one usable
  // peer.
  requester_->SendSynchronousPlaybackArgs(Args("p", {"::6", "not-an-ip", "0.0.0.6", ""}), 0);
  Flush();
  // No fragment named this peer, so the marker was all it received, and Flush removed that.
  EXPECT_TRUE(at_5_.messages.empty());
  ASSERT_EQ(at_6_.messages.size(), 1u);
  GenericLocalMessage received;
  ASSERT_TRUE(received.ParseFromString(at_6_.messages[0]));
  EXPECT_EQ(received.start_of_synchronous_playback().playback_id(), "p");
  EXPECT_EQ(received.start_of_synchronous_playback().start_time(), 100000u);
}

TEST_F(SynchronousPlaybackRequesterTest, FailuresKeepTheLocalStartOrSendNothing) {
  base::test::ScopedLogCapture log(false);
  // No source yet: the start is recorded, nothing is sent.
  requester_->SendSynchronousPlaybackArgs(Args("alone", {"0.0.0.5"}), 0);
  // This case has to come before BecomeSource, since afterwards the conversion succeeds.
  EXPECT_TRUE(log.Contains("Could not convert to common clock timestamp."));
  EXPECT_EQ(requester_->GetStartTime("alone"), 100000);

  BecomeSource();
  // An id too long for a buffer: the channel refuses it; the start stays recorded.
  requester_->SendSynchronousPlaybackArgs(Args(std::string(80, 'x'), {"0.0.0.5"}), 0);
  EXPECT_TRUE(log.Contains("exceeds the buffer size"));
  EXPECT_EQ(requester_->GetStartTime(std::string(80, 'x')), 100000);
  // No socket: nothing recorded.
  LocalMessageChannel no_socket(base::ThreadTaskRunnerHandle::Get(), pool_, nullptr);
  // A second requester has its own table, so the lookup below cannot be satisfied by starts
  // recorded through requester_.
  SynchronousPlaybackRequester without(&no_socket, module_.get(), &tracker_,
                                       base::ThreadTaskRunnerHandle::Get());
  without.SendSynchronousPlaybackArgs(Args("none", {"0.0.0.5"}), 0);
  EXPECT_TRUE(log.Contains("No UDP socket"));
  EXPECT_EQ(without.GetStartTime("none"), 0);
  // One flush at the end covers all three failures: none of them put a message on the wire to this
  // peer.
  Flush();
  EXPECT_TRUE(at_5_.messages.empty());
}

TEST_F(SynchronousPlaybackRequesterTest, CallsFromAnotherThreadArePostedToTheRequesterThread) {
  BecomeSource();
  base::Thread other("other");
  ASSERT_TRUE(other.Start());
  other.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&SynchronousPlaybackRequester::SendSynchronousPlaybackArgs,
                                base::Unretained(requester_.get()), Args("x", {"0.0.0.5"}), 0));
  // Stop waits for the queued call to finish on the other thread. By then that call has only
  // re-posted itself to this thread, whose loop has not turned yet, so the lookup below still
  // finds nothing.
  other.Stop();
  EXPECT_EQ(requester_->GetStartTime("x"), 0);  // Not yet run here.
  // Turning the loop runs the re-posted call, which records 0 + 100 * 1000 and sends to the peer.
  ASSERT_TRUE(base::test::RunUntil([&] { return at_5_.messages.size() == 1; }));
  EXPECT_EQ(requester_->GetStartTime("x"), 100000);
}

}  // namespace
}  // namespace vocari_client
