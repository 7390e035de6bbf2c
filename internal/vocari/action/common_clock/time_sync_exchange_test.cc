// The requester and the responder over real UDP, inside a private network namespace
// (the fixed port 10001 would collide otherwise). The whole binary enters the
// namespace before any thread starts; where that is refused the tests skip.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/time/time.h"
#include "internal/net/base/io_buffer.h"
#include "internal/net/socket/udp_socket_wrapper.h"
#include "internal/net/testing/network_namespace.h"
#include "internal/vocari/action/common_clock/time_sync_packet.h"
#include "internal/vocari/action/common_clock/time_sync_requester.h"
#include "internal/vocari/action/common_clock/time_sync_responder.h"

// POSIX leaves this declaration to the program; the spawning test copies the environment from it.
extern char** environ;

namespace vocari_client {
namespace {

// Only its presence is tested, so any value marks the process as the child.
constexpr char kChildVariable[] = "VOCARI_TIME_SYNC_RESPONDER_CHILD";
// The scripted source lags the local clock by this much, giving a positive offset; the child
// process runs ahead by it, giving a negative one.
constexpr int64_t kOffsetUs = 3000000;

// A child process shares its parent's namespace instead of making its own.
const std::string* const g_netns_error = new std::string(
    getenv(kChildVariable) ? "" : net::test::EnterPrivateNetworkNamespace());

// A malformed literal aborts the run, so callers pass constants only.
net::IPEndpoint Endpoint(const char* literal, uint16_t port) {
  net::IPAddress address;
  CHECK(address.AssignFromIPLiteral(literal));
  return net::IPEndpoint(address, port);
}

// Parent and child read the same system-wide clock, so the amount the child adds is the whole
// offset between them.
int64_t MonotonicUs() {
  return base::TimeTicks::Now().since_origin().InMicroseconds();
}

class TimeSyncExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns_error->empty())
      GTEST_SKIP() << "no private network namespace: " << *g_netns_error;
    if (getenv(kChildVariable))
      GTEST_SKIP() << "responder child";
    // The loopback interface of a new network namespace starts out down, and no packet would pass
    // until it is raised.
    ASSERT_TRUE(net::test::RunIp({"link", "set", "lo", "up"}));
  }

  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};
};

// The scripted source: a plain socket on 127.0.0.1:10001 answers with whatever the
// test writes.
class ScriptedSourceTest : public TimeSyncExchangeTest {
 protected:
  void SetUp() override {
    TimeSyncExchangeTest::SetUp();
    // A skip or a failed assertion returns from the base SetUp alone, so without this check the
    // sockets would be opened all the same.
    if (IsSkipped() || HasFatalFailure())
      return;
    source_ = MakeSocket("127.0.0.1", kTimeSyncPort);
    // Another loopback address and a port picked by the system, so its packets differ from the
    // source's in their sender alone.
    other_ = MakeSocket("127.0.0.2", 0);
    source_->StartReceiving(
        base::BindRepeating(
            [](std::vector<TimeSyncPacket>* out, net::IPEndpoint* from,
               base::scoped_refptr<net::IOBuffer> buffer, int length,
               const net::IPEndpoint& sender) {
              TimeSyncPacket packet;
              if (packet.Read(buffer->data(), static_cast<size_t>(length)))
                out->push_back(packet);
              *from = sender;
            },
            &requests_, &requester_endpoint_),
        base::OnceCallback<void(int)>());
    // The requester reads |now_| as its clock, which lets a test choose the receive time of an
    // answer.
    requester_ = std::make_unique<TimeSyncRequester>(
        Endpoint("127.0.0.1", kTimeSyncPort),
        base::BindRepeating([](const int64_t* now) { return *now; }, &now_));
    requester_->SetResponseCallback(
        base::BindRepeating([](std::vector<int64_t>* out, int64_t rtt) { out->push_back(rtt); },
                            &round_trips_));
    ASSERT_TRUE(requester_->Start());
    // The first request is what reveals the requester's address, and Answer cannot send before it
    // is known.
    ASSERT_TRUE(base::test::RunUntil([&] { return !requests_.empty(); }));
  }

