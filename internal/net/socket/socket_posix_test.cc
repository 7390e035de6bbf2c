/*
 * Exercises SocketPosix, and TcpStreamSocket on top of it, over real loopback TCP connections,
 * once for IPv4 and once for IPv6. The fixture opens a listener, and its Connect() yields a
 * non-blocking client socket plus the raw descriptor of the accepted peer, which a test then
 * reads, writes, resets or closes by hand. Results that may arrive at once or later go through a
 * ResultWaiter, which runs the message loop on the test's thread until the callback has fired.
 * Helper threads are used where the main thread must sleep or pump the loop while the peer acts.
 */
#include "internal/net/socket/socket_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/posix/eintr_wrapper.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/time/time.h"
#include "internal/net/base/io_buffer.h"
#include "internal/net/base/net_errors_posix.h"

namespace vocari_client {
namespace net {
namespace {

// Bounds the polls and loop runs below, so that a lost event fails a test after ten seconds
// instead of hanging it.
constexpr base::TimeDelta kIoTimeout = base::Seconds(10);

// A listening socket on the loopback address of one family, owned by the test.
class LoopbackListener {
 public:
  // Failure leaves fd_ at -1 and ok() false, which SetUp() turns into a skip, as on a machine
  // without IPv6.
  explicit LoopbackListener(bool ipv6) : ipv6_(ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Port 0 lets the kernel pick a free port, so parallel test runs do not collide; getsockname()
    // below learns which one it was.
    SockaddrStorage storage = LoopbackAddress(0);
    if (bind(fd_, storage.addr, storage.addr_len) != 0 || listen(fd_, 8) != 0) {
      IGNORE_EINTR(close(fd_));
      fd_ = -1;
      return;
    }
    // getsockname() reads this as the room available, so it must be the full storage size and not
    // the length of the address just bound.
    socklen_t len = sizeof(storage.addr_storage);
    getsockname(fd_, storage.addr, &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(storage.addr)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(storage.addr)->sin_port);
  }
  ~LoopbackListener() { StopListening(); }

  bool ok() const { return fd_ >= 0; }
  int family() const { return ipv6_ ? AF_INET6 : AF_INET; }
  // Still valid after StopListening(), because port_ is kept when the descriptor is closed.
  SockaddrStorage address() const { return LoopbackAddress(port_); }

  SockaddrStorage LoopbackAddress(uint16_t port) const {
    IPAddress ip;
    EXPECT_TRUE(ip.AssignFromIPLiteral(ipv6_ ? "::1" : "127.0.0.1"));
    SockaddrStorage storage;
    EXPECT_TRUE(IPEndpoint(ip, port).ToSockAddr(storage.addr, &storage.addr_len));
    return storage;
  }

