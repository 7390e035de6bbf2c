// Multi-device ducking: its timing on mock time over a channel without socket (local
// messages injected as the channel would deliver them), and the whole exchange over
// real UDP between two channels in a private network namespace.
#include "internal/vocari/activity/speech/multi_device_ducking.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/time/time.h"
#include "internal/net/base/address_tracker.h"
#include "internal/net/socket/udp_socket_wrapper.h"
#include "internal/net/testing/network_namespace.h"
#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/vocari/activity/speech/testing/speech_turn_test_support.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/controller/local_message.pb.h"

namespace vocari_client {
namespace {

namespace sonder = speech::sonder;

// Evaluated during static initialization, before main, so the sockets that the UDP tests open
// later belong to the private namespace. The text is empty on success; otherwise SetUp gives it as
// the reason for skipping.
const std::string* const g_netns_error =
    new std::string(net::test::EnterPrivateNetworkNamespace());

// A literal that does not parse is a mistake in the test itself, so it aborts instead of failing
// an expectation.
net::IPAddress Ip(const char* literal) {
  net::IPAddress address;
  CHECK(address.AssignFromIPLiteral(literal));
  return address;
}

class Tracker : public net::AddressTracker {
 public:
  explicit Tracker(const char* local) : local_(Ip(local)) {}
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
  void Init() override {}
  net::AddressList GetAddresses() override { return {}; }
  net::IPAddress GetLocalAddress() override { return local_; }
  net::IPAddress GetNetmask() override { return Ip("255.0.0.0"); }

 private:
  const net::IPAddress local_;
};

// |peers| are host fragments; |timeout_ms| < 0 leaves field 7 out.
sonder::DeviceSelectionDecision Decision(bool won, const std::string& uuid,
                                         const std::vector<std::string>& peers,
                                         int timeout_ms = -1) {
  sonder::DeviceSelectionDecision decision;
  decision.set_device_selected(won);
  decision.set_ducking_id(uuid);
  // Fills the one list that GetPeers reads for this outcome: receivers for a winner, senders for a
  // loser.
  for (const std::string& peer : peers)
    (won ? decision.add_receivers() : decision.add_senders())->set_host_fragment(peer);
  if (timeout_ms >= 0)
    decision.set_ducking_timeout_ms(timeout_ms);
  return decision;
}

// Builds a message with a duck, an unduck, both or neither, each with the same uuid; by default it
// is a plain duck.
GenericLocalMessage Duck(const std::string& uuid, bool duck = true, bool unduck = false) {
  GenericLocalMessage message;
  if (duck)
    message.mutable_duck()->set_uuid(uuid);
  if (unduck)
    message.mutable_unduck()->set_uuid(uuid);
  return message;
}

// --- Mock time, no socket ----------------------------------------------------------

class DuckingTimingTest : public ::testing::Test {
 protected:
  DuckingTimingTest() {
    ducking_ = std::make_unique<MultiDeviceDucking>(&channel_, &tracker_,
                                                    turn_.audio_output_manager.get());
    // Runs the posted Register, so the object is an observer of the channel before the test body
    // starts.
    env_.RunUntilIdle();
  }
  ~DuckingTimingTest() override {
    // The object goes first, while the channel and the audio output manager it borrows still
    // exist.
    ducking_.reset();
    turn_.Settle();
  }

  // Counts the TTS focus requests recorded by the fake volume control. It is a count of requests,
  // not of focuses still held.
  int Focuses() {
    turn_.Settle();
    int count = 0;
    for (const std::string& call : turn_.output_provider->volume_control()->calls())
      count += call == "focus:TTS";
    return count;
  }

