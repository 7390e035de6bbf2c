/*
 * Exercises UdpSocketWrapper in two ways: over real loopback sockets, in IPv4 and IPv6, and over a
 * scripted socket that returns chosen results. In the loopback tests a plain socket sends
 * datagrams to the wrapper's bound address, and the receive callback stores what arrived for later
 * checks. Buffer ownership is read from the pool: allocated count minus free count is the number
 * of buffers still held somewhere. The scripted tests create states a real socket seldom gives on
 * demand, such as a send that stays pending or a fixed series of errors. The tests drive the task
 * loop themselves with RunUntil and RunUntilIdle.
 */
#include "internal/net/socket/udp_socket_wrapper.h"

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/net/base/io_buffer.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/testing/network_namespace.h"

namespace vocari_client {
namespace net {
namespace {

// Upper limit for a wait on real socket traffic; a wait ends as soon as its condition holds, so a
// passing test does not spend it.
constexpr base::TimeDelta kIoTimeout = base::Seconds(10);
constexpr int kPoolBufferSize = 32;

IPAddress Loopback(bool ipv6) {
  IPAddress address;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot be
  // used in a function that returns an address.
  EXPECT_TRUE(address.AssignFromIPLiteral(ipv6 ? "::1" : "127.0.0.1"));
  return address;
}

AddressFamily Family(bool ipv6) { return ipv6 ? ADDRESS_FAMILY_IPV6 : ADDRESS_FAMILY_IPV4; }

// Tries a bind as well as an open: a system may support the IPv6 family and still have no ::1
// address to bind to. Port 0 lets the system pick a free one, so the probe cannot clash with a
// port in use.
bool HasLoopback(bool ipv6) {
  UDPSocketPosix socket;
  return socket.Open(Family(ipv6)) == OK && socket.Bind(IPEndpoint(Loopback(ipv6), 0)) == OK;
}

struct Datagram {
  std::string payload;
  IPEndpoint sender;
  int task;  // Which marker period it arrived in.
};

// Receives through a wrapper bound to loopback; sends with a plain socket.
class UdpSocketWrapperTest : public ::testing::TestWithParam<bool> {
 protected:
  // A skip here keeps the test body from running, so the bodies may rely on wrapper_ being bound
  // and sender_ being open. The wrapper binds to port 0, and address_ can be read only after that,
  // once the system has chosen the real port.
  void SetUp() override {
    if (!HasLoopback(ipv6())) GTEST_SKIP() << "no loopback address of this family here";
    pool_ = base::MakeRefCounted<IOBufferPool>(kPoolBufferSize);
    wrapper_ = std::make_unique<UdpSocketWrapper>(pool_);
    ASSERT_TRUE(wrapper_->Bind(IPEndpoint(Loopback(ipv6()), 0)));
    ASSERT_EQ(wrapper_->GetLocalAddress(&address_), OK);
    ASSERT_EQ(sender_.Open(Family(ipv6())), OK);
  }

  bool ipv6() const { return GetParam(); }

  // Expects the send to finish at once with the full length, which is why the completion callback
  // does nothing. A failed ASSERT leaves just this helper; the calling test goes on.
  void Send(const std::string& payload) {
    auto buf = base::MakeRefCounted<IOBuffer>(static_cast<int>(payload.size()));
    memcpy(buf->data(), payload.data(), payload.size());
    ASSERT_EQ(sender_.SendTo(buf.get(), static_cast<int>(payload.size()), &address_,
                             base::BindOnce([](int) {})),
              static_cast<int>(payload.size()));
  }

  // Builds the receive callback. With keep_buffers false the buffer reference ends with the call,
  // so the buffer can go back to the pool; with true it moves into kept_ and stays out until the
  // test clears that vector.
  UdpSocketWrapper::ReceiveCallback Collect(bool keep_buffers = false) {
    return base::BindRepeating(
        [](UdpSocketWrapperTest* test, bool keep, base::scoped_refptr<IOBuffer> buffer,
           int length, const IPEndpoint& sender) {
          // Copies exactly length bytes, since the data has no terminating zero, and does so
          // before the next line may move the buffer away.
          test->received_.push_back({std::string(buffer->data(), length), sender, test->task_});
          if (keep) test->kept_.push_back(std::move(buffer));
        },
        base::Unretained(this), keep_buffers);
  }

  // Posts a task that marks the start of the next period.
  void PostMarker() {
    // Tasks on this thread run in posting order, so task_ goes up between the work queued before
    // the marker and the work queued after it.
    base::ThreadTaskRunnerHandle::Get()->PostTask(
        FROM_HERE, base::BindOnce([](int* task) { ++*task; }, &task_));
  }