  std::unique_ptr<net::UdpSocketWrapper> MakeSocket(const char* address, uint16_t port) {
    auto socket = std::make_unique<net::UdpSocketWrapper>(pool_);
    EXPECT_TRUE(socket->Bind(Endpoint(address, port)));
    return socket;
  }

  void Answer(net::UdpSocketWrapper* from, const std::string& bytes) {
    // Holds 64 bytes, so |bytes| must not be longer; the packets here have 20 at most.
    base::scoped_refptr<net::IOBuffer> buffer = base::MakeRefCounted<net::IOBuffer>(64);
    memcpy(buffer->data(), bytes.data(), bytes.size());
    // The send is itself the condition, so one that returns false is tried again.
    ASSERT_TRUE(base::test::RunUntil([&] {
      return from->SendTo(buffer, static_cast<int>(bytes.size()), requester_endpoint_);
    }));
  }
  static std::string Response(uint16_t type, int64_t t1, int64_t t2) {
    TimeSyncPacket packet;
    packet.type = type;
    packet.request_time = t1;
    packet.response_time = t2;
    std::string bytes(kTimeSyncPacketSize, '\0');
    packet.Write(&bytes[0], bytes.size());
    return bytes;
  }
  // A good response, answered |rtt| µs after |t1|; waits until it is accepted.
  void AnswerGood(int64_t t1, int64_t rtt) {
    const size_t before = round_trips_.size();
    // The time is set before sending because the requester reads its clock on receipt. For t1 =
    // 1000000000 and rtt = 200 the answer carries 1000000100 - 3000000 = 997000100, and the
    // midpoint of the round trip minus that is exactly |kOffsetUs|.
    now_ = t1 + rtt;
    Answer(source_.get(), Response(2, t1, t1 + rtt / 2 - kOffsetUs));
    ASSERT_TRUE(base::test::RunUntil([&] { return round_trips_.size() == before + 1; }));
  }

  base::scoped_refptr<net::IOBufferPool> pool_ = base::MakeRefCounted<net::IOBufferPool>(64);
  std::unique_ptr<net::UdpSocketWrapper> source_;
  std::unique_ptr<net::UdpSocketWrapper> other_;
  std::unique_ptr<TimeSyncRequester> requester_;
  std::vector<TimeSyncPacket> requests_;
  net::IPEndpoint requester_endpoint_;
  std::vector<int64_t> round_trips_;
  int64_t now_ = 1000000000;
};

TEST_F(ScriptedSourceTest, OnlyFreshWellFormedResponsesFromTheSourceCount) {
  ASSERT_EQ(requests_[0].type, TimeSyncPacket::kDelayRequest);
  EXPECT_EQ(requests_[0].request_time, 1000000000);
  // Two accepted answers are the fewest that give an estimate.
  AnswerGood(1000000000, 200);
  AnswerGood(1000001000, 200);
  int64_t offset = 0;
  double error = 0;
  ASSERT_TRUE(requester_->GetEstimate(&offset, &error));
  EXPECT_EQ(offset, kOffsetUs);
  EXPECT_EQ(round_trips_, (std::vector<int64_t>{200, 200}));
  // Each case is built against the last accepted receive time (|fresh|).
  const struct {
    const char* name;
    bool from_other_host;
    uint16_t type;
    int64_t t1_after_fresh;
    int64_t t2;
    size_t length;
    const char* log;  // Null: dropped without a line.
  } cases[] = {
      {"19 bytes", false, 2, 0, 1, 19, "Invalid time sync packet"},
      {"request-typed", false, 1, 0, 1, 20, "Unhandled time sync packet"},
      {"stale", false, 2, -1, 1, 20, nullptr},
      {"another host", true, 2, 10, 1, 20, nullptr},
      {"negative round trip", false, 2, 50000, 1, 20, "Invalid time sync packet"},
      {"overflowing times", false, 2, 0, LLONG_MIN, 20, "Invalid time sync packet"},
  };
  // Time moves on by 1200 µs per case, so each one starts from a new last receive time. The log
  // capture is made anew as well, which keeps the lines of one case out of the next count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    const int64_t fresh = now_;
    // By the time the bad packet is handled, |now_| may read fresh + 100 or already fresh + 1200.
    // The negative case starts 50000 µs ahead, past both, and the overflowing one subtracts the
    // smallest 64-bit value from a positive time.
    now_ = fresh + 100;
    Answer(c.from_other_host ? other_.get() : source_.get(),
           Response(c.type, fresh + c.t1_after_fresh, c.t2).substr(0, c.length));
    // A good answer behind it shows the bad one was handled and not taken.
    AnswerGood(fresh + 1000, 200);
    // Had the bad answer been accepted, it could have ended the wait above with its own round
    // trip, which is not 200 at either clock reading.
    EXPECT_EQ(round_trips_.back(), 200);
    // Both messages are counted together, so a case expected to be silent fails on either of them
    // and a logged one must appear once.
    EXPECT_EQ(log.CountContaining("Invalid time sync packet") +
                  log.CountContaining("Unhandled time sync packet"),
              c.log ? 1 : 0);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log));
    }
    ASSERT_TRUE(requester_->GetEstimate(&offset, &error));
    EXPECT_NEAR(offset, kOffsetUs, 2);
  }
  // The two answers at the start and one good answer per case, with none of the bad ones among
  // them.
  EXPECT_EQ(round_trips_.size(), 2u + sizeof(cases) / sizeof(cases[0]));
}