  // Declared first because the members below are built on it and have to be destroyed before it.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  base::test::ScopedLogCapture log_{false};
  test::TurnEnvironment turn_{&env_};
  Tracker tracker_{"10.1.2.3"};
  // Without a socket nothing leaves the process, so these tests call OnLocalMessage directly and
  // judge senders by their log lines. The channel runs on the main thread, so posted work waits
  // until the test runs the loop.
  LocalMessageChannel channel_{env_.GetMainThreadTaskRunner(),
                               base::MakeRefCounted<net::IOBufferPool>(256), nullptr};
  std::unique_ptr<MultiDeviceDucking> ducking_;
};

// Accepted ducks arrive at 900, 1800 and 2700 ms, each inside the 1 s timeout of the one before.
// The unlisted duck at 3600 ms changes nothing, so the receiver expires at 2700 + 1000 = 3700 ms.
TEST_F(DuckingTimingTest, TheDefaultTimeoutIsRestartedByEachAcceptedDuck) {
  ducking_->StartDucking(Decision(false, "u1", {"0.0.0.9"}));
  env_.RunUntilIdle();
  EXPECT_TRUE(log_.Contains("Start ducking receiver for u1, timeout = 1 s"));
  for (int i = 0; i < 3; ++i) {
    env_.FastForwardBy(base::Milliseconds(900));
    ducking_->OnLocalMessage(Ip("10.0.0.9"), Duck("u1"));
  }
  // An unlisted sender does not keep the receiver alive.
  env_.FastForwardBy(base::Milliseconds(900));
  ducking_->OnLocalMessage(Ip("10.0.0.8"), Duck("u1"));
  EXPECT_TRUE(log_.Contains("Ignore 'duck' message for u1 from invalid sender"));
  EXPECT_FALSE(log_.Contains("Timed out u1"));
  env_.FastForwardBy(base::Milliseconds(100));
  EXPECT_TRUE(log_.Contains("Timed out u1"));
  EXPECT_TRUE(log_.Contains("Stop ducking receiver for u1"));
  // The entry is gone, so even the listed sender's duck now finds no receiver and does not bring
  // one back.
  ducking_->OnLocalMessage(Ip("10.0.0.9"), Duck("u1"));
  EXPECT_TRUE(log_.Contains("Ignoring 'duck' message for u1"));
}

TEST_F(DuckingTimingTest, ServiceTimeoutsAreBounded) {
  struct Case {
    int timeout_ms;
    const char* line;
    base::TimeDelta expires;
  };
  // Covers no value, values inside the range, both limits, and values just outside and far outside
  // them. The negative entries leave the field unset, so they test the default without an
  // out-of-range line.
  const Case cases[] = {
      {-1, "timeout = 1 s", base::Seconds(1)},
      {300, "timeout = 0.3 s", base::Milliseconds(300)},
      {100, "timeout = 0.1 s", base::Milliseconds(100)},
      {60000, "timeout = 60 s", base::Seconds(60)},
      {0, "timeout = 1 s", base::Seconds(1)},
      {99, "timeout = 1 s", base::Seconds(1)},
      {-20, "timeout = 1 s", base::Seconds(1)},
      {60001, "timeout = 1 s", base::Seconds(1)},
      {2000000000, "timeout = 1 s", base::Seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    // The cases share one uuid and partly the same log lines, so what an earlier case logged has
    // to go.
    log_.Clear();
    ducking_->StartDucking(Decision(false, "u2", {"0.0.0.9"}, c.timeout_ms));
    env_.RunUntilIdle();
    EXPECT_TRUE(log_.Contains(c.line));
    // Negative values are excluded because Decision does not set the field for them, and GetPeers
    // then has nothing to reject.
    const bool out_of_range = c.timeout_ms >= 0 && (c.timeout_ms < 100 || c.timeout_ms > 60000);
    EXPECT_EQ(log_.Contains("is out of range; using 1000 ms"), out_of_range);
    // Stops 1 ms short of the expected expiry and then steps onto it, which pins the timeout
    // exactly. Letting it expire also removes the receiver, so the next case can use u2 again.
    env_.FastForwardBy(c.expires - base::Milliseconds(1));
    EXPECT_FALSE(log_.Contains("Timed out u2"));
    env_.FastForwardBy(base::Milliseconds(1));
    EXPECT_TRUE(log_.Contains("Timed out u2"));
  }
}

TEST_F(DuckingTimingTest, SenderPaceAndItsRemoval) {
  base::OnceClosure remove = ducking_->CreateDuckingSender(Decision(true, "u3", {"0.0.0.9"}, 300));
  env_.RunUntilIdle();
  EXPECT_TRUE(log_.Contains("Start ducking sender for u3, timeout = 0.3 s"));
  // Five seconds are far beyond the 300 ms timeout: a sender has no expiry of its own and goes on
  // until it is removed.
  env_.FastForwardBy(base::Seconds(5));
  EXPECT_FALSE(log_.Contains("Stop ducking sender for u3"));
  std::move(remove).Run();
  EXPECT_FALSE(log_.Contains("Stop ducking sender for u3"));  // Only posted.
  env_.RunUntilIdle();
  EXPECT_TRUE(log_.Contains("Stop ducking sender for u3"));
}

// Each decision has to be refused with its own log line and without creating an entry.
TEST_F(DuckingTimingTest, DecisionsThatDoNotFit) {
  struct Case {
    const char* name;
    bool sender;
    sonder::DeviceSelectionDecision decision;
    const char* line;
  };
  const Case cases[] = {
      {"sender after a loss", true, Decision(false, "u4", {"0.0.0.9"}),
       "Tried to start ducking sender when we lost the election"},
      {"receiver after a win", false, Decision(true, "u4", {"0.0.0.9"}),
       "Tried to start ducking when we won the election"},
      {"winner without receivers", true, Decision(true, "u4", {}),
       "Invalid remote ducking message (uuid='u4', 0 receivers."},
      {"loser without uuid", false, Decision(false, "", {"0.0.0.9"}),
       "Invalid remote ducking message (uuid='', 1 senders."},
      {"fragments that do not parse", false, Decision(false, "u4", {"bogus", ""}),
       "Invalid remote ducking message (uuid='u4', 0 senders."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    // The returned closure is dropped unrun; creation has been posted all the same, and so has its
    // check.
    if (c.sender)
      ducking_->CreateDuckingSender(c.decision);
    else
      ducking_->StartDucking(c.decision);
    env_.RunUntilIdle();
    EXPECT_TRUE(log_.Contains(c.line));
    // The refusal lines say "start ducking" in lower case, so this matches just the lines written
    // by the entries' constructors.
    EXPECT_FALSE(log_.Contains("Start ducking"));
  }
  // The log is cleared before each case, so this counts the last case alone, which has to stay
  // last in the table. Of its two fragments "bogus" is logged and the empty one is skipped
  // silently.
  EXPECT_EQ(log_.CountContaining("Invalid host fragment: "), 1);  // Empty text: no line.
}

TEST_F(DuckingTimingTest, MessagesAreMatchedByUuidAndSender) {
  ducking_->StartDucking(Decision(false, "u5", {"0.0.0.9", "::7"}));
  env_.RunUntilIdle();
  // The IPv6 fragment does not fit the IPv4 netmask: its empty address never matches.
  EXPECT_TRUE(log_.Contains("IP host fragment is a different size from local IP"));
  // The focus is held before any duck has been delivered: the decision alone is enough to request
  // it.
  EXPECT_EQ(Focuses(), 1);
  // A datagram from the IPv4 sender in its mapped form is accepted.
  ducking_->OnLocalMessage(Ip("::ffff:10.0.0.9"), Duck("u5"));
  EXPECT_FALSE(log_.Contains("Ignore 'duck'"));
  ducking_->OnLocalMessage(Ip("10.0.0.9"), Duck("other"));
  EXPECT_TRUE(log_.Contains("Ignoring 'duck' message for other"));
  // The uuid is right but the sender is not listed, so the receiver must outlive this unduck; the
  // next message depends on it.
  ducking_->OnLocalMessage(Ip("10.0.0.8"), Duck("u5", false, true));
  EXPECT_TRUE(log_.Contains("Ignore 'unduck' message for u5 from invalid sender"));
  // Duck and unduck in one message: the duck first, then the unduck ends it.
  ducking_->OnLocalMessage(Ip("10.0.0.9"), Duck("u5", true, true));
  EXPECT_TRUE(log_.Contains("Got 'unduck' for u5"));
  EXPECT_TRUE(log_.Contains("Stop ducking receiver for u5"));
  ducking_->OnLocalMessage(Ip("10.0.0.9"), Duck("u5", false, true));
  EXPECT_TRUE(log_.Contains("Ignoring 'unduck' message for u5"));
}

TEST_F(DuckingTimingTest, DestructionEndsEverySenderAndReceiver) {
  // The removal closure is discarded without being run, so the sender can end here by the object's
  // destructor alone.
  ducking_->CreateDuckingSender(Decision(true, "s", {"0.0.0.9"}));
  ducking_->StartDucking(Decision(false, "r", {"0.0.0.9"}));
  env_.RunUntilIdle();
  ducking_.reset();
  EXPECT_TRUE(log_.Contains("Stop ducking sender for s"));
  EXPECT_TRUE(log_.Contains("Stop ducking receiver for r"));
  // Well past the receiver's 1 s timeout: a timer left running would have logged an expiry by now.
  env_.FastForwardBy(base::Seconds(5));
  EXPECT_FALSE(log_.Contains("Timed out r"));
}

// --- Real UDP --------------------------------------------------------------------

// Counts the ducks and unducks a channel hands to its observers.
class Counter : public LocalMessageChannel::Observer {
 public:
  // Records what the channel delivers, whether or not the ducking object next to it accepts the
  // sender or knows the uuid.
  void OnLocalMessage(const net::IPAddress& sender, const GenericLocalMessage& message) override {
    if (message.has_duck()) {
      ducks.push_back(base::TimeTicks::Now());
      duck_senders.push_back(sender);
    }
    if (message.has_unduck())
      ++unducks;
  }
  std::vector<base::TimeTicks> ducks;
  std::vector<net::IPAddress> duck_senders;
  int unducks = 0;
};

// Winner and loser run in one process on one real-time I/O thread, each with its own channel and
// loopback address but sharing one audio output manager.
class DuckingUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns_error->empty())
      GTEST_SKIP() << "no private network namespace: " << *g_netns_error;
    // The loopback interface of a new network namespace starts out down, and nothing could be sent
    // over it until it is brought up.
    ASSERT_TRUE(net::test::RunIp({"link", "set", "lo", "up"}));
    // Different loopback addresses let both channels use the same peer port on one machine, and
    // let the loser tell senders apart by address.
    winner_channel_ = LocalMessageChannel::Create(base::ThreadTaskRunnerHandle::Get(), Ip("127.0.0.2"));
    loser_channel_ = LocalMessageChannel::Create(base::ThreadTaskRunnerHandle::Get(), Ip("127.0.0.3"));
    ASSERT_TRUE(winner_channel_->has_socket());
    ASSERT_TRUE(loser_channel_->has_socket());
    winner_ = std::make_unique<MultiDeviceDucking>(winner_channel_.get(), &winner_tracker_,
                                                   audio_output_manager_.get());
    loser_ = std::make_unique<MultiDeviceDucking>(loser_channel_.get(), &loser_tracker_,
                                                  audio_output_manager_.get());
    loser_channel_->AddObserver(&counter_);
    // The counter is registered directly, whereas the two ducking objects have merely posted their
    // registration, which has to run before the first datagram.
    env_.RunUntilIdle();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when the channels were never created.
    if (loser_channel_)
      loser_channel_->RemoveObserver(&counter_);
    // The ducking objects go before their channels, because their destructors unregister from the
    // channel and senders still send an Unduck through it.
    winner_.reset();
    loser_.reset();
    winner_channel_.reset();
    loser_channel_.reset();
  }

  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};
  base::test::ScopedLogCapture log_{false};
  test::FakeAudioOutputProvider provider_;
  test::FakePlatformApi platform_{&provider_};
  std::unique_ptr<AudioOutputManager> audio_output_manager_ =
      std::make_unique<AudioOutputManager>(&platform_);
  Tracker winner_tracker_{"127.0.0.2"};
  Tracker loser_tracker_{"127.0.0.3"};
  std::unique_ptr<LocalMessageChannel> winner_channel_;
  std::unique_ptr<LocalMessageChannel> loser_channel_;
  std::unique_ptr<MultiDeviceDucking> winner_;
  std::unique_ptr<MultiDeviceDucking> loser_;
  Counter counter_;
};