  // Declared first, so it exists before the sockets that need its loop and is destroyed after
  // them. The IO type lets the main thread watch descriptors.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};
  base::scoped_refptr<IOBufferPool> pool_;
  std::unique_ptr<UdpSocketWrapper> wrapper_;
  IPEndpoint address_;
  UDPSocketPosix sender_;
  std::vector<Datagram> received_;
  // References held here keep the buffers out of the pool.
  std::vector<base::scoped_refptr<IOBuffer>> kept_;
  int task_ = 0;
};

// Runs each test twice, false for IPv4 and true for IPv6, with the family as the suffix of the
// test name.
INSTANTIATE_TEST_SUITE_P(Families, UdpSocketWrapperTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("IPv6") : std::string("IPv4");
                         });

TEST_P(UdpSocketWrapperTest, BurstIsDeliveredTwentyPerTask) {
  // All 25 datagrams are queued in the kernel before receiving starts, so the loop finds data
  // ready and must stop by its own limit, not for lack of input.
  for (int i = 0; i < 25; ++i) Send("d" + std::to_string(i));
  wrapper_->StartReceiving(Collect(), base::BindOnce([](int) { FAIL(); }));
  // Runs after the first receive step, before the step that step posts.
  PostMarker();
  ASSERT_TRUE(base::test::RunUntil([&] { return received_.size() == 25; }, kIoTimeout));
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(received_[i].payload, "d" + std::to_string(i));
    // Datagrams 0 to 19 belong to the first step and carry period 0. The marker then runs, so 20
    // to 24, read by the following step, carry period 1.
    EXPECT_EQ(received_[i].task, i < 20 ? 0 : 1) << i;
    EXPECT_EQ(received_[i].sender.address(), Loopback(ipv6()));
  }
  // Every buffer went back to the pool when the consumer dropped it.
  EXPECT_EQ(pool_->free_count(), pool_->allocated_count() - 1);  // One waits in a receive.
}

TEST_P(UdpSocketWrapperTest, LongDatagramIsCutToPoolBuffer) {
  wrapper_->StartReceiving(Collect(), base::BindOnce([](int) {}));
  // Sends 32 + 10 = 42 bytes into a 32-byte buffer. A datagram read does not continue in a second
  // read, so the last 10 bytes are lost and one callback with 32 bytes is expected.
  Send(std::string(kPoolBufferSize + 10, 'z'));
  ASSERT_TRUE(base::test::RunUntil([&] { return received_.size() == 1; }, kIoTimeout));
  EXPECT_EQ(received_[0].payload, std::string(kPoolBufferSize, 'z'));
}

TEST_P(UdpSocketWrapperTest, RestartBeforeLoopNoticesKeepsOneLoop) {
  wrapper_->StartReceiving(Collect(), base::BindOnce([](int) {}));
  env_.RunUntilIdle();  // The loop now waits on the socket.
  // Stopping does not withdraw the receive that is already waiting. The start that follows must
  // therefore take over that loop instead of adding another.
  wrapper_->StopReceiving();
  // A second loop would start a second receive on the socket: a fatal check.
  wrapper_->StartReceiving(Collect(), base::BindOnce([](int) {}));
  env_.RunUntilIdle();
  Send("one");
  Send("two");
  ASSERT_TRUE(base::test::RunUntil([&] { return received_.size() == 2; }, kIoTimeout));
  // Sent after the first two have arrived, to show that the loop took up waiting again after
  // delivering them.
  Send("three");
  ASSERT_TRUE(base::test::RunUntil([&] { return received_.size() == 3; }, kIoTimeout));
  // Gives a duplicate delivery the chance to show up before the count is checked.
  env_.RunUntilIdle();
  ASSERT_EQ(received_.size(), 3u);
  EXPECT_EQ(received_[0].payload, "one");
  EXPECT_EQ(received_[1].payload, "two");
  EXPECT_EQ(received_[2].payload, "three");
}

TEST_P(UdpSocketWrapperTest, StopEndsLoopAndStartResumesIt) {
  wrapper_->StartReceiving(Collect(), base::BindOnce([](int) {}));
  env_.RunUntilIdle();
  wrapper_->StopReceiving();
  // Uses up the receive that was waiting at the stop. The datagram is read from the socket and
  // dropped, so it does not reappear after the restart.
  Send("while stopped");
  // The waiting receive completes, sees the stop and ends the loop undelivered.
  ASSERT_TRUE(base::test::RunUntil([&] { return pool_->free_count() == pool_->allocated_count(); },
                                   kIoTimeout));
  EXPECT_TRUE(received_.empty());
  // Sent while no loop runs: it stays in the bound socket's kernel queue until the new loop reads
  // it.
  Send("after restart");
  wrapper_->StartReceiving(Collect(), base::BindOnce([](int) {}));
  ASSERT_TRUE(base::test::RunUntil([&] { return received_.size() == 1; }, kIoTimeout));
  EXPECT_EQ(received_[0].payload, "after restart");
}

TEST_P(UdpSocketWrapperTest, BuffersReturnToPoolWhenConsumerDropsThem) {
  wrapper_->StartReceiving(Collect(/*keep_buffers=*/true), base::BindOnce([](int) {}));
  for (int i = 0; i < 3; ++i) Send("k" + std::to_string(i));
  ASSERT_TRUE(base::test::RunUntil([&] { return received_.size() == 3; }, kIoTimeout));
  const int in_receive = 1;
  // Four buffers are out: three in kept_ and one that the loop has handed to its next receive.
  EXPECT_EQ(pool_->allocated_count() - pool_->free_count(), 3 + in_receive);
  kept_.clear();
  EXPECT_EQ(pool_->allocated_count() - pool_->free_count(), in_receive);
}

TEST_P(UdpSocketWrapperTest, DestroyWithReceivePendingRunsNothing) {
  bool error_ran = false;
  wrapper_->StartReceiving(Collect(),
                           base::BindOnce([](bool* ran, int) { *ran = true; }, &error_ran));
  // Lets the loop reach the socket, so that the reset below happens with a receive really pending.
  env_.RunUntilIdle();
  wrapper_.reset();
  // Goes to an address whose socket is gone; running the loop afterwards would expose a callback
  // left over from the destroyed wrapper.
  Send("late");
  env_.RunUntilIdle();
  EXPECT_TRUE(received_.empty());
  EXPECT_FALSE(error_ran);
  // The pool outlives the wrapper here; nothing it handed out is still held.
  EXPECT_EQ(pool_->free_count(), pool_->allocated_count());
}

TEST_P(UdpSocketWrapperTest, SendToReachesPeer) {
  UdpSocketWrapper other(pool_);
  // Opens without binding, the usual state of a socket that just sends.
  ASSERT_EQ(other.Open(Family(ipv6())), OK);
  EXPECT_EQ(other.SetDscp(48), OK);
  wrapper_->StartReceiving(Collect(), base::BindOnce([](int) {}));
  auto buf = base::MakeRefCounted<IOBuffer>(4);
  memcpy(buf->data(), "ping", 4);
  EXPECT_TRUE(other.SendTo(buf, 4, address_));
  ASSERT_TRUE(base::test::RunUntil([&] { return received_.size() == 1; }, kIoTimeout));
  EXPECT_EQ(received_[0].payload, "ping");
  IPEndpoint other_address;
  // Opened, not bound: the system picked a port at the send.
  EXPECT_EQ(other.GetLocalAddress(&other_address), ERR_SOCKET_NOT_CONNECTED);
}

TEST(UdpSocketWrapperSocketsTest, EverySocketIsCloseOnExec) {
  base::test::TaskEnvironment env{base::test::TaskEnvironment::MainThreadType::IO};
  // Taken after the task environment is built, so descriptors the environment opened count as
  // already there and not as the wrappers' own.
  const std::set<int> before = test::OpenDescriptors();
  auto pool = base::MakeRefCounted<IOBufferPool>(16);
  UdpSocketWrapper bound(pool);
  UdpSocketWrapper opened(pool);
  // Comes before Bind, because address reuse has its effect at the moment of binding.
  bound.AllowAddressReuse();
  ASSERT_TRUE(bound.Bind(IPEndpoint(Loopback(false), 0)));
  ASSERT_EQ(opened.Open(ADDRESS_FAMILY_IPV4), OK);
  // Two more descriptors, one per wrapper. One socket comes from Bind and the other from Open, so
  // both ways of creating it are covered.
  EXPECT_EQ(test::OpenDescriptors().size(), before.size() + 2);
  EXPECT_TRUE(test::NewDescriptorsWithoutCloseOnExec(before).empty());
}

// A socket whose sends stay pending and whose receives follow a script.
class ScriptedUdpSocket : public UDPSocketPosix {
 public:
  int Open(AddressFamily) override { return OK; }
  // Stores the callback for the test to run later but takes no reference to buf, so an extra
  // reference seen by a test comes from the wrapper.
  int SendTo(IOBuffer* buf, int buf_len, const IPEndpoint* address,
             CompletionCallback callback) override {
    ++sends;
    send_callback = std::move(callback);
    return ERR_IO_PENDING;
  }
  // Takes the next scripted result: a positive number is a datagram of that many bytes, an error
  // code is returned as it is. With the script used up, the receive stays pending and its callback
  // is kept for the test.
  int RecvFrom(IOBuffer* buf, int buf_len, IPEndpoint* address,
               CompletionCallback callback) override {
    if (recv_script.empty()) {
      recv_callback = std::move(callback);
      return ERR_IO_PENDING;
    }
    const int rv = recv_script.front();
    recv_script.pop_front();
    // Writes rv bytes without looking at buf_len, so a script must stay within the pool's buffer
    // size, 8 in the fixture below.
    if (rv > 0) memset(buf->data(), 'r', rv);
    return rv;
  }