// The responder runs in a child process whose clock is ahead by 3 s.
TEST_F(TimeSyncExchangeTest, RequesterLearnsTheOffsetOfAResponderInAnotherProcess) {
  // The child is this same binary, filtered down to the one test that serves.
  std::vector<std::string> args = {"/proc/self/exe",
                                   "--gtest_filter=TimeSyncResponderChild.Serve"};
  // These are pointers into the strings of |args|, which must stay unchanged until the spawn; the
  // list ends with a null pointer, as the call requires.
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // The variable stops the child from making a namespace of its own, where the parent's loopback
  // address would not reach it.
  std::vector<std::string> env_strings = {std::string(kChildVariable) + "=1"};
  for (char** e = environ; *e; ++e)
    env_strings.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_strings)
    envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);

  TimeSyncRequester requester(Endpoint("127.0.0.1", kTimeSyncPort),
                              base::BindRepeating(&MonotonicUs));
  std::vector<int64_t> round_trips;
  requester.SetResponseCallback(base::BindRepeating(
      [](std::vector<int64_t>* out, int64_t rtt) { out->push_back(rtt); }, &round_trips));
  ASSERT_TRUE(requester.Start());
  int64_t offset = 0;
  double error = 0;
  // The requester may start before the child has bound its port, so early requests can go
  // unanswered; the 20 s leave room for that.
  const bool estimated = base::test::RunUntil(
      [&] { return requester.GetEstimate(&offset, &error); }, base::Seconds(20));
  // The result is asserted only after the child has been stopped and reaped, because a failed
  // assertion would return at once and leave it running.
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(estimated);
  // Local minus source: the source is ahead.
  EXPECT_NEAR(static_cast<double>(offset), -kOffsetUs, error + 1000) << "error " << error;
  // An estimate needs two measurements, so at least two round trips must have been reported by
  // now.
  ASSERT_GE(round_trips.size(), 2u);
  for (int64_t rtt : round_trips) {
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 1000000);
  }
}

// Runs only as the child of the test above; bounded by its own timer.
TEST(TimeSyncResponderChild, Serve) {
  // In an ordinary run of the whole binary this test is selected too, and must not occupy the
  // port.
  if (!getenv(kChildVariable))
    GTEST_SKIP() << "runs as a child process only";
  base::test::TaskEnvironment env(base::test::TaskEnvironment::MainThreadType::IO);
  TimeSyncResponder responder(
      Endpoint("::", kTimeSyncPort),
      base::BindRepeating([] { return MonotonicUs() + kOffsetUs; }));
  ASSERT_TRUE(responder.Start());
  base::test::RunLoop loop(base::Seconds(40));
  // Quitting after 30 s outlasts the parent's 20 s wait, yet comes before the loop's own 40 s
  // limit, so a child that is never killed still ends normally.
  base::ThreadTaskRunnerHandle::Get()->PostDelayedTask(FROM_HERE, loop.QuitClosure(),
                                                       base::Seconds(30));
  loop.Run();
}

}  // namespace
}  // namespace vocari_client