TEST_F(DuckingUdpTest, TheWinnerDucksTheLoserUntilItsFocusIsReleased) {
  loser_->StartDucking(Decision(false, "e1", {"0.0.0.2"}, 300));
  std::unique_ptr<AudioFocusHolder> focus = audio_output_manager_->RequestFocus(OutputStreamType::TTS);
  // Ties the sender's life to the winner's focus: releasing the focus runs the closure, which
  // posts the removal, and the sender's destructor then sends the Unduck.
  focus->AddReleaseClosure(winner_->CreateDuckingSender(Decision(true, "e1", {"0.0.0.3"}, 300)));
  // Six ducks: the first at once, then one every 100 ms.
  ASSERT_TRUE(base::test::RunUntil([&] { return counter_.ducks.size() >= 6; }, base::Seconds(10)));
  // Six ducks span five periods of 300 / 3 = 100 ms, nominally 500 ms. The wide limits allow for
  // scheduling delays in real time. As 500 ms exceeds the loser's 300 ms timeout, its receiver can
  // have lasted only because ducks restarted it.
  const base::TimeDelta five_periods = counter_.ducks[5] - counter_.ducks[0];
  EXPECT_GE(five_periods, base::Milliseconds(400));
  EXPECT_LE(five_periods, base::Milliseconds(2000));
  EXPECT_EQ(counter_.duck_senders[0], Ip("127.0.0.2"));
  // The loser still holds its focus: it has neither timed out nor been unducked.
  EXPECT_FALSE(log_.Contains("Timed out e1"));
  EXPECT_FALSE(log_.Contains("Stop ducking receiver for e1"));
  focus.reset();
  ASSERT_TRUE(base::test::RunUntil([&] { return log_.Contains("Stop ducking receiver for e1"); },
                                   base::Seconds(10)));
  EXPECT_TRUE(log_.Contains("Got 'unduck' for e1"));
  EXPECT_FALSE(log_.Contains("Timed out e1"));
  // The removal sends a single Unduck, however many ducks came before it.
  EXPECT_EQ(counter_.unducks, 1);
}