  // The next connection, or -1 when none arrives within the time bound.
  int Accept() {
    pollfd pfd = {fd_, POLLIN, 0};
    // With one descriptor polled, 1 is the only success: 0 is a timeout and -1 an error. A signal
    // restarts the wait with the full limit.
    if (HANDLE_EINTR(poll(&pfd, 1, static_cast<int>(kIoTimeout.InMilliseconds()))) != 1) {
      return -1;
    }
    // The accepted descriptor is in blocking mode, since SOCK_NONBLOCK is not passed. Later send()
    // and recv() calls on the peer therefore wait unless told otherwise.
    return HANDLE_EINTR(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

  // Leaves the port unbound, so a connect to it is refused.
  void StopListening() {
    if (fd_ >= 0) IGNORE_EINTR(close(fd_));
    fd_ = -1;
  }

 private:
  const bool ipv6_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Result of an operation that may complete at once or through its callback.
class ResultWaiter {
 public:
  CompletionOnceCallback callback() {
    // The callback holds a bare pointer, so the waiter must outlive the operation, or the
    // operation must be cancelled before the waiter goes.
    return base::BindOnce([](ResultWaiter* w, int rv) { w->result_ = rv; },
                          base::Unretained(this));
  }
  // |rv| is the synchronous result; waits for the callback when it is pending.
  int Wait(int rv) {
    if (rv != ERR_IO_PENDING) return rv;
    if (!base::test::RunUntil([this] { return result_.has_value(); }, kIoTimeout)) {
      // A timeout comes back as ERR_IO_PENDING, a value none of the callers expects from Wait(),
      // so their checks fail.
      return ERR_IO_PENDING;
    }
    return *result_;
  }
  bool has_result() const { return result_.has_value(); }

 private:
  // Empty until the callback runs and never reset, so one waiter serves one pending operation.
  // Results returned synchronously are not stored here.
  std::optional<int> result_;
};

// The peer descriptor blocks, so a single send() is expected to take everything. A failed ASSERT
// leaves only this helper, not the calling test.
void SendAll(int fd, const std::string& data) {
  ASSERT_EQ(HANDLE_EINTR(send(fd, data.data(), data.size(), MSG_NOSIGNAL)),
            static_cast<ssize_t>(data.size()));
}

// Fills the connection until a write no longer completes at once (the peer does
// not read). Returns the pending write's waiter, owned by the caller.
void FillUntilPending(SocketPosix* socket, ResultWaiter* waiter) {
  auto buf = base::MakeRefCounted<IOBuffer>(64 * 1024);
  memset(buf->data(), 'x', 64 * 1024);
  // The bound stops a runaway loop: 100000 rounds of 64 KiB would be about 6.5 GB, far beyond what
  // socket buffers hold.
  for (int i = 0; i < 100000; ++i) {
    const int rv = socket->Write(buf.get(), 64 * 1024, waiter->callback());
    if (rv == ERR_IO_PENDING) return;
    // A short write is fine here; only zero or an error ends the filling early.
    ASSERT_GT(rv, 0);
  }
  FAIL() << "the connection never filled up";
}

class SocketPosixTest : public ::testing::TestWithParam<bool> {
 protected:
  // A skip raised in SetUp() keeps the test body from running, so the tests may use listener_
  // without checking it.
  void SetUp() override {
    listener_ = std::make_unique<LoopbackListener>(GetParam());
    if (!listener_->ok()) GTEST_SKIP() << "no loopback listener for this family on this machine";
  }

  // A socket connected to the listener, and the accepted peer descriptor.
  std::unique_ptr<SocketPosix> Connect(int* peer_fd) {
    auto socket = std::make_unique<SocketPosix>();
    EXPECT_EQ(socket->Open(listener_->family()), OK);
    ResultWaiter waiter;
    // The kernel completes the connection in the listen backlog, so this can succeed before
    // Accept() is called.
    EXPECT_EQ(waiter.Wait(socket->Connect(listener_->address(), waiter.callback())), OK);
    *peer_fd = listener_->Accept();
    // EXPECT rather than ASSERT, because fatal assertions need a function that returns void.
    EXPECT_GE(*peer_fd, 0);
    return socket;
  }

  // An IO main thread can watch descriptors, which the socket's asynchronous completions depend
  // on.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};
  std::unique_ptr<LoopbackListener> listener_;
};

INSTANTIATE_TEST_SUITE_P(Families, SocketPosixTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Gives readable test names, such as
                           // Families/SocketPosixTest.WaitFor/IPv6.
                           return info.param ? std::string("IPv6") : std::string("IPv4");
                         });

TEST_P(SocketPosixTest, SocketIsCloseOnExecAndNonBlocking) {
  SocketPosix socket;
  ASSERT_EQ(socket.Open(listener_->family()), OK);
  // Close-on-exec belongs to the descriptor (F_GETFD), while non-blocking mode belongs to the open
  // file (F_GETFL), hence two queries.
  const int flags = fcntl(socket.socket_fd(), F_GETFD);
  ASSERT_NE(flags, -1);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  const int status = fcntl(socket.socket_fd(), F_GETFL);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(status & O_NONBLOCK);
}

TEST_P(SocketPosixTest, ConnectWithoutListenerIsRefused) {
  const SockaddrStorage address = listener_->address();
  listener_->StopListening();
  SocketPosix socket;
  ASSERT_EQ(socket.Open(listener_->family()), OK);
  ResultWaiter waiter;
  // A refusal on loopback may be known at once or only through the callback; Wait() accepts both.
  EXPECT_EQ(waiter.Wait(socket.Connect(address, waiter.callback())), ERR_CONNECTION_REFUSED);
}

TEST_P(SocketPosixTest, PeerSendsTenBytesAndCloses) {
  // The bare socket reports the end of stream; the stream socket's connected
  // check turns it into "not connected".
  const struct Case {
    bool stream_socket;
    int after_data;
  } cases[] = {{false, 0}, {true, ERR_SOCKET_NOT_CONNECTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream_socket ? "TcpStreamSocket" : "SocketPosix");
    int peer = -1;
    std::unique_ptr<SocketPosix> socket = Connect(&peer);
    // Stays valid when the unique_ptr is moved into the stream socket: ownership changes, the
    // object does not move.
    SocketPosix* raw = socket.get();
    std::unique_ptr<TcpStreamSocket> stream;
    if (c.stream_socket) stream = std::make_unique<TcpStreamSocket>(std::move(socket));
    auto read = [&](IOBuffer* buf, int len, CompletionOnceCallback cb) {
      return stream ? stream->Read(buf, len, std::move(cb)) : raw->Read(buf, len, std::move(cb));
    };

    auto buf = base::MakeRefCounted<IOBuffer>(100);
    ResultWaiter first;
    const int pending = read(buf.get(), 100, first.callback());  // Nothing sent yet.
    EXPECT_EQ(pending, ERR_IO_PENDING);
    SendAll(peer, "0123456789");
    IGNORE_EINTR(close(peer));
    // Ten bytes complete a read that asked for 100: it delivers what has arrived and does not wait
    // for a full buffer.
    EXPECT_EQ(first.Wait(pending), 10);
    EXPECT_EQ(std::string(buf->data(), 10), "0123456789");

    // Wait for the peer's FIN before reading again.
    EXPECT_EQ(raw->WaitFor(true, kIoTimeout), OK);
    ResultWaiter second;
    EXPECT_EQ(second.Wait(read(buf.get(), 100, second.callback())), c.after_data);
  }
}

TEST_P(SocketPosixTest, WriteToResetPeerGivesResetWithoutSignal) {
  // SIGPIPE would end the test binary: reaching the checks proves there was none.
  const struct Case {
    bool stream_socket;
    int expected;
  } cases[] = {{false, ERR_CONNECTION_RESET}, {true, ERR_SOCKET_NOT_CONNECTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream_socket ? "TcpStreamSocket" : "SocketPosix");
    int peer = -1;
    std::unique_ptr<SocketPosix> socket = Connect(&peer);
    SocketPosix* raw = socket.get();
    // Linger switched on with zero seconds makes close() send a reset instead of the usual FIN.
    const linger reset = {1, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    IGNORE_EINTR(close(peer));
    ASSERT_EQ(raw->WaitFor(true, kIoTimeout), OK);  // The reset has arrived.

    auto buf = base::MakeRefCounted<IOBuffer>(10);
    memset(buf->data(), 'a', 10);
    ResultWaiter waiter;
    if (c.stream_socket) {
      // Takes over the socket and destroys it at the end of this block, so raw must not be used
      // after it.
      TcpStreamSocket stream(std::move(socket));
      EXPECT_EQ(stream.Write(buf.get(), 10, waiter.callback()), c.expected);
      EXPECT_EQ(stream.WriteNow(buf->data(), 10), c.expected);
    } else {
      EXPECT_EQ(raw->Write(buf.get(), 10, waiter.callback()), c.expected);
      // A stored socket error is handed out once, so a repeated send can meet EPIPE where the
      // first met ECONNRESET. Both have to come out as the same code.
      EXPECT_EQ(raw->WriteNow(buf->data(), 10), c.expected);
    }
  }
}

TEST_P(SocketPosixTest, WriteNowSendsWhatFitsAndKeepsNothing) {
  int peer = -1;
  std::unique_ptr<SocketPosix> socket = Connect(&peer);
  const std::string chunk(64 * 1024, 'n');
  size_t sent = 0;
  int rv = 0;
  for (int i = 0; i < 100000; ++i) {
    rv = socket->WriteNow(chunk.data(), static_cast<int>(chunk.size()));
    if (rv == ERR_IO_PENDING) break;
    ASSERT_GT(rv, 0);
    // Counts what was accepted rather than offered: the call that meets a nearly full buffer may
    // take only part of the chunk.
    sent += rv;
  }
  ASSERT_EQ(rv, ERR_IO_PENDING) << "the connection never filled up";

  // Nothing is pending: a write may start, and the peer gets exactly what the
  // calls reported, then the write's bytes.
  auto buf = base::MakeRefCounted<IOBuffer>(3);
  memcpy(buf->data(), "end", 3);
  ResultWaiter waiter;
  const int last = socket->Write(buf.get(), 3, waiter.callback());
  std::string received;
  auto receive_until = [&](size_t size) {
    std::vector<char> in(64 * 1024);
    // recv() returns arbitrary pieces, so it is repeated until the total is reached. The ASSERTs
    // inside leave only the lambda.
    while (received.size() < size) {
      pollfd pfd = {peer, POLLIN, 0};
      ASSERT_EQ(HANDLE_EINTR(poll(&pfd, 1, static_cast<int>(kIoTimeout.InMilliseconds()))), 1);
      const ssize_t n = HANDLE_EINTR(recv(peer, in.data(), in.size(), 0));
      ASSERT_GT(n, 0);
      received.append(in.data(), n);
    }
  };
  receive_until(sent);
  // Draining the peer made room, but a pending write's callback can run only once Wait() pumps the
  // loop.
  EXPECT_EQ(waiter.Wait(last), 3);  // Room again: the write completes.
  receive_until(sent + 3);
  EXPECT_EQ(received.size(), sent + 3);
  EXPECT_EQ(received.substr(sent), "end");
  // The first byte that is not 'n' must be the 'e' of "end". With 200000 bytes sent, that is index
  // 200000; a lost or repeated byte would shift it.
  EXPECT_EQ(received.find_first_not_of('n'), sent);
  IGNORE_EINTR(close(peer));
}

TEST_P(SocketPosixTest, WaitFor) {
  int peer = -1;
  std::unique_ptr<SocketPosix> socket = Connect(&peer);

  // A zero limit only polls: with nothing sent yet, the answer is an immediate timeout.
  EXPECT_EQ(socket->WaitFor(true, base::TimeDelta()), ERR_TIMED_OUT);
  EXPECT_EQ(socket->WaitFor(false, base::TimeDelta()), OK);  // Room to write.

  // No limit: returns once another thread has made the socket readable. The
  // writer waits until this thread sleeps in the wait's system call.
  const pid_t waiter_tid = static_cast<pid_t>(syscall(SYS_gettid));
  std::thread writer([peer, waiter_tid] {
    const std::string path = "/proc/self/task/" + std::to_string(waiter_tid) + "/syscall";
    // The file starts with the number of the system call the thread is blocked in. The trailing
    // space keeps a longer number with the same leading digits from matching.
    const std::string in_ppoll = std::to_string(SYS_ppoll) + " ";
    // Past this point the byte is sent anyway, so the unlimited wait below is still released.
    const base::TimeTicks give_up = base::TimeTicks::Now() + kIoTimeout;
    for (;;) {
      std::ifstream in(path);
      std::string line;
      // Without the file (a restricted /proc) the byte goes at once.
      if (!std::getline(in, line) || line.rfind(in_ppoll, 0) == 0 ||
          base::TimeTicks::Now() > give_up) {
        break;
      }
      sched_yield();
    }
    SendAll(peer, "x");
  });
  EXPECT_EQ(socket->WaitFor(true, base::TimeDelta::Max()), OK);
  writer.join();

  TcpStreamSocket stream(std::move(socket));
  // WaitFor() consumes nothing, so the byte that ended the previous wait is still there.
  EXPECT_EQ(stream.WaitFor(true, base::TimeDelta()), OK);  // The byte is waiting.
  IGNORE_EINTR(close(peer));

  SocketPosix closed;
  // A socket that was never opened has nothing to wait on and reports an error instead of a
  // timeout.
  EXPECT_EQ(closed.WaitFor(true, base::Seconds(1)), ERR_SOCKET_NOT_CONNECTED);
}

// 1023 is the highest descriptor a select() fd_set can hold, so this guards against a wait built
// on select().
TEST_P(SocketPosixTest, WaitForWorksAboveDescriptor1023) {
  rlimit limit = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Leaves 76 descriptors above the 1024 that get occupied, for the socket, its peer and whatever
  // else is opened.
  const rlim_t needed = 1100;
  if (limit.rlim_cur < needed) {
    if (limit.rlim_max < needed) GTEST_SKIP() << "descriptor limit below " << needed;
    rlimit raised = limit;
    // Only the soft limit is raised; a process may do that up to its hard limit without
    // privileges.
    raised.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  // Occupy every descriptor below 1024, so the socket gets a higher one.
  std::vector<int> fillers;
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    // open() returns the lowest free number, so receiving 1023 means that everything below it is
    // taken.
    if (fd >= 1023) break;
  }
  int peer = -1;
  std::unique_ptr<SocketPosix> socket = Connect(&peer);
  // The connected socket keeps its high number; the fillers were needed only while it was being
  // created.
  for (int fd : fillers) IGNORE_EINTR(close(fd));
  ASSERT_GT(socket->socket_fd(), 1023);

  EXPECT_EQ(socket->WaitFor(true, base::TimeDelta()), ERR_TIMED_OUT);
  SendAll(peer, "hello");
  EXPECT_EQ(socket->WaitFor(true, kIoTimeout), OK);
  auto buf = base::MakeRefCounted<IOBuffer>(16);
  ResultWaiter waiter;
  EXPECT_EQ(waiter.Wait(socket->Read(buf.get(), 16, waiter.callback())), 5);
  IGNORE_EINTR(close(peer));
  // Limits apply to the whole process, so the old one is put back for the tests that follow.
  if (limit.rlim_cur < needed) setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_P(SocketPosixTest, CloseWithPendingOperationsNeverRunsCallbacks) {
  int peer = -1;
  std::unique_ptr<SocketPosix> socket = Connect(&peer);
  auto buf = base::MakeRefCounted<IOBuffer>(16);
  ResultWaiter read;
  ASSERT_EQ(socket->Read(buf.get(), 16, read.callback()), ERR_IO_PENDING);
  ResultWaiter write;
  // Both directions now have an operation outstanding, so Close() has two callbacks to drop.
  FillUntilPending(socket.get(), &write);

  socket->Close();
  EXPECT_EQ(socket->socket_fd(), -1);
  // The peer makes both directions ready; nothing may run any more.
  SendAll(peer, "data");
  std::vector<char> sink(1 << 20);
  // MSG_DONTWAIT ends the loop once nothing more is queued; the descriptor itself would block.
  while (HANDLE_EINTR(recv(peer, sink.data(), sink.size(), MSG_DONTWAIT)) > 0) {
  }
  // Gives a wrongly surviving watcher or posted task its chance to run before the checks.
  env_.RunUntilIdle();
  EXPECT_FALSE(read.has_result());
  EXPECT_FALSE(write.has_result());
  socket->Close();  // A second close does nothing.
  IGNORE_EINTR(close(peer));
}

TEST_P(SocketPosixTest, CallbackMayDestroyItsSocket) {
  // Each completion deletes the socket from inside the loop's notification;
  // AddressSanitizer reports any later use.
  for (bool write_side : {false, true}) {
    SCOPED_TRACE(write_side ? "write" : "read");
    int peer = -1;
    std::unique_ptr<SocketPosix> socket = Connect(&peer);
    bool ran = false;
    auto destroy = [&](int rv) {
      EXPECT_GT(rv, 0);
      socket.reset();
      // Touches only locals of the test, so it is still valid after the socket has been deleted.
      ran = true;
    };
    if (write_side) {
      auto buf = base::MakeRefCounted<IOBuffer>(64 * 1024);
      memset(buf->data(), 'y', 64 * 1024);
      int rv = 0;
      // A write that completes at once returns a positive count and does not use its callback;
      // only the final, pending one can reach destroy.
      while ((rv = socket->Write(buf.get(), 64 * 1024,
                                 base::BindOnce([&destroy](int r) { destroy(r); }))) > 0) {
      }
      ASSERT_EQ(rv, ERR_IO_PENDING);
      // Draining needs its own thread, as recv() blocks while the main thread has to run the loop
      // for the completion.
      std::thread drain([peer] {
        std::vector<char> sink(1 << 20);
        while (HANDLE_EINTR(recv(peer, sink.data(), sink.size(), 0)) > 0) {
        }
      });
      EXPECT_TRUE(base::test::RunUntil([&] { return ran; }, kIoTimeout));
      // Wakes a recv() that is still blocked, so join() returns even when the callback never ran.
      shutdown(peer, SHUT_RDWR);
      drain.join();
    } else {
      auto buf = base::MakeRefCounted<IOBuffer>(16);
      ASSERT_EQ(socket->Read(buf.get(), 16, base::BindOnce([&destroy](int r) { destroy(r); })),
                ERR_IO_PENDING);
      SendAll(peer, "bye");
      EXPECT_TRUE(base::test::RunUntil([&] { return ran; }, kIoTimeout));
    }
    EXPECT_FALSE(socket);
    IGNORE_EINTR(close(peer));
  }
}

using SocketPosixDeathTest = SocketPosixTest;
// One address family is enough here, as the fatal check does not depend on it.
INSTANTIATE_TEST_SUITE_P(Families, SocketPosixDeathTest, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) {
                           return std::string("IPv4");
                         });

TEST_P(SocketPosixDeathTest, SecondPendingOperationIsFatal) {
  // This style starts the test binary afresh for the child process, which repeats the steps up to
  // the death statement. It avoids forking a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int peer = -1;
  std::unique_ptr<SocketPosix> socket = Connect(&peer);
  auto buf = base::MakeRefCounted<IOBuffer>(16);
  ResultWaiter read;
  ASSERT_EQ(socket->Read(buf.get(), 16, read.callback()), ERR_IO_PENDING);
  // The fatal call happens in the child, so the parent's first read stays pending and the test can
  // go on to the write.
  EXPECT_DEATH(socket->Read(buf.get(), 16, CompletionOnceCallback()), "read_callback_.is_null()");

  ResultWaiter write;
  // Reads and writes are tracked separately: the pending read does not stop writes from filling
  // the connection.
  FillUntilPending(socket.get(), &write);
  EXPECT_DEATH(socket->Write(buf.get(), 16, CompletionOnceCallback()),
               "write_callback_.is_null()");
  IGNORE_EINTR(close(peer));
}

// A plain TEST, since the mapping is a function of the error number and needs neither socket nor
// loop.
TEST(MapConnectErrorTest, MapsConnectFailures) {
  const struct Case {
    int os_error;
    int expected;
  } cases[] = {
      {EACCES, ERR_NETWORK_ACCESS_DENIED}, {EINPROGRESS, ERR_IO_PENDING},
      {EAGAIN, ERR_IO_PENDING},            {ETIMEDOUT, ERR_CONNECTION_TIMED_OUT},
      {ECONNREFUSED, ERR_CONNECTION_REFUSED}, {ENETUNREACH, ERR_ADDRESS_UNREACHABLE},
      {ELOOP, ERR_CONNECTION_FAILED},  // No mapping of its own: the generic failure.
  };
  for (const Case& c : cases) {
    // Adds the errno value to a failure message, which would otherwise show only the two mapped
    // codes.
    SCOPED_TRACE(c.os_error);
    EXPECT_EQ(MapConnectError(c.os_error), c.expected);
  }
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