  int sends = 0;
  CompletionCallback send_callback;
  std::deque<int> recv_script;
  CompletionCallback recv_callback;
};

class UdpSocketWrapperScriptedTest : public ::testing::Test {
 protected:
  UdpSocketWrapperScriptedTest() {
    auto socket = std::make_unique<ScriptedUdpSocket>();
    // Taken before the move, since the unique_ptr is empty afterwards. The wrapper owns the
    // socket, so this pointer is valid only as long as wrapper_ lives.
    socket_ = socket.get();
    wrapper_ = std::make_unique<UdpSocketWrapper>(base::MakeRefCounted<IOBufferPool>(8),
                                                  std::move(socket));
  }

  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};
  ScriptedUdpSocket* socket_;
  std::unique_ptr<UdpSocketWrapper> wrapper_;
};

TEST_F(UdpSocketWrapperScriptedTest, OneSendInFlight) {
  auto buf = base::MakeRefCounted<IOBuffer>(4);
  IPEndpoint peer(Loopback(false), 9);
  EXPECT_TRUE(wrapper_->SendTo(buf, 4, peer));
  // Refused while the first send is pending, and without reaching the socket: the count stays at
  // 1.
  EXPECT_FALSE(wrapper_->SendTo(buf, 4, peer));
  EXPECT_EQ(socket_->sends, 1);
  // The pending send holds the buffer until it ends.
  EXPECT_FALSE(buf->HasOneRef());
  // Completes the send by hand. That must release the buffer and clear the way for the next send.
  std::move(socket_->send_callback).Run(4);
  EXPECT_TRUE(buf->HasOneRef());
  EXPECT_TRUE(wrapper_->SendTo(buf, 4, peer));
  EXPECT_EQ(socket_->sends, 2);
}