// The second entry ducks in its constructor, is refused by the table and unducks in its
// destructor, so the loser sees duck, duck, unduck. That unduck ends the loser's receiver although
// the first sender is still running.
TEST_F(DuckingUdpTest, ASecondSenderForOneUuidDucksOnceAndUnducksAtOnce) {
  loser_->StartDucking(Decision(false, "e2", {"0.0.0.2"}));
  base::OnceClosure first = winner_->CreateDuckingSender(Decision(true, "e2", {"0.0.0.3"}));
  base::OnceClosure second = winner_->CreateDuckingSender(Decision(true, "e2", {"0.0.0.3"}));
  ASSERT_TRUE(base::test::RunUntil([&] { return counter_.unducks == 1; }, base::Seconds(10)));
  EXPECT_EQ(counter_.ducks.size(), 2u);  // The first sender's and the second's.
  // The first sender goes on at its pace of 1 s / 3, about 333 ms, and its next duck finds no
  // receiver on the loser's side.
  ASSERT_TRUE(base::test::RunUntil([&] { return log_.Contains("Ignoring 'duck' message for e2"); },
                                   base::Seconds(10)));
  // The first sender was still in the table, so its removal produces the second Unduck.
  std::move(first).Run();
  ASSERT_TRUE(base::test::RunUntil([&] { return counter_.unducks == 2; }, base::Seconds(10)));
}

TEST_F(DuckingUdpTest, AnUnlistedSenderIsIgnored) {
  loser_->StartDucking(Decision(false, "e3", {"0.0.0.9"}));
  winner_->CreateDuckingSender(Decision(true, "e3", {"0.0.0.3"}));
  ASSERT_TRUE(base::test::RunUntil(
      [&] { return log_.Contains("Ignore 'duck' message for e3 from invalid sender"); },
      base::Seconds(10)));
  ASSERT_TRUE(base::test::RunUntil([&] { return log_.Contains("Timed out e3"); }, base::Seconds(10)));
}

TEST_F(DuckingUdpTest, BadDatagramsAreDroppedAndReceivingGoesOn) {
  loser_->StartDucking(Decision(false, "e4", {"0.0.0.4"}));
  auto pool = base::MakeRefCounted<net::IOBufferPool>(4096);
  net::UdpSocketWrapper raw(pool);
  // Port 0 lets the system pick a free port. The receiver compares addresses alone, so a duck from
  // a port other than the peer port still counts.
  ASSERT_TRUE(raw.Bind(net::IPEndpoint(Ip("127.0.0.4"), 0)));
  const net::IPEndpoint loser(Ip("127.0.0.3"), GetPeerUdpPort());
  const std::string duck = Duck("e4").SerializeAsString();
  // The intact duck comes last on purpose: its arrival shows that the channel kept receiving after
  // each of the bad datagrams.
  const std::vector<std::string> datagrams = {
      duck.substr(0, duck.size() - 1),                                // Truncated.
      std::string("\xff\xff\xff\xff\x0f", 5),                         // Garbage.
      std::string("\x12\x80\x10", 3) + std::string(2048, 'x'),        // Oversized.
      std::string(LocalMessageChannel::kBufferSize, '\0'),            // Fills the buffer.
      duck,
  };
  for (const std::string& datagram : datagrams) {
    base::scoped_refptr<net::IOBuffer> buffer = pool->Get();
    // The datagram is copied whole, so an addition to the table has to fit into one buffer of the
    // pool.
    memcpy(buffer->data(), datagram.data(), datagram.size());
    ASSERT_TRUE(raw.SendTo(std::move(buffer), static_cast<int>(datagram.size()), loser));
    // One send in flight at a time.
    ASSERT_TRUE(base::test::RunUntil([&] { return pool->free_count() == pool->allocated_count(); },
                                     base::Seconds(10)));
  }
  // Exactly one duck may reach the observers, the final one; a bad datagram taken for a duck would
  // raise the count.
  ASSERT_TRUE(base::test::RunUntil([&] { return counter_.ducks.size() == 1; }, base::Seconds(10)));
  EXPECT_EQ(counter_.duck_senders[0], Ip("127.0.0.4"));
  EXPECT_FALSE(log_.Contains("Ignore 'duck' message for e4"));
}

}  // namespace
}  // namespace vocari_client