TEST_F(UdpSocketWrapperScriptedTest, ReceiveErrorIsReportedOnceAndLoopGoesOn) {
  base::test::ScopedLogCapture log;
  // Expected course: deliver 3 bytes, report and log the refusal, deliver 5, log the second error
  // without reporting it, deliver 2, then wait because the script is empty.
  socket_->recv_script = {3, ERR_CONNECTION_REFUSED, 5, ERR_MSG_TOO_BIG, 2};
  std::vector<int> lengths;
  int errors = 0;
  int last_error = 0;
  wrapper_->StartReceiving(
      base::BindRepeating([](std::vector<int>* out, base::scoped_refptr<IOBuffer>, int length,
                             const IPEndpoint&) { out->push_back(length); },
                          &lengths),
      base::BindOnce(
          [](int* count, int* last, int error) {
            ++*count;
            *last = error;
          },
          &errors, &last_error));
  env_.RunUntilIdle();
  EXPECT_EQ(lengths, (std::vector<int>{3, 5, 2}));
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(last_error, ERR_CONNECTION_REFUSED);
  EXPECT_EQ(log.CountContaining("UDP receive error: ERR_CONNECTION_REFUSED"), 1);
  EXPECT_EQ(log.CountContaining("UDP receive error: ERR_MSG_TOO_BIG"), 1);
  // The loop waits for more; a late error through the completion is logged too.
  ASSERT_FALSE(socket_->recv_callback.is_null());
  // Running a moved callback leaves recv_callback null, so finding it set again below proves that
  // a new receive was started after the error.
  std::move(socket_->recv_callback).Run(ERR_ADDRESS_INVALID);
  EXPECT_EQ(log.CountContaining("UDP receive error: ERR_ADDRESS_INVALID"), 1);
  EXPECT_EQ(errors, 1);
  EXPECT_FALSE(socket_->recv_callback.is_null());  // Still receiving.
}

TEST_F(UdpSocketWrapperScriptedTest, CallbackMayDestroyWrapper) {
  socket_->recv_script = {1, 1, 1};
  int calls = 0;
  wrapper_->StartReceiving(
      base::BindRepeating(
          [](int* count, std::unique_ptr<UdpSocketWrapper>* wrapper,
             base::scoped_refptr<IOBuffer>, int, const IPEndpoint&) {
            ++*count;
            // Destroys the wrapper, and the scripted socket with it, while the wrapper's own
            // receive step is still on the stack. The step must not touch its members after the
            // callback returns, and the two results left in the script are never delivered, so
            // calls stays at 1.
            wrapper->reset();
          },
          &calls, &wrapper_),
      base::BindOnce([](int) {}));
  env_.RunUntilIdle();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
